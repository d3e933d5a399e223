// Crash safety of the built gateway against a real INN2: the process is killed with
// SIGKILL at random moments of its passes while new articles keep arriving, then one pass
// runs to its end. The moments are drawn from the time a whole pass over one trial's
// articles takes, measured first, so the kills fall inside passes however fast they are. Nothing may be lost or stored truncated, and a kill may cost at most
// one duplicate per group (the article whose ".sub" was in place before its group state
// named it).
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "helpers/inn2.h"
#include "helpers/inn2_environment.h"
#include "helpers/temp_dir.h"

namespace {

using testing_support::expected_submission;
using testing_support::GatewayInstall;
using testing_support::GatewayRun;
using testing_support::GatewaySettings;
using testing_support::Inn2Environment;
using testing_support::Inn2Server;
using testing_support::kPassEndGroup;
using testing_support::pass_end_message;
using testing_support::Submission;
using testing_support::TempDir;

[[maybe_unused]] const auto* const kInn2 = ::testing::AddGlobalTestEnvironment(new Inn2Environment(false));

constexpr int kTrials = 15;

struct CrashGroup {
  const char* name;
  const char* recipient;
  int posts_per_trial;
};
const CrashGroup kGroups[] = {
    {"tarnwick.crash.one", "one@example.test", 12},
    {"tarnwick.crash.two", "two@example.test", 6},
};

// A body of about `size` bytes whose long receive gives a kill time to land inside it.
std::string long_body(std::size_t size) {
  std::string body = ".\n..\n.leading dot\n\n";
  for (int line = 0; body.size() < size; ++line) {
    body += line % 17 == 0 ? "..two dots, sent as three\n" : "line " + std::to_string(line) + " of a long article\n";
  }
  return body;
}

// The time from start to the end of one whole pass of a fresh installation (no group
// state, so it fetches everything the groups hold), in microseconds; 0 on failure.
long whole_pass_us(const std::string& root, const GatewaySettings& settings) {
  GatewayInstall install(root);
  if (!install.installed()) return 0;
  install.write_settings(settings);
  const auto started = std::chrono::steady_clock::now();
  GatewayRun run(install);
  if (!run.wait_for_output(pass_end_message(), 120)) return 0;
  const auto took = std::chrono::steady_clock::now() - started;
  run.finish(10);
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

TEST(Inn2CrashTest, KilledPassesNeitherLoseNorCorruptArticles) {
  TempDir dir;
  Inn2Server& server = Inn2Environment::server();
  INN2_START_OR_SKIP(server);
  GatewayInstall install(dir / "gateway");
  ASSERT_TRUE(install.installed());

  GatewaySettings settings;
  settings.port = server.reader_port();
  for (const CrashGroup& group : kGroups) {
    ASSERT_TRUE(server.newgroup(group.name)) << server.error();
    settings.groups.push_back({group.name, group.recipient});
  }
  settings.groups.push_back({kPassEndGroup, "end@example.test"});
  install.write_settings(settings);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> killAfterUs;

  int kills = 0;
  int interrupted = 0;  // kills that left a group behind the server: the ones that test something
  std::map<std::string, int> high;
  for (int trial = 0; trial < kTrials; ++trial) {
    for (const CrashGroup& group : kGroups) {
      const std::vector<int> numbers = server.post_many(group.name, group.posts_per_trial, 3000);
      ASSERT_FALSE(numbers.empty()) << server.error();
      high[group.name] = numbers.back();
    }
    if (trial % 4 == 0) {
      const std::vector<int> numbers = server.post(kGroups[0].name, long_body(400 * 1024));
      ASSERT_FALSE(numbers.empty()) << server.error();
      high[kGroups[0].name] = numbers.back();
    }

    if (trial == 0) {
      // A whole pass over the first trial's articles (the long one included), start-up
      // and all: the span in which kills are drawn.
      const long passUs = whole_pass_us(dir / "calibration", settings);
      ASSERT_GT(passUs, 0) << "the calibration pass did not end";
      killAfterUs = std::uniform_int_distribution<long>(0, passUs);
      std::printf("a whole pass takes %.1f ms\n", static_cast<double>(passUs) / 1000);
    }

    GatewayRun run(install);
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(random)));
    run.kill_hard();
    ++kills;
    for (const CrashGroup& group : kGroups) {
      if (install.group_state(group.name) != std::to_string(high[group.name]) + "\n") {
        ++interrupted;
        break;
      }
    }
  }
  std::printf("%d of %d kills interrupted a pass; %zu unfinished files left\n", interrupted, kills,
              install.other_files().size());
  EXPECT_GT(interrupted, 0) << "no kill fell inside a pass: the test tested nothing";

  {
    GatewayRun run(install);
    ASSERT_TRUE(run.wait_for_output(pass_end_message(), 120)) << run.output();
    ASSERT_EQ(run.finish(10), 0) << run.output();
  }

  const std::vector<Submission> submitted = install.submissions();
  for (const CrashGroup& group : kGroups) {
    SCOPED_TRACE(group.name);
    const std::map<int, std::string> served = server.articles(group.name);
    ASSERT_FALSE(served.empty());
    std::map<int, int> copies;
    for (const Submission& submission : submitted) {
      if (submission.recipient != group.recipient) continue;
      ++copies[submission.number];
      const auto article = served.find(submission.number);
      ASSERT_NE(article, served.end()) << submission.name << " is no article of the group";
      // Not EXPECT_EQ on the bytes: a diff of a truncated 400 KB file helps nobody.
      EXPECT_TRUE(submission.content == expected_submission(group.recipient, article->second))
          << submission.name << ": " << submission.content.size() << " bytes, expected "
          << expected_submission(group.recipient, article->second).size();
    }
    int duplicates = 0;
    for (const auto& [number, article] : served) {
      EXPECT_GE(copies[number], 1) << "article " << number << " never delivered";
      if (copies[number] > 1) duplicates += copies[number] - 1;
    }
    EXPECT_LE(duplicates, kills);
    EXPECT_EQ(install.group_state(group.name), std::to_string(served.rbegin()->first) + "\n");
    std::printf("%s: %zu articles, %d duplicates after %d kills\n", group.name, served.size(), duplicates, kills);
  }
}

}  // namespace
