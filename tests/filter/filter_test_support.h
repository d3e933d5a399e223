// Shared pieces of the filter tests: capturing standard output under the console lock,
// an input stream fed line by line from the test, and polling with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace filter_testing {

// Sends std::cout into a buffer while it lives. Reads take the console lock, so worker
// threads may keep writing meanwhile.
class ConsoleCapture {
 public:
  ConsoleCapture() : saved_(std::cout.rdbuf(&buffer_)) {}
  ~ConsoleCapture() { std::cout.rdbuf(saved_); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() {
    hlb::ScopedLock hold(hlb::console_lock());
    return buffer_.str();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  bool has_line(const std::string& wanted) {
    for (const std::string& line : lines()) {
      if (line == wanted) return true;
    }
    return false;
  }

 private:
  std::stringbuf buffer_;
  std::streambuf* saved_;
};

// An input stream whose data the test hands over piece by piece; reading blocks until
// more arrives or the feed is closed (end of input).
class LineFeed : public std::streambuf {
 public:
  void push(const std::string& data) {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_ += data;
    arrived_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_.wait(hold, [this] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    current_.swap(pending_);
    pending_.clear();
    setg(&current_[0], &current_[0], &current_[0] + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string pending_;
  std::string current_;
  bool closed_ = false;
};

// Polls `condition` until it holds or ten seconds pass.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace filter_testing
