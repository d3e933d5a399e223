// tarnwick-admin cli end to end: the built tool against the CLI stand-in (a small
// stateful server program) and, for exact bytes and faults, the scripted substitute.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/fake_cli_server.h"
#include "helpers/process.h"
#include "helpers/temp_dir.h"
#include "tools/admin_runner.h"

namespace {

using testing_support::AdminRun;
using testing_support::CliStep;
using testing_support::FakeCliOptions;
using testing_support::FakeCliServer;
using testing_support::run_admin;
using testing_support::TempDir;

// run_admin appends this entry to the inherited environment, giving the tool its password without
// putting it on the command line.
const std::vector<std::string> kPassword = {"TARNWICK_PASSWORD=secret"};

// The stand-in, started in a scratch directory and killed by pid at the end.
class StandIn {
 public:
  // Polls up to 200 times, 20 ms apart, for standin.port. A read without a trailing newline may be
  // a partial write, so it is cleared and read again. port_ stays empty if the program never
  // reports a port, and each test asserts against that.
  StandIn() : process_(TARNWICK_CLI_STANDIN, TARNWICK_CLI_STANDIN, dir_.path()) {
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      port_ = dir_.read("standin.port");
      if (!port_.empty() && port_.back() == '\n') {
        port_.pop_back();
      } else {
        port_.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  const std::string& port() const { return port_; }

 private:
  // Declared before process_, so the directory exists when the child starts in it, and it outlives
  // the child object on destruction.
  TempDir dir_;
  testing_support::ChildProcess process_;
  std::string port_;
};

// Common prefix for cli call against the local port as user admin. rest carries the options and
// then the command words.
std::vector<std::string> call(const std::string& port, std::vector<std::string> rest) {
  std::vector<std::string> args = {"cli", "call", "--port", port, "--user", "admin"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// The diagnostic is exactly one line.
void expect_one_line(const AdminRun& run, const std::string& text) {
  // Exact equality fails on a second line, a missing newline or any extra text.
  EXPECT_EQ(run.err, "tarnwick-admin: " + text + "\n");
}

// Every line of cli list is word, tab, result kind, tab, syntax, and the syntax begins with the
// word itself.
TEST(CliTool, ListIsTheCommandTable) {
  const AdminRun run = run_admin({"cli", "list"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> words;
  std::size_t lines = 0;
  std::size_t start = 0;
  // The loop relies on each line ending in '\n': end marks that newline and start moves past it.
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    const std::string line = run.out.substr(start, end - start);
    start = end + 1;
    ++lines;
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    const std::string word = line.substr(0, tab1);
    const std::string result = line.substr(tab1 + 1, tab2 - tab1 - 1);
    EXPECT_TRUE(result == "none" || result == "data" || result == "text" || result == "flag") << line;
    EXPECT_EQ(line.compare(tab2 + 1, word.size(), word), 0) << line;
    words.insert(word);
  }
  // 212 distinct words over 219 lines means seven lines repeat a word already listed.
  EXPECT_EQ(words.size(), 212u);
  EXPECT_EQ(lines, 219u);
  // The lowercase spelling is its own entry, and its syntax shows an optional domain in brackets.
  EXPECT_NE(run.out.find("getDomainSettings\tdata\tgetDomainSettings[ <domain>]\n"), std::string::npos);
  EXPECT_NE(run.out.find("VerifyAccountPassword\tflag\tVerifyAccountPassword <account> PASSWORD <password:q>\n"),
            std::string::npos);
  EXPECT_EQ(run_admin({"cli", "--help"}).status, 0);
}

TEST(CliTool, CallsAgainstTheStandIn) {
  StandIn server;
  ASSERT_FALSE(server.port().empty());
  const std::string port = server.port();

  AdminRun run = run_admin(call(port, {"GetDomainSettings", "example.com"}), "", kPassword);
  ASSERT_EQ(run.status, 0) << run.err;
  // The default output is JSON. Comparing parsed values ignores key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json({{"DomainAccessModes", "All"}, {"MaxAccounts", "100"}}));

  // --format cgp prints the result in the data format instead of JSON.
  run = run_admin(call(port, {"--format", "cgp", "GetAccountSettings", "bob"}), "", kPassword);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("RealName = \"Bob Smith\";"), std::string::npos) << run.out;

  // A text result prints as a bare line.
  run = run_admin(call(port, {"MainDomainName"}), "", kPassword);
  EXPECT_EQ(run.out, "example.com\n");
  // A different login method returns the same list.
  run = run_admin(call(port, {"--plain", "ListDomains"}), "", kPassword);
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json({"example.com", "test.org"}));

  // A refusal: exit 1 and the server's own words, once.
  run = run_admin(call(port, {"GetDomainSettings", "nowhere.net"}), "", kPassword);
  // Exit 1 is a refusal by the server after a successful login.
  EXPECT_EQ(run.status, 1);
  expect_one_line(run, "cli call: server refused: Unknown domain name");
  EXPECT_EQ(run.out, "");

  // State carries across connections; secrets come from the environment or a file.
  TempDir scratch;
  scratch.write("pw", "n3w pass\n");
  std::vector<std::string> env = kPassword;
  env.push_back("NEWPW=n3w pass");
  run = run_admin(call(port, {"CreateAccount", "dave", "", "false", "{}"}), "", env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  run = run_admin(call(port, {"SetAccountPassword", "dave", "@env:NEWPW"}), "", env);
  EXPECT_EQ(run.status, 0) << run.err;
  // The file holds the password plus a newline, yet it verifies, so the trailing newline is not
  // part of the secret.
  run = run_admin(call(port, {"VerifyAccountPassword", "dave", "@file:" + (scratch / "pw")}), "", env);
  EXPECT_EQ(run.out, "true\n");
  run = run_admin(call(port, {"VerifyAccountPassword", "dave", "other"}), "", env);
  EXPECT_EQ(run.out, "false\n");
  EXPECT_EQ(run.status, 0);
  run = run_admin(call(port, {"SetAccountPassword", "nobody", "@env:NEWPW"}), "", env);
  EXPECT_EQ(run.status, 1);
  // The failure text must not contain the value substituted from the environment.
  EXPECT_EQ(run.err.find("n3w"), std::string::npos) << run.err;

  // Login refused.
  run = run_admin(call(port, {"ListDomains"}), "", {"TARNWICK_PASSWORD=wrong"});
  // Exit 5 is a refused login, and the wrong password must not appear in the message.
  EXPECT_EQ(run.status, 5);
  expect_one_line(run, "cli call: login refused: incorrect password or account name");
  EXPECT_EQ(run.err.find("wrong"), std::string::npos);
}

TEST(CliTool, SessionWritesOneJsonLinePerCommand) {
  StandIn server;
  ASSERT_FALSE(server.port().empty());
  // Each input line is one command. The CRLF ending is accepted and the blank line skipped, so
  // five lines give four results, numbered in order.
  const AdminRun run = run_admin({"cli", "session", "--port", server.port(), "--user", "admin"},
                                 "ListDomains\r\nNoSuchThing\n\nGetServerRules\nGetAccountSettings carol@test.org",
                                 kPassword);
  // The session runs every command and exits 1 because one of them was refused.
  EXPECT_EQ(run.status, 1);  // one command was refused
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    lines.push_back(nlohmann::json::parse(run.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], nlohmann::json({{"n", 1}, {"code", 201}, {"data", {"example.com", "test.org"}}}));
  EXPECT_EQ(lines[1], nlohmann::json({{"n", 2}, {"code", 500}, {"error", "server refused: unknown command"}}));
  // A command with no result gets code 200 and null data.
  EXPECT_EQ(lines[2], nlohmann::json({{"n", 3}, {"code", 200}, {"data", nullptr}}));
  EXPECT_EQ(lines[3]["data"]["RealName"], "Carol");
}

TEST(CliTool, SessionStopsWhenTheConnectionGoes) {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  options.script.push_back({"ListDomains", "201 (a)\r\n"});
  // The scripted reply stops partway through the list and the connection is dropped.
  options.script.push_back({"GetDomainStat x", "201 (b", CliStep::Drop});
  FakeCliServer server(options);
  const AdminRun run = run_admin({"cli", "session", "--port", std::to_string(server.port()), "--user", "admin"},
                                 std::string("ListDomains\nBad\0Line\nGetDomainStat x\nNeverSent\n", 47), kPassword);
  // Exit 4 is a read failure. Once the connection is gone the session stops, so the following line
  // is never sent, as the loop below checks.
  EXPECT_EQ(run.status, 4);
  // Session lines are compact JSON with sorted keys.
  EXPECT_EQ(run.out,
            "{\"code\":201,\"data\":[\"a\"],\"n\":1}\n"
            "{\"code\":0,\"error\":\"invalid or missing argument\",\"n\":2}\n"
            "{\"code\":0,\"error\":\"Can't Read from socket\",\"n\":3}\n");
  for (const std::string& line : server.lines()) EXPECT_NE(line, "NeverSent");
}

TEST(CliTool, ExactBytesAndLogin) {
  using testing_support::kApopSample;
  FakeCliOptions options;
  // kApopSample pairs a greeting timestamp with the digest its password gives, so the scripted
  // APOP line matches only if the tool computes the digest correctly.
  options.greeting = std::string("200 ready ") + kApopSample.timestamp + "\r\n";
  // After the login the tool sends inline, then the command exactly as typed, then Quit. Any other
  // byte shows up in mismatches().
  options.script = {{std::string("APOP admin ") + kApopSample.digest, "200 in\r\n"},
                    {"inline", "200 ok\r\n"},
                    {"SetAccountSettings bob {RealName=\"B S\";}", "200 OK\r\n"},
                    {"Quit", "200 bye\r\n"}};
  FakeCliServer server(options);
  const AdminRun run =
      run_admin(call(std::to_string(server.port()), {"SetAccountSettings", "bob", "{RealName=\"B S\";}"}), "",
                {std::string("TARNWICK_PASSWORD=") + kApopSample.password});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(server.wait_closed(1));
  // The streamed message indexes mismatches() only when the expectation fails, and the list is
  // then non-empty.
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches()[0];
}

TEST(CliTool, UsageAndRefusedArguments) {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  // Any unscripted line gets 200 OK, so a command that slipped through would not fail the run. The
  // loop over server.lines() catches it instead.
  options.otherwise = "200 OK\r\n";
  FakeCliServer server(options);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // The cases include a password given on the command line, a missing user, no password at all,
  // wrong argument counts or types, invalid or empty settings, a CRLF smuggling a second command,
  // an unknown format, an unset @env: variable and an unknown subcommand.
  const Case usage[] = {
      {{"cli", "call", "--port", port, "--user", "admin", "--password", "x", "ListDomains"}, kPassword},
      {{"cli", "call", "--port", port, "ListDomains"}, kPassword},               // no user
      {call(port, {"ListDomains"}), {}},                                          // no password at all
      {call(port, {"NoSuchWord"}), kPassword},
      {call(port, {"GetAccountSettings"}), kPassword},                           // too few
      {call(port, {"DeleteDomain", "x", "maybe"}), kPassword},                   // not a flag
      {call(port, {"WriteLog", "high", "text"}), kPassword},                     // not a number
      {call(port, {"SetAccountSettings", "bob", "{a b}"}), kPassword},           // not data
      {call(port, {"SetAccountSettings", "bob", "{}"}), kPassword},              // empty
      {call(port, {"GetAccountSettings", "bob\r\nDeleteAccount alice"}), kPassword},
      {call(port, {"--format", "xml", "ListDomains"}), kPassword},
      {call(port, {"GetAccountSettings", "@env:NOT_SET_ANYWHERE"}), kPassword},
      {{"cli", "frobnicate"}, kPassword},
  };
  // Each case must exit 2 with exactly one line of diagnostic and nothing on standard output.
  for (const Case& c : usage) {
    SCOPED_TRACE(c.args.back());
    const AdminRun run = run_admin(c.args, "", c.env);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // Nothing but logins reached the server.
  for (const std::string& line : server.lines()) {
    // Only the login exchange and Quit may appear, so none of the refused commands reached the
    // server.
    EXPECT_TRUE(line == "user admin" || line == "pass secret" || line == "inline" || line == "Quit") << line;
  }
}

TEST(CliTool, ConnectionFailures) {
  std::uint16_t gone;
  {
    // The server is destroyed at the end of this block, leaving a port nobody listens on.
    // Connecting to it gives exit 3.
    FakeCliServer closed{FakeCliOptions{}};
    gone = closed.port();
  }
  AdminRun run = run_admin(call(std::to_string(gone), {"ListDomains"}), "", kPassword);
  EXPECT_EQ(run.status, 3);
  expect_one_line(run, "cli call: Can't Connect to host");

  FakeCliOptions stall;
  stall.script = testing_support::cli_plain_login("admin", "secret");
  // The server never answers ListDomains. With --timeout 1 the tool must give up with exit 4 well
  // within the 10-second bound.
  stall.script.push_back({"ListDomains", "", CliStep::Stall});
  FakeCliServer silent(stall);
  const auto start = std::chrono::steady_clock::now();
  run = run_admin(call(std::to_string(silent.port()), {"--timeout", "1", "ListDomains"}), "", kPassword);
  EXPECT_EQ(run.status, 4);
  expect_one_line(run, "cli call: Can't Read from socket");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  FakeCliOptions garbled;
  garbled.script = testing_support::cli_plain_login("admin", "secret");
  // A reply whose list cannot be parsed is also a read failure, exit 4.
  garbled.script.push_back({"ListDomains", "201 (a;b)\r\n"});
  FakeCliServer bad(garbled);
  run = run_admin(call(std::to_string(bad.port()), {"ListDomains"}), "", kPassword);
  EXPECT_EQ(run.status, 4);
}

// Without a standard output the session's socket would be descriptor 1, and each
// answer line would be sent to the server as the next command.
TEST(CliTool, ClosedStandardOutputIsNeverTheConnection) {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  options.script.push_back({"ListDomains", "201 (a)\r\n"});
  options.script.push_back({"Quit", "200 bye\r\n"});
  FakeCliServer server(options);
  // The final argument true starts the tool with descriptor 1 closed.
  const AdminRun run = run_admin({"cli", "session", "--port", std::to_string(server.port()), "--user", "admin"},
                                 "ListDomains\n", kPassword, true);
  // Exit 6 reports the failed output. The script holds only ListDomains and Quit, so an empty
  // mismatch list shows the answer was never sent as a command.
  EXPECT_EQ(run.status, 6) << run.err;
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches()[0];
}

// The password is the file's first line, whatever follows it.
TEST(CliTool, PasswordFileFirstLine) {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  options.script.push_back({"ListDomains", "201 (a)\r\n"});
  options.script.push_back({"Quit", "200 bye\r\n"});
  FakeCliServer server(options);
  TempDir dir;
  // The CRLF ends the first line, and everything after it is ignored.
  dir.write("password", "secret\r\nset by the operator on Monday\n");
  // No password variable is added, so only the file supplies the password.
  const AdminRun run = run_admin(
      call(std::to_string(server.port()), {"--password-file", dir / "password", "ListDomains"}), "", {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse("[\"a\"]"));
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches()[0];
}

// A value read from @env: or @file: is there because it is secret: a malformed one
// is refused without showing any of it.
TEST(CliTool, MalformedSecretArgumentIsNotShown) {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  options.otherwise = "200 OK\r\n";
  FakeCliServer server(options);
  TempDir dir;
  dir.write("settings", "{RealName x Password=hunter2;}\n");
  // Both sources hold the same malformed settings text. Each run must exit 2 with one line of
  // diagnostic that contains no part of the hidden value.
  for (const std::string& source : {std::string("@env:SETTINGS"), "@file:" + dir / "settings"}) {
    SCOPED_TRACE(source);
    const AdminRun run = run_admin(call(std::to_string(server.port()), {"SetAccountSettings", "bob", source}), "",
                                   {"TARNWICK_PASSWORD=secret", "SETTINGS={RealName x Password=hunter2;}"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // Typed in plainly, the rest of the text shows where the fault is.
  const AdminRun run = run_admin(
      call(std::to_string(server.port()), {"SetAccountSettings", "bob", "{RealName x y;}"}), "", kPassword);
  EXPECT_EQ(run.status, 2);
  // When the argument is typed in directly, the diagnostic quotes the rest of the text from where
  // parsing failed.
  EXPECT_NE(run.err.find("x y;}"), std::string::npos) << run.err;
  // None of the runs sent the malformed settings to the server.
  for (const std::string& line : server.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
