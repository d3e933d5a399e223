/*
 * Checks the dummy filter through the shared protocol engine: it answers every FILE request with
 * OK, QUIT raises only the flag that stops fetching, and end of input raises neither flag. The
 * threaded variant must finish every worker's output before its destructor returns. The fixture
 * resets the stop flags before and after each test because they are global and would otherwise
 * carry over from one test to the next.
 */
#include "cgp/filter/dummy_filter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "filter/filter_test_support.h"
#include "helpers/temp_dir.h"

namespace {

using filter_testing::ConsoleCapture;

class DummyFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStopFlagsForTesting();
    // A message with a leading envelope line, an empty line and a body; every FILE request in
    // these tests names it.
    dir.write("m.msg", "S x\n\nbody\n");
  }
  void TearDown() override { resetStopFlagsForTesting(); }
  testing_support::TempDir dir;
};

TEST_F(DummyFilterTest, AcceptsEveryMessageAndQuitStopsFetchingOnly) {
  ConsoleCapture capture;
  CGDummyFilter filter(false);
  // Request 4 comes after QUIT, so it is refused although input goes on.
  std::istringstream in("1 INTF 3\n2 FILE " + (dir / "m.msg") + "\n3 QUIT\n4 FILE " + (dir / "m.msg") + "\n");
  filter.Run(in);
  EXPECT_EQ(capture.out(),
            "* Filter is waiting for initialization command (INTF).\n"
            "1 INTF 3\n"
            "* Filter is initialized and waiting for commands.\n"
            "* OK\n"
            "2 OK\n"
            "* Filter is shutting down...\n"
            "3 OK\n"
            "* Filter is shut down and waiting for standard output to be closed.\n"
            "4 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n");
  // QUIT raises the fetching flag alone; the program flag stays down, as the next check shows.
  EXPECT_TRUE(stopFetching);
  EXPECT_FALSE(stopProgram);  // only the end of input ends the program, and that is the caller's
}

TEST_F(DummyFilterTest, EndOfInputWithoutQuitLeavesTheFlagsDown) {
  ConsoleCapture capture;
  CGDummyFilter filter;
  // Input ends right after INTF with no QUIT, so Run returns with both flags still false.
  std::istringstream in("1 INTF 3\n");
  filter.Run(in);
  EXPECT_FALSE(stopFetching);
  EXPECT_FALSE(stopProgram);
}

TEST_F(DummyFilterTest, ThreadedFilterAnswersOnWorkersAndWaitsForThemWhenDestroyed) {
  ConsoleCapture capture;
  {
    CGDummyFilter filter(true);
    std::string input = "1 INTF 3\n";
    // Thirty-nine FILE requests, numbered 2 to 40, so several workers can be running at once.
    for (int n = 2; n <= 40; ++n) input += std::to_string(n) + " FILE " + (dir / "m.msg") + "\n";
    std::istringstream in(input);
    filter.Run(in);
  }  // the destructor returns only once every worker has written its last line
  // Both the answer and the done line must already be captured for every request, which holds only
  // if the destructor waited for all workers.
  for (int n = 2; n <= 40; ++n) {
    const std::string id = std::to_string(n);
    EXPECT_TRUE(capture.has_line(id + " OK")) << id;
    EXPECT_TRUE(capture.has_line("* (" + id + ") Thread processing done")) << id;
  }
}

// The shared OK and DISCARD answers carry a code and no text lines.
TEST(PredefinedAnswersTest, CarryNoText) {
  EXPECT_EQ(answerOk.code, cgp::Response::OK);
  EXPECT_TRUE(answerOk.lines.empty());
  EXPECT_EQ(answerDiscard.code, cgp::Response::DISCARD);
  EXPECT_TRUE(answerDiscard.lines.empty());
}

}  // namespace
