// End-to-end runs of the built gateway against a real INN2 news server on 127.0.0.1.
//
// The tests share one INN2 with the standard data set (tests that add articles use groups of
// their own, so the order of the tests does not matter); each has its own program and base
// directories, and runs the binary as the mail server would: working directory = base
// directory, standard input an open pipe. The last group of each settings file is one
// that INN does not carry; its refusal shows that the pass has walked every group before
// it. Closing standard input must then end the process with status 0.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/inn2.h"
#include "helpers/inn2_environment.h"
#include "helpers/temp_dir.h"

namespace {

using testing_support::expected_submission;
using testing_support::GatewayGroup;
using testing_support::GatewayInstall;
using testing_support::GatewayRun;
using testing_support::GatewaySettings;
using testing_support::Inn2Environment;
using testing_support::Inn2Server;
using testing_support::kPassEndGroup;
using testing_support::pass_end_message;
using testing_support::Submission;
using testing_support::TempDir;

const char* const kBig = "tarnwick.test.big";
const char* const kAuth = "tarnwick.test.auth";
const char* const kGap = "tarnwick.test.gap";
const char* const kEmpty = "tarnwick.test.empty";

[[maybe_unused]] const auto* const kInn2 = ::testing::AddGlobalTestEnvironment(new Inn2Environment(true));

// Generous: a sanitizer build of the gateway on a busy machine is slow.
constexpr double kPassSeconds = 120;
constexpr double kExitSeconds = 10;

class Inn2GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = &Inn2Environment::server();
    INN2_START_OR_SKIP(*server_);
    install_ = std::make_unique<GatewayInstall>(dir_ / "gateway");
    ASSERT_TRUE(install_->installed()) << "cannot copy " << TARNWICK_BINARY;
  }

  GatewaySettings settings(std::vector<GatewayGroup> groups, int port = 0) const {
    GatewaySettings result;
    result.port = port != 0 ? port : server_->reader_port();
    result.user = "reader";
    result.password = "secret";
    result.groups = std::move(groups);
    return result;
  }

  // Runs the gateway until its output shows `last` (by default the refusal of the pass-end
  // group, which the settings must then list last), then closes its standard input and
  // expects exit status 0. Returns the output.
  std::string run_one_pass(const std::string& last = pass_end_message()) {
    GatewayRun run(*install_);
    EXPECT_TRUE(run.started());
    const bool passed = run.wait_for_output(last, kPassSeconds);
    EXPECT_TRUE(passed) << "no \"" << last << "\" in:\n" << run.output();
    EXPECT_EQ(run.finish(kExitSeconds), 0) << run.output();
    return run.output();
  }

  // Submissions for `recipient`, by article number (a duplicate fails the test).
  std::map<int, std::string> delivered_to(const std::string& recipient) const {
    std::map<int, std::string> found;
    for (const Submission& submission : install_->submissions()) {
      if (submission.recipient != recipient) continue;
      EXPECT_TRUE(found.emplace(submission.number, submission.content).second)
          << "article " << submission.number << " delivered twice to " << recipient;
    }
    return found;
  }

  // Every article the reader serves in `group`, and only those, delivered exactly.
  void expect_group_delivered(const std::string& group, const std::string& recipient) {
    const std::map<int, std::string> served = server_->articles(group);
    const std::map<int, std::string> delivered = delivered_to(recipient);
    std::set<int> servedNumbers, deliveredNumbers;
    for (const auto& entry : served) servedNumbers.insert(entry.first);
    for (const auto& entry : delivered) deliveredNumbers.insert(entry.first);
    ASSERT_EQ(deliveredNumbers, servedNumbers) << group;
    for (const auto& [number, article] : served) {
      // Not EXPECT_EQ on the bytes: a 1 MB diff helps nobody.
      const std::string& content = delivered.at(number);
      EXPECT_TRUE(content == expected_submission(recipient, article))
          << group << " article " << number << ": " << content.size() << " bytes stored, "
          << expected_submission(recipient, article).size() << " expected";
    }
  }

  TempDir dir_;
  Inn2Server* server_ = nullptr;
  std::unique_ptr<GatewayInstall> install_;
};

TEST_F(Inn2GatewayTest, FirstPassDeliversEveryServedArticleOfEveryGroup) {
  install_->write_settings(settings({{kBig, "big@example.test"},
                                     {kAuth, "auth@example.test"},
                                     {kGap, "gap@example.test"},
                                     {kEmpty, "empty@example.test"},
                                     {kPassEndGroup, "end@example.test"}}));
  const std::string output = run_one_pass();

  // The filter thread may print its own first line before the banner.
  const std::size_t banner = output.find("* Tarnwick v1.0a running\n");
  EXPECT_TRUE(banner == 0 || (banner != std::string::npos && output[banner - 1] == '\n')) << output;
  // The dot lines, the 1 MB article (number 120) and the cancelled article 5 of the gap
  // group all come out as the reader serves them; the protected group through AUTHINFO.
  expect_group_delivered(kBig, "big@example.test");
  expect_group_delivered(kAuth, "auth@example.test");
  expect_group_delivered(kGap, "gap@example.test");
  EXPECT_EQ(delivered_to("gap@example.test").count(5), 0u);
  EXPECT_EQ(install_->group_state(kBig), "240\n");
  EXPECT_EQ(install_->group_state(kAuth), "5\n");
  EXPECT_EQ(install_->group_state(kGap), "10\n");

  // INN reports an empty group as "211 0 1 0": an empty group, not an error. Its record
  // starts at "nothing delivered".
  EXPECT_EQ(output.find("* ERROR: Server returned unknown data"), std::string::npos) << output;
  EXPECT_EQ(output.find("* ERROR:"), output.find("* ERROR: Invalid newsgroup (tarnwick.test.pass-end)")) << output;
  EXPECT_TRUE(delivered_to("empty@example.test").empty());
  EXPECT_EQ(install_->group_state(kEmpty), "0\n");
  EXPECT_TRUE(install_->other_files().empty()) << install_->other_files().front();
}

TEST_F(Inn2GatewayTest, LaterRunsDeliverOnlyArticlesPostedSince) {
  // Groups of its own: the shared data set stays as the other tests expect it.
  const std::string later = "tarnwick.test.later";
  const std::string gap = "tarnwick.test.later-gap";
  ASSERT_TRUE(server_->newgroup(later)) << server_->error();
  ASSERT_TRUE(server_->newgroup(gap)) << server_->error();
  ASSERT_EQ(server_->post_many(later, 3, 1500), (std::vector<int>{1, 2, 3})) << server_->error();
  ASSERT_EQ(server_->post_many(gap, 4, 1500), (std::vector<int>{1, 2, 3, 4})) << server_->error();
  ASSERT_TRUE(server_->cancel(gap, 2)) << server_->error();
  install_->write_settings(settings({{gap, "gap@example.test"},
                                     {later, "later@example.test"},
                                     {kPassEndGroup, "end@example.test"}}));
  run_one_pass();
  ASSERT_EQ(install_->submissions().size(), 3u + 3u);
  EXPECT_EQ(install_->group_state(later), "3\n");

  // Nothing new on the server: nothing new delivered, state unchanged.
  run_one_pass();
  EXPECT_EQ(install_->submissions().size(), 3u + 3u);
  EXPECT_EQ(install_->group_state(later), "3\n");
  EXPECT_EQ(install_->group_state(gap), "4\n");

  // New articles, one cancelled before the gateway gets to it.
  ASSERT_EQ(server_->post(later, "First new one.\n.\n..\n...\n.leading dot\n\nend\n", "New one"),
            std::vector<int>{4});
  ASSERT_EQ(server_->post_many(later, 2, 800), (std::vector<int>{5, 6}));
  ASSERT_EQ(server_->post_many(gap, 1, 800), std::vector<int>{5});
  ASSERT_TRUE(server_->cancel(later, 5)) << server_->error();
  run_one_pass();

  expect_group_delivered(later, "later@example.test");
  expect_group_delivered(gap, "gap@example.test");
  EXPECT_EQ(install_->submissions().size(), 3u + 3u + 3u);
  EXPECT_EQ(install_->group_state(later), "6\n");
  EXPECT_EQ(install_->group_state(gap), "5\n");
  EXPECT_TRUE(install_->other_files().empty());
}

TEST_F(Inn2GatewayTest, ReadOnlyServerIsReadLikeAnyOther) {
  // This reader greets "201" and answers MODE READER with "201" (no posting); the gateway
  // never posts, so the first group must be selected like the others.
  install_->write_settings(settings({{kGap, "gap@example.test"},
                                     {kAuth, "auth@example.test"},
                                     {kPassEndGroup, "end@example.test"}},
                                    server_->noposting_port()));
  run_one_pass();
  expect_group_delivered(kGap, "gap@example.test");
  expect_group_delivered(kAuth, "auth@example.test");
}

TEST_F(Inn2GatewayTest, RefusedAuthenticationGivesUpOnlyThatGroup) {
  // After a failed AUTHINFO, INN answers every later command of the session with 480,
  // so the protected group comes last: its message also marks the end of the pass.
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* message;
  };
  const Case cases[] = {
      {"wrong password", "reader", "wrong",
       "* ERROR: Server refused username or password, or an error occured (481 Authentication failed)\n"},
      // No AUTHUSER: "AUTHINFO USER " with nothing after it is a syntax error to INN.
      {"no credentials", "", "", "* ERROR: Unable to authenticate to server (501 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    install_ = std::make_unique<GatewayInstall>(root / "gateway");
    ASSERT_TRUE(install_->installed());
    GatewaySettings configured = settings({{kGap, "gap@example.test"}, {kAuth, "auth@example.test"}});
    configured.user = c.user;
    configured.password = c.password;
    install_->write_settings(configured);

    run_one_pass(c.message);
    expect_group_delivered(kGap, "gap@example.test");
    EXPECT_TRUE(delivered_to("auth@example.test").empty());
    EXPECT_EQ(install_->group_state(kAuth), std::nullopt);
  }
}

TEST_F(Inn2GatewayTest, ClosingInputMidPassLeavesOnlyCompleteDeliveries) {
  install_->write_settings(settings({{kBig, "big@example.test"}}));
  {
    GatewayRun run(*install_);
    ASSERT_TRUE(run.started());
    // Stop once some articles are in, while the pass is still running.
    for (int i = 0; i < 2000 && install_->submissions().size() < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(run.finish(kExitSeconds), 0) << run.output();
  }
  const std::vector<Submission> submitted = install_->submissions();
  ASSERT_FALSE(submitted.empty());
  EXPECT_TRUE(install_->other_files().empty()) << install_->other_files().front();
  const std::map<int, std::string> served = server_->articles(kBig);
  int highest = 0;
  for (const Submission& submission : submitted) {
    EXPECT_EQ(submission.content, expected_submission("big@example.test", served.at(submission.number)));
    highest = std::max(highest, submission.number);
  }
  // Delivered in order, so the state names the last one, and the next run goes on from it.
  EXPECT_EQ(submitted.size(), static_cast<std::size_t>(highest));
  EXPECT_EQ(install_->group_state(kBig), std::to_string(highest) + "\n");

  install_->write_settings(settings({{kBig, "big@example.test"}, {kPassEndGroup, "end@example.test"}}));
  run_one_pass();
  expect_group_delivered(kBig, "big@example.test");
}

}  // namespace
