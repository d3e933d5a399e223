// Captures what the code under test writes to std::cout and std::cerr. Made and read on the
// test's thread; other threads may keep writing meanwhile, since reads take the console lock
// that the project's console writers hold.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/threads.h"

namespace testing_support {

class CaptureOutput {
 public:
  CaptureOutput() : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~CaptureOutput() {
    std::cout.rdbuf(oldOut_);
    std::cerr.rdbuf(oldErr_);
  }
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  std::string out() const {
    hlb::ScopedLock hold(hlb::console_lock());
    return out_.str();
  }
  std::string err() const {
    hlb::ScopedLock hold(hlb::console_lock());
    return err_.str();
  }
  // Standard output's lines so far, without their line ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out());
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
  }
  bool has_line(const std::string& wanted) const {
    for (const std::string& line : lines()) {
      if (line == wanted) return true;
    }
    return false;
  }
  void clear() {
    hlb::ScopedLock hold(hlb::console_lock());
    out_.str("");
    err_.str("");
  }

 private:
  std::ostringstream out_, err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

}  // namespace testing_support
