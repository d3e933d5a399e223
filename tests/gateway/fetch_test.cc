/*
 * Runs whole fetch passes of the news gateway against a local NNTP test server and checks what
 * each pass leaves behind. Each test builds groups of articles for the server, points Settings at
 * it on the loopback address, and runs fetch_pass with a Delivery rooted in a fresh temporary
 * directory. Results are read back three ways: the commands the server logged, the ".sub" message
 * files under Submitted, and each group's state file under prog/groups. Some tests replace the
 * open or rename call of DeliveryIo to make hand-off fail, and others set stopFetching or
 * stopProgram from a second thread. Server options split, pause, stall or drop the reply stream to
 * check that the session stays in step with the replies.
 */
#include "gateway/fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "gateway/nntp.h"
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

// Builds the exact text a delivered message must carry after its envelope: four headers, a blank
// line, then the body. The Message-ID is derived from number and group, so group "g", number 1
// gives "<1.g@" followed by the domain, and every article is distinct.
std::string article_text(const std::string& group, int number, const std::string& body = "Hello.\n") {
  return "From: poster@example.com\nNewsgroups: " + group + "\nSubject: article " + std::to_string(number) +
         "\nMessage-ID: <" + std::to_string(number) + "." + group + "@example.com>\n\n" + body;
}

// Fills articles low to high inclusive. The counter is long long so that high == INT_MAX still
// ends: after INT_MAX the counter becomes 2^31 and the test fails, where an int would overflow.
FakeNewsgroup group_with(const std::string& name, int low, int high, const std::string& body = "Hello.\n") {
  FakeNewsgroup group;
  for (long long n = low; n <= high; ++n)
    group.articles[static_cast<int>(n)] = article_text(name, static_cast<int>(n), body);
  return group;
}

// One fetch pass in a fresh base directory against a substitute server.
class FetchTest : public testing::Test {
 protected:
  // The stop flags are globals that some tests set, so each test starts with them cleared.
  // Delivery is given prog/ as its second directory and needs it to exist before the pass.
  void SetUp() override {
    resetStopFlagsForTesting();
    ASSERT_EQ(::mkdir((base_ / "prog").c_str(), 0755), 0);
  }
  // Clears the flags again so a stop set here cannot cut short a later test.
  void TearDown() override { resetStopFlagsForTesting(); }

  // The user and password match what the server accepts by default; only
  // RefusedCredentialsGiveUpTheGroupOnly changes the server side. Each group's recipient is its
  // name plus the domain, which is what envelope() expects in Envelope-To. An empty list makes a
  // pass that never connects.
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

  // Captures everything the pass prints, so tests can compare it with the expected error lines; an
  // empty string means nothing was reported. Both paths end in a slash because Delivery is handed
  // directory prefixes.
  std::string run_pass(const Settings& settings, DeliveryIo io = DeliveryIo::system()) {
    CaptureOutput output;
    Delivery delivery(base_.path() + "/", base_ / "prog/", io);
    fetch_pass(settings, delivery);
    return output.out();
  }

  // Delivered messages by article number (".sub" files only).
  std::multimap<int, std::string> delivered() const {
    // Keys are parsed after the "newsmessage-" prefix, and atoi stops at the next '-', so
    // "newsmessage-2-..." gives 2. A multimap is needed because two groups can each deliver an
    // article 1. Names not ending in ".sub" are skipped, so unfinished temporary files are never
    // counted. A missing Submitted directory gives an empty map.
    std::multimap<int, std::string> messages;
    if (DIR* dir = ::opendir((base_ / "Submitted").c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sub") == 0)
          messages.emplace(std::atoi(name.c_str() + std::strlen("newsmessage-")), read_file(base_ / ("Submitted/" + name)));
      }
      ::closedir(dir);
    }
    return messages;
  }

  // Counts any name containing ".tmp". Failure tests expect zero, meaning an aborted or refused
  // hand-off removes its partial file.
  int leftover_tmp_files() const {
    int count = 0;
    if (DIR* dir = ::opendir((base_ / "Submitted").c_str())) {
      while (dirent* entry = ::readdir(dir))
        if (std::strstr(entry->d_name, ".tmp") != nullptr) ++count;
      ::closedir(dir);
    }
    return count;
  }

  // The commands the server received, once it has seen every connection to its end.
  static Commands commands_of(const FakeNntpServer& server) {
    // Waits until every connection seen so far has closed, so the command log is complete before
    // it is compared. Reading it earlier would race with the server thread.
    EXPECT_TRUE(server.wait_closed(server.connections()));
    return server.commands();
  }

  // The two lines prepended to each delivered message: an empty Return-Path and the group's
  // recipient from settings_for.
  static std::string envelope(const std::string& group) {
    return "Return-Path:<>\nEnvelope-To: <" + group + "@example.com>\n";
  }

  // Reads the group's state file, which holds the last recorded article number and a newline, for
  // example "12\n".
  std::string state(const std::string& group) const { return read_file(base_ / ("prog/groups/" + group + ".dat")); }

  TempDir base_;
};

// With no state file the whole range 10 to 12 is fetched in one session, and the state records 12.
TEST_F(FetchTest, NewGroupIsFetchedFromLowToHighInOneSession) {
  FakeNntpOptions options;
  options.groups["comp.test"] = group_with("comp.test", 10, 12);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"comp.test"})), "");
  // The first connection must be over before the second pass is started.
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP comp.test", "ARTICLE 10", "ARTICLE 11", "ARTICLE 12", "QUIT"}));
  const auto messages = delivered();
  ASSERT_EQ(messages.size(), 3u);
  for (int n = 10; n <= 12; ++n)
    EXPECT_EQ(messages.find(n)->second, envelope("comp.test") + article_text("comp.test", n));
  EXPECT_EQ(state("comp.test"), "12\n");

  // Nothing new: the next pass selects the group and requests nothing.
  run_pass(settings_for(server, {"comp.test"}));
  ASSERT_TRUE(server.wait_closed(2));
  const Commands all = commands_of(server);
  // The first session logged six commands, so the log from index 6 on is the second session alone.
  // Its state of 12 equals the server's high mark, so no ARTICLE is sent.
  EXPECT_EQ(Commands(all.begin() + 6, all.end()), (Commands{"MODE READER", "GROUP comp.test", "QUIT"}));
}

TEST_F(FetchTest, DotStuffedLinesAndLineEndsArriveUnstuffedWithLf) {
  // The lines "..", "..." and ".hidden" start with a dot and travel doubled on the wire; the empty
  // line and "  ." check that lines which only contain a dot elsewhere are left alone.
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
  // Article 2's body line "..dot" is stuffed to "...dot" on the wire and must come back as "..dot"
  // despite the cuts.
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
  // "public" is listed twice. AUTHINFO is sent only after the server asks for it on "GROUP
  // private", and the GROUP is repeated afterwards. The second "public" already has state 1, so
  // only GROUP is sent for it.
  EXPECT_EQ(run_pass(settings_for(server, {"public", "private", "public"})), "");
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP public", "ARTICLE 1", "GROUP private",
                                         "AUTHINFO USER reader", "AUTHINFO PASS secret", "GROUP private", "ARTICLE 1",
                                         "GROUP public", "QUIT"}));
  EXPECT_EQ(state("private"), "1\n");
}

TEST_F(FetchTest, RefusedCredentialsGiveUpTheGroupOnly) {
  FakeNntpOptions options;
  options.groups["private"] = group_with("private", 1, 1);
  options.groups["private"].requires_auth = true;
  options.groups["public"] = group_with("public", 1, 2);
  options.password = "other";
  FakeNntpServer server(options);
  const std::string out = run_pass(settings_for(server, {"private", "public"}));
  // The server's 481 code is quoted in the error.
  EXPECT_NE(out.find("* ERROR: Server refused username or password, or an error occured (481"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "the password is never printed";
  // Both articles of "public" still arrive, so the refusal ended only the private group.
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(FetchTest, GroupRepliesThatSelectNothing) {
  struct Case {
    std::string groupReply;
    std::string message;
  };
  // Each reply must be rejected without any ARTICLE for the group. The first case selects a name
  // the server does not have; the next two report low above high with a nonzero count; the last
  // lacks fields.
  const Case cases[] = {
      {"", "* ERROR: Invalid newsgroup (missing)\n"},  // unknown group: 411
      {"211 3 12 10 g", "* ERROR: Server returned unknown data\n"},
      {"211 3 1 0 g", "* ERROR: Server returned unknown data\n"},  // not empty, yet low above high
      {"211 3 12", "* ERROR: Server returned unknown data\n"},
  };
  for (const Case& c : cases) {
    ::unlink((base_ / "prog/groups/next.dat").c_str());
    FakeNntpOptions options;
    options.groups["g"] = group_with("g", 1, 2);
    options.groups["g"].group_reply = c.groupReply;
    options.groups["next"] = group_with("next", 1, 1);
    FakeNntpServer server(options);
    const std::string group = c.groupReply.empty() ? "missing" : "g";
    EXPECT_EQ(run_pass(settings_for(server, {group, "next"})), c.message) << c.groupReply;
    const Commands commands = commands_of(server);
    // Both groups number from 1, so a count of one ARTICLE 1 shows that only "next" was fetched.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ARTICLE 1"), 1) << "only the next group is fetched: " << testing::PrintToString(commands);
  }
}

TEST_F(FetchTest, EmptyGroupReportedAsZerosRequestsArticleZero) {
  FakeNntpOptions options;
  // A count of zero with low and high both 0 is taken as the range 0 to 0: ARTICLE 0 is sent and 0
  // is recorded. Compare EmptyGroupAsRfc3977ReportsItIsQuiet, where low above high sends nothing.
  options.groups["g"].group_reply = "211 0 0 0 g";
  FakeNntpServer server(options);
  run_pass(settings_for(server, {"g"}));
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP g", "ARTICLE 0", "QUIT"}));
  EXPECT_EQ(state("g"), "0\n");
}

TEST_F(FetchTest, RefusedArticlesAreSkippedAndOtherArticleCodesAccepted) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 5);
  // Articles 2 and 5 are removed, so the server refuses them, while the others are answered with
  // code 223 instead of the usual success code.
  options.groups["g"].articles.erase(2);
  options.groups["g"].articles.erase(5);
  options.article_code = "223";
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  const auto messages = delivered();
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.count(2), 0u);
  // Article 5 was refused, so the state stops at 4, the last article delivered.
  EXPECT_EQ(state("g"), "4\n") << "only delivered numbers are recorded";
}

TEST_F(FetchTest, ConnectionDroppedInsideAnArticle) {
  FakeNntpOptions options;
  // Each article is over 5000 bytes and the connection drops 2500 bytes into article 2, mid-body.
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
  const Commands commands = commands_of(server);
  // No QUIT and no GROUP b: a reset ends the whole pass, not just the group.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 0) << testing::PrintToString(commands);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "GROUP b"), 0) << testing::PrintToString(commands);
  EXPECT_EQ(delivered().size(), 1u);
  // Article 1 is kept, the partial article 2 leaves no temporary file, and the state stays at 1.
  EXPECT_EQ(leftover_tmp_files(), 0);
  EXPECT_EQ(state("a"), "1\n");
}

TEST_F(FetchTest, SessionOpeningFailures) {
  {
    FakeNntpOptions options;
    // An error greeting is reported with its text, and no command is sent.
    options.greeting = "400 service temporarily unavailable";
    FakeNntpServer server(options);
    EXPECT_EQ(run_pass(settings_for(server, {"g"})),
              "* ERROR: Server returned an error code while connecting (400 service temporarily unavailable)\n");
    EXPECT_TRUE(commands_of(server).empty());
  }
  {
    FakeNntpOptions options;
    // The server closes right after a normal greeting; the message quotes that greeting and lacks
    // the "ERROR:" tag.
    options.close_after_greeting.enabled = true;
    FakeNntpServer server(options);
    EXPECT_EQ(run_pass(settings_for(server, {"g"})),
              "* Server returned an error code while connecting (200 fake news server ready)\n");
  }
  {
    FakeNntpServer server;
    Settings settings = settings_for(server, {"g"});
    // An all-zero address must be refused rather than connected, so the server sees no connection
    // at all.
    settings.serverAddress.sin_addr.s_addr = 0;  // would reach the local host on Linux
    EXPECT_EQ(run_pass(settings), "* ERROR: Unable to connect to news server\n");
    EXPECT_EQ(server.connections(), 0);
  }
  {
    // Default Settings carry no server address, yet a group is listed, so the pass reaches the
    // connect step and fails there.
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
  // Both 201 replies must be accepted like 200, or the first group would be skipped.
  options.greeting = "201 no posting";
  options.mode_reader_reply = "201 reader mode, no posting";
  options.groups["g"] = group_with("g", 1, 1);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(FetchTest, GroupEndingAtTheLargestArticleNumberEnds) {
  FakeNntpOptions options;
  // The highest article number an int can hold. The second pass must find nothing new, not
  // overflow into a request past it, so it is asked for exactly once in both sessions.
  options.groups["g"] = group_with("g", INT_MAX, INT_MAX);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  EXPECT_EQ(state("g"), "2147483647\n");
  run_pass(settings_for(server, {"g"}));
  const Commands commands = commands_of(server);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ARTICLE 2147483647"), 1);
}

TEST_F(FetchTest, StopFetchingEndsThePassAfterTheCurrentArticle) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  options.groups["b"] = group_with("b", 1, 3);
  FakeNntpServer server(options);
  // Set before the pass starts, so the stop is seen after the first article.
  stopFetching = true;
  run_pass(settings_for(server, {"a", "b"}));
  // Articles 2 and 3 were requested ahead; their replies are left with the dropped connection.
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP a", "ARTICLE 1", "ARTICLE 2", "ARTICLE 3", "QUIT"}));
  EXPECT_EQ(state("a"), "1\n");
}

TEST_F(FetchTest, StallingServerIsCutShortWhenTheProgramStops) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 3);
  // The server never answers that command, so only the stop flags can end the wait.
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
  // The pass must end well within five seconds of the stop set after 300 ms, printing the reset
  // message, and article 1 stays recorded.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(out, "* ERROR: connection with server reset, aborting\n");
  EXPECT_EQ(state("g"), "1\n");
}

TEST_F(FetchTest, FailedDeliveryEndsTheGroupButKeepsTheSessionInStep) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  options.groups["b"] = group_with("b", 1, 1);
  FakeNntpServer server(options);
  DeliveryIo io = DeliveryIo::system();
  // Static so the lambda, which captures nothing, can use it; it is reset here for each run.
  static int opens;
  opens = 0;
  // Refuses to create article 2's message file with ENOSPC and passes every other open through.
  io.open = [](const char* path, int flags, int mode) {
    if (std::strstr(path, "newsmessage-2-") != nullptr) {
      errno = ENOSPC;
      return -1;
    }
    ++opens;
    return ::open(path, flags, mode);
  };
  const std::string out = run_pass(settings_for(server, {"a", "b"}), io);
  EXPECT_EQ(out.rfind("* ERROR: Unable to create message file " + base_.path() + "/Submitted/newsmessage-2-", 0), 0u)
      << out;
  // ARTICLE 3 was requested ahead and is read and dropped, so GROUP b follows on a session still
  // in step.
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP a", "ARTICLE 1", "ARTICLE 2", "ARTICLE 3", "GROUP b",
                                         "ARTICLE 1", "QUIT"}));
  EXPECT_EQ(delivered().size(), 2u) << "article 3 of a was read and dropped, b's article delivered";
  EXPECT_EQ(state("a"), "1\n") << "never past the undelivered article";
  EXPECT_EQ(state("b"), "1\n");
}

// A hand-off that cannot rename article 2's message into place.
DeliveryIo failing_rename_of_article_2() {
  // Any rename whose source contains "/newsmessage-2-" fails with EISDIR; every other rename is
  // passed on.
  DeliveryIo io = DeliveryIo::system();
  io.rename = [](const char* from, const char* to) {
    if (std::strstr(from, "/newsmessage-2-") != nullptr) {
      errno = EISDIR;
      return -1;
    }
    return ::rename(from, to);
  };
  return io;
}

// Articles 1 to 3 arrive at once; article 4 pauses after 70 bytes, long enough for the
// finished ones to be handed over meanwhile, and that hand-off fails at article 2. The
// state must stay at 1, and the next pass must fetch the rest.
TEST_F(FetchTest, FailedHandOverWhileTheNextArticleArrivesNeverRecordsPastIt) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 6);
  options.groups["b"] = group_with("b", 1, 1);
  // The server pauses 600 ms after sending 70 bytes of article 4's reply in group a.
  options.pause = {"a", 4, 70, 600};
  FakeNntpServer server(options);
  const std::string out = run_pass(settings_for(server, {"a", "b"}), failing_rename_of_article_2());
  EXPECT_EQ(out.rfind("* ERROR: Unable to rename message file " + base_.path() + "/Submitted/newsmessage-2-", 0), 0u)
      << out;
  // Exactly one line of output: the rename failure, with no second error.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(state("a"), "1\n");
  EXPECT_EQ(state("b"), "1\n") << "the session stayed in step for the next group";
  EXPECT_EQ(leftover_tmp_files(), 0);
  auto messages = delivered();
  EXPECT_EQ(messages.size(), 2u);
  // Both a's article 1 and b's article 1 are keyed 1.
  EXPECT_EQ(messages.count(1), 2u);  // a's first and b's only article

  // Without the failing rename the next pass resumes after the recorded 1 and delivers 2 to 6.
  EXPECT_EQ(run_pass(settings_for(server, {"a", "b"})), "");
  EXPECT_EQ(state("a"), "6\n");
  messages = delivered();
  for (int n = 2; n <= 6; ++n) EXPECT_EQ(messages.count(n), 1u) << n;
}

// The hand-off fails while the gateway waits for the reply to ARTICLE 3, whose body is
// shaped like the replies of a GROUP and an ARTICLE. Whoever posted it must not get to
// answer the commands of the next group.
TEST_F(FetchTest, ArticleBodyIsNeverTakenForRepliesAfterAFailedHandOver) {
  // The body imitates a GROUP reply for b and an ARTICLE reply at INT_MAX, so a reader that lost
  // its place would deliver the forged article as b's.
  const std::string forged = "211 1 2147483647 2147483647 b\n220 2147483647 <forged@x>\nForged: yes\n\nforged text\n";
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  options.groups["a"].articles[3] = article_text("a", 3, forged);
  options.groups["b"] = group_with("b", 1, 2);
  // Article 3's reply is held for 300 ms before its first byte, so the failure happens while that
  // reply is awaited.
  options.pause = {"a", 3, 0, 300};
  FakeNntpServer server(options);
  DeliveryIo io = DeliveryIo::system();
  // Static so the capture-free lambda can reach it; exchange makes only the first matching rename
  // fail. Both a's and b's article 1 match the path, and a's comes first.
  static std::atomic<bool> failed;
  failed = false;
  io.rename = [](const char* from, const char* to) {
    if (std::strstr(from, "/newsmessage-1-") != nullptr && !failed.exchange(true)) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
  const std::string out = run_pass(settings_for(server, {"a", "b"}), io);
  EXPECT_EQ(out.rfind("* ERROR: Unable to rename message file ", 0), 0u) << out;
  const Commands commands = commands_of(server);
  // The last four commands are b's real session, and only b's two genuine articles are delivered.
  EXPECT_EQ(Commands(commands.end() - 4, commands.end()), (Commands{"GROUP b", "ARTICLE 1", "ARTICLE 2", "QUIT"}));
  const auto messages = delivered();
  ASSERT_EQ(messages.size(), 2u);
  for (int n = 1; n <= 2; ++n) EXPECT_EQ(messages.find(n)->second, envelope("b") + article_text("b", n));
  // a's first hand-off failed, so its state records 0.
  EXPECT_EQ(state("a"), "0\n");
  EXPECT_EQ(state("b"), "2\n");
}

// A poster who gets a bare CR into a body has the server send "\r.\r\n" in the
// middle of the article. On a CR LF session that is no terminator: what follows, shaped
// like replies, stays body text of the same article, and the next group is the real one.
TEST_F(FetchTest, BareCrInABodyCannotEndTheArticle) {
  // The bare CR before ".\n" puts "\r.\r\n" inside the body; the lines after it imitate a refusal,
  // a GROUP reply and an ARTICLE reply.
  const std::string forged = "before\r.\n423 x\n211 1 2147483647 2147483647 b\n"
                             "220 2147483647 <forged@x>\nForged: yes\n\nforged text\n";
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 1, forged);
  options.groups["b"] = group_with("b", 1, 2);
  FakeNntpServer server(options);
  run_pass(settings_for(server, {"a", "b"}));
  const auto messages = delivered();
  // a's article 1 plus b's articles 1 and 2.
  ASSERT_EQ(messages.size(), 3u);
  int from_a = 0;
  const auto first = messages.equal_range(1);
  // Of the two messages keyed 1, the one from group a must still contain the forged lines as body
  // text.
  for (auto it = first.first; it != first.second; ++it) {
    if (it->second.find("Newsgroups: a\n") == std::string::npos) continue;
    ++from_a;
    EXPECT_NE(it->second.find("\nforged text\n"), std::string::npos) << it->second;
  }
  EXPECT_EQ(from_a, 1);
  EXPECT_EQ(messages.find(2)->second, envelope("b") + article_text("b", 2));
  EXPECT_EQ(state("a"), "1\n");
  EXPECT_EQ(state("b"), "2\n");
}

// The hand-off fails while the reply at hand is a refusal, and the rest of the group is
// refused too (a server that reports a large group it mostly no longer holds). The group
// still ends at once: the next group is fetched in the same pass, without asking for the
// whole range first.
TEST_F(FetchTest, FailedHandOverEndsTheGroupAlsoWhenTheReplyAtHandIsARefusal) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  // Article 4 gets a raw refusal, and the group claims numbers up to 5000 while only 1 to 3 exist,
  // so every later request is refused too.
  options.groups["a"].raw_replies[4] = "423 No such article number\r\n";
  options.groups["a"].group_reply = "211 4 1 5000 a";
  options.pause = {"a", 4, 0, 300};
  options.groups["b"] = group_with("b", 1, 1);
  FakeNntpServer server(options);
  DeliveryIo io = DeliveryIo::system();
  io.rename = [](const char* from, const char* to) {
    if (std::strstr(from, "/newsmessage-2-") != nullptr) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
  const std::string out = run_pass(settings_for(server, {"a", "b"}), io);
  EXPECT_EQ(out.rfind("* ERROR: Unable to rename message file ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const Commands commands = commands_of(server);
  const auto requests = std::count_if(commands.begin(), commands.end(),
                                      [](const std::string& c) { return c.rfind("ARTICLE ", 0) == 0; });
  // Bounded by the requests made up to article 4 plus at most one window ahead, rather than the
  // 5000 the group reports.
  EXPECT_LE(requests, 4 + nntp::kArticleWindow + 1) << "requests after the failure: " << requests;
  EXPECT_EQ(Commands(commands.end() - 3, commands.end()), (Commands{"GROUP b", "ARTICLE 1", "QUIT"}));
  EXPECT_EQ(state("a"), "1\n");
  EXPECT_EQ(state("b"), "1\n");
}

// After a failed delivery the replies requested ahead are read and dropped; a server that
// keeps streaming one of them (here a long article in small pieces) must not hold a
// stopped pass: the stop is honoured after each piece, as while an article is delivered.
// Should the pass not notice, the end of the program ends its wait, with a message.
TEST_F(FetchTest, StopIsHonouredWhileRepliesRequestedAheadAreDropped) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  std::string body;
  while (body.size() < 2 * 1000 * 1000) body += "a line of an article that is long enough to take a while\n";
  options.groups["a"].articles[3] = article_text("a", 3, body);
  options.groups["b"] = group_with("b", 1, 1);
  for (std::size_t offset = 2000; offset < 2 * 1000 * 1000; offset += 2000) options.split.offsets.push_back(offset);
  options.split.pause_ms = 2;
  FakeNntpServer server(options);
  static std::atomic<bool> failed;
  failed = false;
  DeliveryIo io = DeliveryIo::system();
  io.open = [](const char* path, int flags, int mode) {
    if (std::strstr(path, "newsmessage-2-") != nullptr) {
      failed = true;
      errno = ENOSPC;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  std::atomic<bool> done{false};
  // Waits for the failed open, then 50 ms, sets stopFetching, and allows the pass about one
  // second, well under the streaming time, before setting stopProgram.
  std::thread stopper([&done] {
    while (!done && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopFetching = true;
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopProgram = true;
  });
  const std::string out = run_pass(settings_for(server, {"a", "b"}), io);
  done = true;
  stopper.join();
  EXPECT_EQ(out.rfind("* ERROR: Unable to create message file ", 0), 0u) << out;
  // No reset message means the pass ended on stopFetching, not on stopProgram.
  EXPECT_EQ(out.find("connection with server reset"), std::string::npos) << out;
  const Commands commands = commands_of(server);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "GROUP b"), 0) << testing::PrintToString(commands);
  EXPECT_EQ(state("a"), "1\n");
}

// The group's state cannot be replaced, pass after pass (here: its rename always fails),
// though its temporary file can be written. The article handed over just before must be
// taken back, or every poll would deliver it once more.
TEST_F(FetchTest, StateThatCannotBeReplacedDeliversNothingAgainAndAgain) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 1, 3);
  FakeNntpServer server(options);
  DeliveryIo io = DeliveryIo::system();
  // Only the rename that replaces g's state file fails; message files are still renamed normally.
  io.rename = [](const char* from, const char* to) {
    if (std::strstr(from, "g.dat.tmp") != nullptr) {
      errno = EPERM;
      return -1;
    }
    return ::rename(from, to);
  };
  for (int pass = 0; pass < 3; ++pass) {
    const std::string out = run_pass(settings_for(server, {"g"}), io);
    EXPECT_EQ(out.rfind("* ERROR: Unable to write group data file ", 0), 0u) << out;
  }
  // After three failing passes the state still records 0, and no message is left in Submitted.
  EXPECT_EQ(state("g"), "0\n");
  EXPECT_EQ(delivered().size(), 0u) << "an article the state does not name is not left for the mail server";
  EXPECT_EQ(leftover_tmp_files(), 0);

  // Once the state can be written, all three articles arrive exactly once.
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  const auto messages = delivered();
  EXPECT_EQ(messages.size(), 3u);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(messages.count(n), 1u) << n;
  EXPECT_EQ(state("g"), "3\n");
}

TEST_F(FetchTest, ArticleWithALineOverTheCapIsSkippedAndTheGroupGoesOn) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 3);
  // A 20,000,000-byte line is above the 16 MiB cap of 16,777,216 bytes.
  options.groups["a"].articles[2] = article_text("a", 2, "before\n" + std::string(20 * 1000 * 1000, 'x') + "\nafter\n");
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"a"})), "* ERROR: Article 2 in a has a line longer than 16 MiB, not delivered\n");
  const auto messages = delivered();
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.count(2), 0u);
  EXPECT_EQ(leftover_tmp_files(), 0);
  // The oversized article is skipped but not a reason to stop: article 3 is delivered and
  // recorded.
  EXPECT_EQ(state("a"), "3\n") << "one broken article does not block its group";
}

TEST_F(FetchTest, StatusLineOverTheCapEndsThePass) {
  FakeNntpOptions options;
  options.groups["a"] = group_with("a", 1, 1);
  // 17 MiB of digits after "211 " exceeds the cap inside a status line.
  options.groups["a"].group_reply = "211 " + std::string(17 * 1024 * 1024, '1');
  options.groups["b"] = group_with("b", 1, 1);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"a", "b"})), "* ERROR: Server sent a line longer than 16 MiB, aborting\n");
  // Ends at once: no ARTICLE, no GROUP b and no QUIT.
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP a"}));
}

// A server that reports a huge group and refuses every article: QUIT must still end the
// pass after the article at hand, not after 2^31 refusals.
TEST_F(FetchTest, StopEndsAPassOfRefusals) {
  FakeNntpOptions options;
  // Claims numbers 1 to INT_MAX while holding no article, so each request is refused.
  options.groups["g"].group_reply = "211 5 1 2147483647 g";
  FakeNntpServer server(options);
  std::atomic<bool> done{false};
  // Sets stopFetching once 200 commands arrive, then allows up to ten seconds before setting
  // stopProgram.
  std::thread stopper([&server, &done] {
    while (!done && server.commands().size() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopFetching = true;
    // Should the pass not notice, this ends its wait for the server, with a message.
    for (int i = 0; i < 10000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopProgram = true;
  });
  const std::string out = run_pass(settings_for(server, {"g"}));
  done = true;
  stopper.join();
  // Empty output shows the stop ended the pass after the refusal at hand.
  EXPECT_EQ(out, "") << "ended by the stop request, not by the end of the program";
}

TEST_F(FetchTest, EmptyGroupAsRfc3977ReportsItIsQuiet) {
  FakeNntpOptions options;
  // Count 0 with low above high, in both replies, means an empty group: no ARTICLE is sent and
  // nothing is reported.
  options.groups["g"].group_reply = "211 0 1 0 g";
  options.groups["h"].group_reply = "211 0 3001 3000 h";
  options.groups["next"] = group_with("next", 1, 1);
  FakeNntpServer server(options);
  EXPECT_EQ(run_pass(settings_for(server, {"g", "h", "next"})), "");
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP g", "GROUP h", "GROUP next", "ARTICLE 1", "QUIT"}));
}

TEST_F(FetchTest, ExpiredNumbersAreNotRequested) {
  FakeNntpOptions options;
  options.groups["g"] = group_with("g", 100, 101);
  FakeNntpServer server(options);
  ASSERT_EQ(::mkdir((base_ / "prog/groups").c_str(), 0755), 0);
  // Recorded state 5 lies below the server's low mark of 100.
  testing_support::write_file(base_ / "prog/groups/g.dat", "5\n");
  EXPECT_EQ(run_pass(settings_for(server, {"g"})), "");
  // Requests start at the low mark 100, not at 6, so expired numbers are never asked for.
  EXPECT_EQ(commands_of(server), (Commands{"MODE READER", "GROUP g", "ARTICLE 100", "ARTICLE 101", "QUIT"}));
  EXPECT_EQ(state("g"), "101\n");
}

}  // namespace
}  // namespace gateway
