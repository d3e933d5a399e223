// Changing the process's working directory for the length of a test scope.
// The working directory belongs to the whole process: use it only while no other thread
// resolves relative paths.
#pragma once

#include <climits>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

// Changes into `path`; changes back on destruction. A failure either way fails the test.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path) {
    char buffer[PATH_MAX];
    EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    previous_ = buffer;
    EXPECT_EQ(::chdir(path.c_str()), 0) << path;
  }
  ~ScopedWorkingDirectory() { EXPECT_EQ(::chdir(previous_.c_str()), 0) << previous_; }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string previous_;
};

}  // namespace testing_support
