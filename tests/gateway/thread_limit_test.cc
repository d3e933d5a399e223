// The built gateway in a process that cannot start its filter thread: without that thread
// nobody answers the mail server or notices the end of standard input, so the helper must
// say so and end instead of polling on for ever.
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "helpers/inn2.h"
#include "helpers/temp_dir.h"
#include "helpers/sanitizers.h"

namespace {

using testing_support::ChildLimit;
using testing_support::GatewayInstall;
using testing_support::GatewayRun;
using testing_support::GatewaySettings;
using testing_support::TempDir;

using testing_support::built_with_sanitizer;

TEST(ThreadLimitTest, NoFilterThreadEndsTheHelperWithOneErrorLine) {
  if (built_with_sanitizer()) GTEST_SKIP() << "sanitizers reserve address space of their own";
  // A new thread's stack is as large as the stack limit (1 GiB here), more than the whole
  // address space allowed (256 MiB), in which the program itself fits easily.
  constexpr rlim_t kStack = rlim_t{1} << 30;
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < kStack) GTEST_SKIP() << "the stack limit cannot be raised";
  const ChildLimit limits[] = {{RLIMIT_STACK, {kStack, stack.rlim_max}}, {RLIMIT_AS, {256u << 20, 256u << 20}}};

  TempDir dir;
  GatewayInstall install(dir / "gateway");
  ASSERT_TRUE(install.installed());
  GatewaySettings settings;
  settings.port = 9;  // never reached
  install.write_settings(settings);

  GatewayRun run(install, {std::begin(limits), std::end(limits)});
  ASSERT_TRUE(run.started());
  // Standard input stays open: the helper has to end by itself.
  const int status = run.wait_exit(10);
  const std::string output = run.output();
  EXPECT_NE(status, -1) << "still running:\n" << output;
  EXPECT_NE(status, 0) << output;
  EXPECT_LT(status, 128) << "ended by a signal:\n" << output;
  const std::string error = "* ERROR: Unable to start the filter thread\n";
  EXPECT_EQ(output, error) << "one error line, and no fetch started";
}

}  // namespace
