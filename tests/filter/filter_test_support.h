// Shared pieces of the filter tests: an input stream fed line by line from the test, and
// the shared capture of standard output and polling under the names these tests use.
#pragma once

#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "helpers/capture.h"
#include "helpers/eventually.h"
#include "support/threads.h"

namespace filter_testing {

// Standard output captured under the console lock, and polling with a deadline: the
// shared test helpers.
using ConsoleCapture = testing_support::CaptureOutput;
using testing_support::eventually;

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

}  // namespace filter_testing
