#include "gateway/fetch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cgp/filter/dummy_filter.h"
#include "helpers/capture.h"
#include "helpers/fake_nntp_server.h"
#include "helpers/temp_dir.h"

namespace gateway {
namespace {

using testing_support::CaptureOutput;
using testing_support::FakeNewsgroup;
using testing_support::FakeNntpOptions;
using testing_support::FakeNntpServer;
using testing_support::read_file;
using testing_support::TempDir;
using Commands = std::vector<std::string>;

std::string article_text(const std::string& group, int number, const std::string& body = "Hello.\n") {
  return "From: poster@example.com\nNewsgroups: " + group + "\nSubject: article " + std::to_string(number) +
         "\nMessage-ID: <" + std::to_string(number) + "." + group + "@example.com>\n\n" + body;
}

FakeNewsgroup group_with(const std::string& name, int low, int high, const std::string& body = "Hello.\n") {
  FakeNewsgroup group;
  for (long long n = low; n <= high; ++n)
    group.articles[static_cast<int>(n)] = article_text(name, static_cast<int>(n), body);
  return group;
}

// One fetch pass in a fresh base directory against a substitute server.
class FetchTest : public testing::Test {
 protected:
  void SetUp() override {
    resetStopFlagsForTesting();
    ASSERT_NE(::getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(::chdir(base_.path().c_str()), 0);
    ASSERT_EQ(::mkdir("prog", 0755), 0);
  }
  void TearDown() override {
    resetStopFlagsForTesting();
    ASSERT_EQ(::chdir(oldCwd_), 0);
  }

  Settings settings_for(const FakeNntpServer& server, std::vector<std::string> groups) {
    Settings settings;
    settings.serverAddress.sin_family = AF_INET;
    settings.serverAddress.sin_port = htons(server.port());
    settings.serverAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    settings.authUser = "reader";
    settings.authPassword = "secret";
    for (const std::string& g : groups) settings.groups.push_back(GroupEntry{g, g + "@example.com"});
    return settings;
  }

  std::string run_pass(const Settings& settings, DeliveryIo io = DeliveryIo::system()) {
    CaptureOutput output;
    Delivery delivery("prog/", io);
    fetch_pass(settings, delivery);
    return output.out();
  }

  // Delivered messages by article number (".sub" files only).
  static std::multimap<int, std::string> delivered() {
    std::multimap<int, std::string> messages;
    if (DIR* dir = ::opendir("Submitted")) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sub") == 0)
          messages.emplace(std::atoi(name.c_str() + std::strlen("newsmessage-")), read_file("Submitted/" + name));
      }
      ::closedir(dir);
    }
    return messages;
  }

  static int leftover_tmp_files() {
    int count = 0;
    if (DIR* dir = ::opendir("Submitted")) {
      while (dirent* entry = ::readdir(dir))
        if (std::strstr(entry->d_name, ".tmp") != nullptr) ++count;
      ::closedir(dir);
    }
    return count;
  }

  // The commands the server received, once it has seen every connection to its end.
  static Commands commands_of(const FakeNntpServer& server) {
    EXPECT_TRUE(server.wait_closed(server.connections()));
    return server.commands();
  }

  static std::string envelope(const std::string& group) {
    return "Return-Path:<>\nEnvelope-To: <" + group + "@example.com>\n";
  }

  TempDir base_;
  char oldCwd_[4096];
};

TEST_F(FetchTest, NewGroupIsFetchedFromLowToHighInOneSession) {
  FakeNntpOptions options;
  options.groups["comp.test"] = group_with("comp.test", 10, 12);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"comp.test"})), "");
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP comp.test", "ARTICLE 10", "ARTICLE 11", "ARTICLE 12", "QUIT"}));
  const auto messages = delivered();
  ASSERT_EQ(messages.size(), 3u);
  for (int n = 10; n <= 12; ++n)
    EXPECT_EQ(messages.find(n)->second, envelope("comp.test") + article_text("comp.test", n));
  EXPECT_EQ(read_file("prog/groups/comp.test.dat"), "12\n");

  // Nothing new: the next pass selects the group and requests nothing.
  run_pass(settings_for(server, {"comp.test"}));
  ASSERT_TRUE(server.wait_closed(2));
  const Commands all = commands_of(server);
  EXPECT_EQ(Commands(all.begin() + 6, all.end()), (Commands{"MODE READER", "GROUP comp.test", "QUIT"}));
}

TEST_F(FetchTest, DotStuffedLinesAndLineEndsArriveUnstuffedWithLf) {
  const std::string body = "..\n...\n.hidden\nplain\n\n  .\nlast\n";
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 1, body);
  FakeNntpServer server(options);
  run_pass(settings_for(server, {"g"}));
  const auto messages = delivered();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.begin()->second, envelope("g") + article_text("g", 1, body));
}

TEST_F(FetchTest, RepliesSplitAnywhereStayInStep) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3, "line one\n..dot\nline three\n");
  options.groups["b"] = group_with("b", 5, 6);
  // Cut the stream everywhere in its first part: inside status lines, between CR and
  // LF, right after a terminator's CR.
  for (std::size_t offset = 1; offset < 700; offset += 3) options.split.offsets.push_back(offset);
  options.split.pause_ms = 2;
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"a", "b"})), "");
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP a", "ARTICLE 1", "ARTICLE 2", "ARTICLE 3", "GROUP b",
                                         "ARTICLE 5", "ARTICLE 6", "QUIT"}));
  const auto messages = delivered();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages.find(2)->second, envelope("a") + article_text("a", 2, "line one\n..dot\nline three\n"));
  EXPECT_EQ(messages.find(6)->second, envelope("b") + article_text("b", 6));
}

TEST_F(FetchTest, CrEndingOneReceiveAndLfStartingTheNextMakesNoEmptyLine) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 1, "x\n");
  const std::string reply = testing_support::nntp_article_reply(1, article_text("g", 1, "x\n"));
  // Greeting, MODE READER and GROUP replies precede the article; cut after every CR.
  const std::string before = options.greeting + "\r\n" + options.mode_reader_reply + "\r\n" + "211 1 1 1 g\r\n";
  const std::string stream = before + reply;
  for (std::size_t i = 0; i < stream.size(); ++i)
    if (stream[i] == '\r') options.split.offsets.push_back(i + 1);
  options.split.pause_ms = 5;
  FakeNntpServer server(options);
  run_pass(settings_for(server, {"g"}));
  const auto messages = delivered();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.begin()->second, envelope("g") + article_text("g", 1, "x\n"));
}

TEST_F(FetchTest, AuthenticatesOnlyWhenAskedAndOncePerSession) {
  FakeNntpOptions options;
  options.groups["private"] = group_with("private", 1, 1);
  options.groups["private"].requires_auth = true;
  options.groups["public"] = group_with("public", 1, 1);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"public", "private", "public"})), "");
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP public", "ARTICLE 1", "GROUP private",
                                         "AUTHINFO USER reader", "AUTHINFO PASS secret", "GROUP private", "ARTICLE 1",
                                         "GROUP public", "QUIT"}));
  EXPECT_EQ(read_file("prog/groups/private.dat"), "1\n");
}

TEST_F(FetchTest, RefusedCredentialsGiveUpTheGroupOnly) {
  FakeNntpOptions options;
  options.groups["private"] = group_with("private", 1, 1);
  options.groups["private"].requires_auth = true;
  options.groups["public"] = group_with("public", 1, 2);
  options.password = "other";
  FakeNntpServer server(options);
  const std::string out = run_pass(settings_for(server, {"private", "public"}));
  EXPECT_NE(out.find("* ERROR: Server refused username or password, or an error occured (481"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "the password is never printed";
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(FetchTest, GroupRepliesThatSelectNothing) {
  struct Case {
    std::string groupReply;
    std::string message;
  };
  const Case cases[] = {
      {"", "* ERROR: Invalid newsgroup (missing)\n"},  // unknown group: 411
      {"211 3 12 10 g", "* ERROR: Server returned unknown data\n"},
      {"211 0 1 0 g", "* ERROR: Server returned unknown data\n"},
      {"211 3 12", "* ERROR: Server returned unknown data\n"},
  };
  for (const Case& c : cases) {
    ::unlink("prog/groups/next.dat");
    FakeNntpOptions options;
    options.groups["g"] = group_with("g", 1, 2);
    options.groups["g"].group_reply = c.groupReply;
    options.groups["next"] = group_with("next", 1, 1);
    FakeNntpServer server(options);
    const std::string group = c.groupReply.empty() ? "missing" : "g";
    EXPECT_EQ(run_pass(settings_for(server, {group, "next"})), c.message) << c.groupReply;
    const Commands commands = commands_of(server);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ARTICLE 1"), 1) << "only the next group is fetched: " << testing::PrintToString(commands);
  }
}

TEST_F(FetchTest, EmptyGroupReportedAsZerosRequestsArticleZero) {
  FakeNntpOptions options;
  options.groups["g"].group_reply = "211 0 0 0 g";
  FakeNntpServer server(options);
  run_pass(settings_for(server, {"g"}));
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP g", "ARTICLE 0", "QUIT"}));
  EXPECT_EQ(read_file("prog/groups/g.dat"), "0\n");
}

TEST_F(FetchTest, RefusedArticlesAreSkippedAndOtherArticleCodesAccepted) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 5);
  options.groups["g"].articles.erase(2);
  options.groups["g"].articles.erase(5);
  options.article_code = "223";
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  const auto messages = delivered();
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.count(2), 0u);
  EXPECT_EQ(read_file("prog/groups/g.dat"), "4\n") << "only delivered numbers are recorded";
}

TEST_F(FetchTest, ConnectionDroppedInsideAnArticle) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3, std::string(5000, 'x') + "\n");
  options.groups["b"] = group_with("b", 1, 1);
  options.drop.group = "a";
  options.drop.article = 2;
  options.drop.after_bytes = 2500;
  FakeNntpServer server(options);
  const std::string out = run_pass(settings_for(server, {"a", "b"}));
  EXPECT_EQ(out,
            "* ERROR: connection with server reset, aborting.\n"
            "* ERROR: connection with server reset, aborting\n"
            "* ERROR: connection with server reset, aborting\n");
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP a", "ARTICLE 1", "ARTICLE 2"})) << "no QUIT";
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_EQ(leftover_tmp_files(), 0);
  EXPECT_EQ(read_file("prog/groups/a.dat"), "1\n");
}

TEST_F(FetchTest, SessionOpeningFailures) {
  {
    FakeNntpOptions options;
    options.greeting = "400 service temporarily unavailable";
    FakeNntpServer server(options);
    EXPECT_EQ(run_pass(settings_for(server, {"g"})),
              "* ERROR: Server returned an error code while connecting (400 service temporarily unavailable)\n");
    EXPECT_TRUE(commands_of(server).empty());
  }
  {
    FakeNntpOptions options;
    options.close_after_greeting.enabled = true;
    FakeNntpServer server(options);
    EXPECT_EQ(run_pass(settings_for(server, {"g"})),
              "* Server returned an error code while connecting (200 fake news server ready)\n");
  }
  {
    FakeNntpServer server;
    Settings settings = settings_for(server, {"g"});
    settings.serverAddress.sin_addr.s_addr = 0;  // would reach the local host on Linux
    EXPECT_EQ(run_pass(settings), "* ERROR: Unable to connect to news server\n");
    EXPECT_EQ(server.connections(), 0);
  }
  {
    Settings settings;
    settings.groups.push_back(GroupEntry{"g", "x@y"});
    EXPECT_EQ(run_pass(settings), "* ERROR: Unable to connect to news server\n") << "no server configured";
  }
}

TEST_F(FetchTest, NoGroupsMeansNoConnection) {
  FakeNntpServer server;
  EXPECT_EQ(run_pass(settings_for(server, {})), "");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(FetchTest, ReadOnlyServerFetchesTheFirstGroupToo) {
  FakeNntpOptions options;
  options.greeting = "201 no posting";
  options.mode_reader_reply = "201 reader mode, no posting";
  options.groups["g"] = group_with("g", 1, 1);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(FetchTest, GroupEndingAtTheLargestArticleNumberEnds) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", INT_MAX, INT_MAX);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  EXPECT_EQ(read_file("prog/groups/g.dat"), "2147483647\n");
  run_pass(settings_for(server, {"g"}));
  const Commands commands = commands_of(server);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ARTICLE 2147483647"), 1);
}

TEST_F(FetchTest, StopFetchingEndsThePassAfterTheCurrentArticle) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  options.groups["b"] = group_with("b", 1, 3);
  FakeNntpServer server(options);
  stopFetching = true;
  run_pass(settings_for(server, {"a", "b"}));
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP a", "ARTICLE 1", "QUIT"}));
  EXPECT_EQ(read_file("prog/groups/a.dat"), "1\n");
}

TEST_F(FetchTest, StallingServerIsCutShortWhenTheProgramStops) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 3);
  options.stall.command = 3;  // ARTICLE 2 is never answered
  FakeNntpServer server(options);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopFetching = true;
    stopProgram = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string out = run_pass(settings_for(server, {"g"}));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(out, "* ERROR: connection with server reset, aborting\n");
  EXPECT_EQ(read_file("prog/groups/g.dat"), "1\n");
}

TEST_F(FetchTest, FailedDeliveryEndsTheGroupButKeepsTheSessionInStep) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  options.groups["b"] = group_with("b", 1, 1);
  FakeNntpServer server(options);
  DeliveryIo io = DeliveryIo::system();
  static int opens;
  opens = 0;
  io.open = [](const char* path, int flags, int mode) {
    if (std::strstr(path, "newsmessage-2-") != nullptr) {
      errno = ENOSPC;
      return -1;
    }
    ++opens;
    return ::open(path, flags, mode);
  };
  const std::string out = run_pass(settings_for(server, {"a", "b"}), io);
  EXPECT_EQ(out.rfind("* ERROR: Unable to create message file Submitted/newsmessage-2-", 0), 0u) << out;
  EXPECT_EQ(commands_of(server),
            (Commands{"MODE READER", "GROUP a", "ARTICLE 1", "ARTICLE 2", "GROUP b", "ARTICLE 1", "QUIT"}));
  EXPECT_EQ(read_file("prog/groups/a.dat"), "1\n") << "never past the undelivered article";
  EXPECT_EQ(read_file("prog/groups/b.dat"), "1\n");
}

}  // namespace
}  // namespace gateway
