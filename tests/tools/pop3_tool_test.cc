// tarnwick-admin pop3 end to end: the built tool against a private Dovecot, and
// against a scripted peer for what Dovecot will not do.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/dovecot.h"
#include "helpers/temp_dir.h"
#include "tests/pop3/script_server.h"
#include "tests/tools/admin_runner.h"

namespace {

using testing_support::AdminRun;
using testing_support::DovecotServer;
using testing_support::run_admin;
using testing_support::TempDir;

// The password set for alice when the suite's server is created.
const std::vector<std::string> kAlicePassword = {"TARNWICK_PASSWORD=secret"};

// Sorted entry names of a directory, without "." and "..". A directory that cannot be opened gives
// an empty list.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One Dovecot server serves the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, so mailboxes keep what earlier tests left. That is why tests on alice compare
// against the server's own message count instead of assuming one.
class Pop3Tool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DovecotServer({{"alice", "secret"}, {"bob", "hunter2"}, {"carol", "pw"}, {"dave", "pw"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { DOVECOT_START_OR_SKIP(*server_); }

  // `sub`, then the connection options for `user`, then `rest`.
  static std::vector<std::string> args(const std::string& sub, const std::string& user,
                                       const std::vector<std::string>& rest = {}) {
    // The port always comes from the shared server, and the user is placed right after it.
    std::vector<std::string> all = {"pop3", sub, "--port", std::to_string(server_->port()), "--user", user};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
  // Returns only standard output, the message count followed by a newline.
  static std::string stat(const std::string& user, const std::string& password) {
    return run_admin(args("stat", user), "", {"TARNWICK_PASSWORD=" + password}).out;
  }

  static DovecotServer* server_;
};

DovecotServer* Pop3Tool::server_ = nullptr;

TEST_F(Pop3Tool, CheckAndStatWithEitherLoginAndPasswordSource) {
  ASSERT_TRUE(server_->add_message("alice", "Subject: a\n\nA\n"));
  ASSERT_TRUE(server_->add_message("alice", "Subject: b\n\nB\n"));
  TempDir dir;
  dir.write("password", "secret\nnot part of it\n");

  // The log size before the run is passed to wait_for_log as the point to search from, so only
  // this run's login can match.
  std::size_t logBefore = server_->log().size();
  AdminRun run = run_admin(args("check", "alice"), "", kAlicePassword);
  EXPECT_EQ(run.status, 0) << run.err;
  // The default login is APOP.
  EXPECT_EQ(run.out, "login ok (APOP)\n");
  EXPECT_TRUE(server_->wait_for_log("user=<alice>, method=APOP", logBefore));

  logBefore = server_->log().size();
  // No environment password is given, so the first line of the file is used. --plain switches to
  // USER/PASS, which Dovecot logs as method PLAIN.
  run = run_admin(args("check", "alice", {"--plain", "--password-file", dir / "password"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "login ok (USER/PASS)\n");
  EXPECT_TRUE(server_->wait_for_log("user=<alice>, method=PLAIN", logBefore));

  // --require-apop succeeds here because Dovecot's greeting offers APOP.
  run = run_admin(args("stat", "alice", {"--require-apop", "--timeout", "5"}), "", kAlicePassword);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(server_->messages("alice").size()) + "\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Pop3Tool, FailuresMapToTheirExitCodes) {
  ASSERT_TRUE(server_->add_message("bob", "Subject: only\n\nx\n"));
  TempDir dir;
  // The status codes covered are 5 for a refused login, 1 for a missing message or missing
  // password file, and 6 for a file that cannot be written locally. A null message means only the
  // status and the one-line rule are checked.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* message;  // the diagnostic line
  } cases[] = {
      {"wrong password", args("check", "bob"), {"TARNWICK_PASSWORD=hunter3"}, 5,
       "tarnwick-admin: pop3 check: login refused: -ERR [AUTH] Authentication failed.\n"},
      {"wrong password plain", args("stat", "bob", {"--plain"}), {"TARNWICK_PASSWORD=hunter3"}, 5,
       "tarnwick-admin: pop3 stat: login refused: -ERR [AUTH] Authentication failed.\n"},
      {"no such message", args("retr", "bob", {"2"}), {"TARNWICK_PASSWORD=hunter2"}, 1, nullptr},
      {"dele beyond the mailbox", args("dele", "bob", {"1", "5"}), {"TARNWICK_PASSWORD=hunter2"}, 1,
       "tarnwick-admin: pop3 dele: no message 5 (the mailbox holds 1); nothing deleted\n"},
      {"output directory missing", args("retr", "bob", {"1", "--out", dir / "none/1.eml"}),
       {"TARNWICK_PASSWORD=hunter2"}, 6, nullptr},
      {"fetch into a missing directory", args("fetch", "bob", {"--dir", dir / "none"}),
       {"TARNWICK_PASSWORD=hunter2"}, 6, nullptr},
      {"password file missing", args("stat", "bob", {"--password-file", dir / "none"}), {}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AdminRun run = run_admin(c.args, "", c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.message != nullptr) {
      EXPECT_EQ(run.err, c.message);
    }
    // One line, and never a password.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.err.find("hunter"), std::string::npos) << run.err;
  }
  // bob still has his one message, so the refused dele removed nothing.
  EXPECT_EQ(stat("bob", "hunter2"), "1\n");
}

TEST_F(Pop3Tool, UsageErrorsSendNothing) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"password option", args("stat", "alice", {"--password", "secret"}), {}},
      {"password option joined", args("stat", "alice", {"--password=secret"}), {}},
      {"no user", {"pop3", "stat", "--port", std::to_string(server_->port())}, kAlicePassword},
      {"no password", args("stat", "alice"), {"TARNWICK_PASSWORD_UNSET=1"}},
      {"retr without number", args("retr", "alice"), kAlicePassword},
      {"retr two numbers", args("retr", "alice", {"1", "2"}), kAlicePassword},
      {"zero", args("dele", "alice", {"0"}), kAlicePassword},
      {"sign", args("dele", "alice", {"+1"}), kAlicePassword},
      {"not a number", args("retr", "alice", {"one"}), kAlicePassword},
      {"fetch without dir", args("fetch", "alice"), kAlicePassword},
      {"out with stat", args("stat", "alice", {"--out", "x"}), kAlicePassword},
      {"host name", args("stat", "alice", {"--host", "localhost"}), kAlicePassword},
      {"port out of range", args("stat", "alice", {"--port", "70000"}), kAlicePassword},
      {"timeout zero", args("stat", "alice", {"--timeout", "0"}), kAlicePassword},
      {"plain and require apop", args("stat", "alice", {"--plain", "--require-apop"}), kAlicePassword},
      {"unknown command", args("list", "alice"), kAlicePassword},
      {"line break in password", args("stat", "alice"), {"TARNWICK_PASSWORD=secret\rDELE 1"}},
      {"line break in user", args("stat", "alice\r\nDELE 1"), kAlicePassword},
  };
  // Dovecot logs every connection, even one without a login, but some time after
  // the fact: a login of a user of its own marks each end of the stretch of log
  // that belongs to these cases.
  std::size_t from = server_->log().size();
  // The carol login marks where this test's stretch of log begins.
  ASSERT_EQ(run_admin(args("check", "carol"), "", {"TARNWICK_PASSWORD=pw"}).status, 0);
  ASSERT_TRUE(server_->wait_for_log("Login: user=<carol>", from));
  // from is moved onto carol's own login line, within the session's pop3-login line.
  from = server_->log().find("Login: user=<carol>", from);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    const AdminRun run = [&] {
      // The lambda runs each case, treating the no-password case specially.
      if (std::string(c.name) != "no password") return run_admin(c.args, "", env);
      // The variable must be absent, not empty.
      const char* saved = std::getenv("TARNWICK_PASSWORD");
      std::string keep = saved ? saved : "";
      ::unsetenv("TARNWICK_PASSWORD");
      AdminRun r = run_admin(c.args, "", env);
      if (saved) ::setenv("TARNWICK_PASSWORD", keep.c_str(), 1);
      return r;
    }();
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
  // Not one of them reached the server.
  ASSERT_EQ(run_admin(args("check", "bob"), "", {"TARNWICK_PASSWORD=hunter2"}).status, 0);
  ASSERT_TRUE(server_->wait_for_log("Login: user=<bob>", from));
  const std::string log = server_->log();
  // end is the newline just before the line holding bob's login, so the stretch stops short of
  // that session.
  const std::size_t end = log.rfind('\n', log.find("Login: user=<bob>", from));
  const std::string stretch = log.substr(from, end - from);
  // The carol session's own lines come first; its pop3-login line is the marker.
  EXPECT_EQ(stretch.find("pop3-login:", stretch.find('\n')), std::string::npos) << stretch;
}

TEST_F(Pop3Tool, RetrieveToStandardOutputAndToAFile) {
  // The message has lines made only of dots or starting with a dot, bytes that are not text, and a
  // 100000-byte line. The dots must survive the protocol's dot-stuffing unchanged.
  const std::string message = "Subject: dots\n\n.\n..\n.x\n\xff\xfe\n" + std::string(100000, 'm') + "\n";
  ASSERT_TRUE(server_->add_message("carol", message));
  TempDir dir;
  const std::vector<std::string> env = {"TARNWICK_PASSWORD=pw"};
  AdminRun run = run_admin(args("retr", "carol", {"1"}), "", env);
  ASSERT_EQ(run.status, 0) << run.err;
  // EXPECT_TRUE keeps a failure from printing the whole 100 KB message.
  EXPECT_TRUE(run.out == message);
  run = run_admin(args("retr", "carol", {"--out", dir / "m.eml", "1"}), "", env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(dir.read("m.eml") == message);
  // A refused retrieval leaves no file behind, not even a temporary one.
  run = run_admin(args("retr", "carol", {"--out", dir / "n.eml", "7"}), "", env);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"m.eml"});
  // Retrieval deletes nothing.
  EXPECT_EQ(stat("carol", "pw"), "1\n");
}

TEST_F(Pop3Tool, FetchStoresEveryMessageThenDeletes) {
  // The second message starts with a dot, and the third is a single 300000-byte line.
  const std::vector<std::string> messages = {"Subject: 1\n\none\n", "Subject: 2\n\n.two\n",
                                             "Subject: 3\n\n" + std::string(300000, 'z') + "\n"};
  for (const std::string& m : messages) ASSERT_TRUE(server_->add_message("dave", m));
  TempDir dir;
  const std::vector<std::string> env = {"TARNWICK_PASSWORD=pw"};

  // A name already taken stops the fetch before anything is fetched or deleted.
  dir.write("2.eml", "mine");
  AdminRun run = run_admin(args("fetch", "dave", {"--dir", dir.path(), "--delete"}), "", env);
  EXPECT_EQ(run.status, 6) << run.err;
  EXPECT_EQ(dir.read("2.eml"), "mine");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"2.eml"});
  EXPECT_EQ(server_->messages("dave").size(), messages.size());
  ::unlink((dir / "2.eml").c_str());

  // Without --delete the mailbox stays as it is.
  TempDir copy;
  run = run_admin(args("fetch", "dave", {"--dir", copy.path()}), "", env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(stat("dave", "pw"), "3\n");

  run = run_admin(args("fetch", "dave", {"--dir", dir.path(), "--delete"}), "", env);
  ASSERT_EQ(run.status, 0) << run.err;
  // Standard output lists each stored path, and each file is named after its message number.
  EXPECT_EQ(run.out, dir / "1.eml" + "\n" + dir / "2.eml" + "\n" + dir / "3.eml" + "\n");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"1.eml", "2.eml", "3.eml"}));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(dir.read(std::to_string(i + 1) + ".eml") == messages[i]) << i;
    EXPECT_TRUE(copy.read(std::to_string(i + 1) + ".eml") == messages[i]) << i;
  }
  // With --delete the mailbox ends empty, on the server's side and as stat reports it.
  EXPECT_TRUE(server_->messages("dave").empty());
  EXPECT_EQ(stat("dave", "pw"), "0\n");
}

TEST_F(Pop3Tool, DeleteChecksEveryNumberFirst) {
  for (const char* m : {"Subject: 1\n\n1\n", "Subject: 2\n\n2\n", "Subject: 3\n\n3\n"}) {
    ASSERT_TRUE(server_->add_message("alice", m));
  }
  const std::size_t count = server_->messages("alice").size();
  // One number beyond the mailbox fails the whole command with status 1 and nothing deleted. Two
  // valid numbers then delete exactly two messages.
  AdminRun run = run_admin(args("dele", "alice", {"1", std::to_string(count + 1)}), "", kAlicePassword);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(server_->messages("alice").size(), count);
  run = run_admin(args("dele", "alice", {"1", std::to_string(count)}), "", kAlicePassword);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(server_->messages("alice").size(), count - 2);
}

// What Dovecot will not do: a greeting without an APOP timestamp, a server that
// never answers.
TEST(Pop3ToolScripted, RequireApopAndTimeout) {
  {
    // The greeting has no APOP timestamp. --require-apop refuses with exit 5 and sends nothing but
    // QUIT.
    pop3_testing::ScriptServer server({"+OK no timestamp here\r\n"}, {{"QUIT", {"+OK\r\n"}}});
    const AdminRun run = run_admin({"pop3", "check", "--port", std::to_string(server.port()), "--user", "alice",
                                    "--require-apop"},
                                   "", kAlicePassword);
    EXPECT_EQ(run.status, 5) << run.err;
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(server.received(), "QUIT\r\n");
  }
  {
    // With no greeting the server never speaks. --timeout 1 must end the run with exit 4 and the
    // fixed message, well within 10 seconds.
    pop3_testing::ScriptServer server({}, {});
    const auto start = std::chrono::steady_clock::now();
    const AdminRun run = run_admin(
        {"pop3", "stat", "--port", std::to_string(server.port()), "--user", "alice", "--timeout", "1"}, "",
        kAlicePassword);
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ(run.err, "tarnwick-admin: pop3 stat: connection failed or timed out\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  {
    // Nobody listens there any more.
    int port;
    {
      // The server is gone once the block ends. Connecting to its old port gives exit 3.
      pop3_testing::ScriptServer gone({}, {});
      port = gone.port();
    }
    const AdminRun run =
        run_admin({"pop3", "stat", "--port", std::to_string(port), "--user", "alice"}, "", kAlicePassword);
    EXPECT_EQ(run.status, 3) << run.err;
  }
}

// Prepends the USER and PASS steps. The scripted greetings carry no APOP timestamp, and these
// scripts expect the tool to log in with USER and PASS.
std::vector<pop3_testing::ScriptStep> scripted_login(std::vector<pop3_testing::ScriptStep> steps) {
  std::vector<pop3_testing::ScriptStep> all = {{"USER alice", {"+OK\r\n"}}, {"PASS secret", {"+OK\r\n"}}};
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// Connection options for a ScriptServer, in the same order the Pop3Tool::args helper uses.
std::vector<std::string> scripted_args(const pop3_testing::ScriptServer& server, const std::string& sub,
                                       const std::vector<std::string>& rest) {
  std::vector<std::string> all = {"pop3", sub, "--port", std::to_string(server.port()), "--user", "alice"};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// With standard output closed the connection would be given descriptor 1: the
// message would then go to the server as commands, and QUIT would commit them.
TEST(Pop3ToolScripted, ClosedStandardOutputIsNeverTheConnection) {
  // The body of RETR 1 contains a DELE 2 line. The server must receive only the four commands
  // listed below, and the run exits 6.
  pop3_testing::ScriptServer server({"+OK ready\r\n"},
                                    scripted_login({{"RETR 1", {"+OK\r\nDELE 2\r\n.\r\n"}}, {"QUIT", {"+OK\r\n"}}}));
  const AdminRun run = run_admin(scripted_args(server, "retr", {"1"}), "", kAlicePassword, true);
  EXPECT_EQ(run.status, 6) << run.err;
  ASSERT_TRUE(server.wait_finished());
  EXPECT_EQ(server.received(), "USER alice\r\nPASS secret\r\nRETR 1\r\nQUIT\r\n");
}

// Stored messages are private mail: their files get what the user's umask allows.
TEST(Pop3ToolScripted, StoredFilesFollowTheUmask) {
  // Mask 077 should give mode 0600 and mask 022 should give 0644, from 0666 with the mask bits
  // removed.
  for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    // retr stores with --out after a direct RETR. fetch stores into --dir and starts with STAT, so
    // the two scripts differ in their first two steps.
    for (const std::string sub : {"retr", "fetch"}) {
      pop3_testing::ScriptServer server(
          {"+OK ready\r\n"},
          scripted_login({{sub == "retr" ? "RETR 1" : "STAT", {sub == "retr" ? "+OK\r\nbody\r\n.\r\n" : "+OK 1 6\r\n"}},
                          {sub == "retr" ? "QUIT" : "RETR 1", {sub == "retr" ? "+OK\r\n" : "+OK\r\nbody\r\n.\r\n"}},
                          {"QUIT", {"+OK\r\n"}}}));
      const std::vector<std::string> rest =
          sub == "retr" ? std::vector<std::string>{"--out", dir / "m.eml", "1"} : std::vector<std::string>{"--dir", dir.path()};
      // The child inherits the umask, so it is set only around the run and restored afterwards.
      const mode_t saved = ::umask(mask);
      const AdminRun run = run_admin(scripted_args(server, sub, rest), "", kAlicePassword);
      ::umask(saved);
      ASSERT_EQ(run.status, 0) << run.err;
      struct stat info;
      ASSERT_EQ(::stat((dir / (sub == "retr" ? "m.eml" : "1.eml")).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << sub;
    }
  }
}

// A number given twice is one message to delete: the second DELE would be refused,
// ending the session with QUIT, which commits the first, and report a failure.
TEST(Pop3ToolScripted, DeleteTakesEachNumberOnce) {
  // The script expects DELE 2 and then DELE 1, in argument order, with the repeated 2 dropped.
  pop3_testing::ScriptServer server(
      {"+OK ready\r\n"},
      scripted_login({{"STAT", {"+OK 3 30\r\n"}}, {"DELE 2", {"+OK\r\n"}}, {"DELE 1", {"+OK\r\n"}}, {"QUIT", {"+OK\r\n"}}}));
  const AdminRun run = run_admin(scripted_args(server, "dele", {"2", "1", "2"}), "", kAlicePassword);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(server.wait_finished());
  EXPECT_EQ(server.mismatch(), "");
}

// A count no mailbox holds: the names are checked against the directory once, not
// one by one up to the count, and the first refused RETR ends the fetch.
TEST(Pop3ToolScripted, FetchSurvivesAnAbsurdCount) {
  // STAT claims four billion messages. Only 7.eml matches a message name; 07.eml does not.
  pop3_testing::ScriptServer server({"+OK ready\r\n"},
                                    scripted_login({{"STAT", {"+OK 4000000000 0\r\n"}},
                                                    {"RETR 1", {"+OK\r\none\r\n.\r\n"}},
                                                    {"RETR 2", {"-ERR no such message\r\n"}},
                                                    {"QUIT", {"+OK\r\n"}}}));
  TempDir dir;
  dir.write("7.eml", "mine");
  dir.write("07.eml", "also mine");
  const auto start = std::chrono::steady_clock::now();
  const AdminRun run = run_admin(scripted_args(server, "fetch", {"--dir", dir.path()}), "", kAlicePassword);
  // The time bound fails the test if names are checked one by one up to the count.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(run.status, 6) << run.err;
  // The run stops with status 6 after STAT, and no RETR is sent.
  EXPECT_EQ(run.err, "tarnwick-admin: pop3 fetch: " + dir / "7.eml" + " exists; nothing fetched\n");
  ASSERT_TRUE(server.wait_finished());
  EXPECT_EQ(server.received(), "USER alice\r\nPASS secret\r\nSTAT\r\n");

  ::unlink((dir / "7.eml").c_str());
  pop3_testing::ScriptServer second({"+OK ready\r\n"},
                                    scripted_login({{"STAT", {"+OK 4000000000 0\r\n"}},
                                                    {"RETR 1", {"+OK\r\none\r\n.\r\n"}},
                                                    {"RETR 2", {"-ERR no such message\r\n"}},
                                                    {"QUIT", {"+OK\r\n"}}}));
  const AdminRun again = run_admin(scripted_args(second, "fetch", {"--dir", dir.path()}), "", kAlicePassword);
  // Now RETR 1 is stored, and the refused RETR 2 ends the fetch with status 1.
  EXPECT_EQ(again.status, 1) << again.err;
  // The CRLF line end from the server is stored as a plain newline.
  EXPECT_EQ(dir.read("1.eml"), "one\n");
  EXPECT_EQ(dir.read("07.eml"), "also mine");
}

}  // namespace
