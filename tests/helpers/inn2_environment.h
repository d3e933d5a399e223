// One private INN2 for all the tests of a binary, started before the first test and stopped
// after the last, and the check that skips (locally) or fails (under CI) a test without it.
// Used from the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include "helpers/inn2.h"

namespace testing_support {

// One INN2 for every test of a binary: register it at namespace scope of the test file,
//   const auto* const kInn2 = ::testing::AddGlobalTestEnvironment(new Inn2Environment(true));
// and reach the server through Inn2Environment::server(). With `scenario`, the standard data
// set is in place before the first test; tests that change the server use groups of their own.
class Inn2Environment : public ::testing::Environment {
 public:
  explicit Inn2Environment(bool scenario) : scenario_(scenario) {}
  void SetUp() override;
  void TearDown() override;
  // The running server; a server that is not running() (with its error()) when INN2 did not
  // start or the data set could not be made.
  static Inn2Server& server();

 private:
  bool scenario_;
};

// Skips (locally) or fails (under CI) the current test when `server` is not running.
#define INN2_START_OR_SKIP(server)                                                      \
  do {                                                                                  \
    if (!(server).running()) {                                                          \
      if (::testing_support::inn2_required()) FAIL() << "INN2: " << (server).error();   \
      GTEST_SKIP() << "INN2 not available: " << (server).error();                       \
    }                                                                                   \
  } while (0)

}  // namespace testing_support
