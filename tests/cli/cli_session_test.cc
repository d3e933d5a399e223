// The CLI session against the scripted substitute server: login, response lines,
// framing, time-outs, failures and the descriptors they leave.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgp/cli/cli.h"
#include "helpers/fake_cli_server.h"

namespace {

using cgp::CLI;
using cgp::CLIException;
using cgp::DataSet;
using testing_support::CliStep;
using testing_support::FakeCliOptions;
using testing_support::FakeCliServer;

// The plain login steps for admin and secret, which the first test shows arriving as user, pass
// and inline lines, so every session below starts with them.
std::vector<CliStep> login() { return testing_support::cli_plain_login("admin", "secret"); }

// Puts the login steps ahead of the test's own steps, because the session sends its login as soon
// as it connects, before any command a test issues.
FakeCliOptions script(std::vector<CliStep> steps) {
  FakeCliOptions options;
  options.script = login();
  options.script.insert(options.script.end(), steps.begin(), steps.end());
  return options;
}

// Secure login is on by default, yet a greeting with no timestamp still gets user/pass, as the
// first test shows.
std::unique_ptr<CLI> connect(const FakeCliServer& server, bool secure = true) {
  return std::make_unique<CLI>("127.0.0.1", server.port(), "admin", "secret", secure);
}

// Runs `action` and returns the exception it must throw.
template <class Action>
CLIException failure_of(Action action) {
  // The exception is caught and returned by value, so a caller can check code, message and command
  // after the lambda's objects are gone.
  try {
    action();
  } catch (const CLIException& e) {
    return e;
  }
  // With nothing thrown the test is marked failed and a placeholder with code -1 comes back, so
  // the caller's own checks fail too.
  ADD_FAILURE() << "no CLIException";
  return CLIException("", "", -1);
}

// Counts the descriptors 0 to 1023 that fcntl accepts; a count taken before and after a failed
// connection shows whether its socket was closed.
int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// defaultTimeout is static and shared by every CLI, so it is set low for each test and put back to
// 60 afterwards, even when a test changes it.
class CliSession : public ::testing::Test {
 protected:
  void SetUp() override { CLI::defaultTimeout = 5; }
  void TearDown() override { CLI::defaultTimeout = 60; }
};

// The inner block ends the CLI's life, and its destructor sends Quit; wait_closed then confirms
// the server saw the connection end.
TEST_F(CliSession, PlainLoginSwitchesToInlineAndQuitsOnDestruction) {
  FakeCliOptions options = script({{"Quit", "200 bye\r\n"}});
  FakeCliServer server(options);
  {
    auto cli = connect(server);
    EXPECT_TRUE(cli->InlineMode());
  }
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_TRUE(server.mismatches().empty());
  EXPECT_EQ(server.received(), "user admin\r\npass secret\r\ninline\r\nQuit\r\n");
}

// A timestamp in the greeting plus secure login makes the client send APOP with the digest of
// timestamp and password in place of user/pass.
TEST_F(CliSession, ApopLoginWhenTheGreetingHasATimestamp) {
  using testing_support::kApopSample;
  FakeCliOptions options;
  options.greeting = std::string("200 CommuniGate Pro ") + kApopSample.timestamp + "\r\n";
  options.script = {{std::string("APOP mrose ") + kApopSample.digest, "200 welcome\r\n"},
                    {"inline", "200 ok\r\n"},
                    {"Quit", "200 bye\r\n"}};
  FakeCliServer server(options);
  { CLI cli("127.0.0.1", server.port(), "mrose", kApopSample.password, true); }
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches()[0];

  // Without secure login the same greeting gets user/pass.
  FakeCliOptions plain = script({{"Quit", "200 bye\r\n"}});
  plain.greeting = options.greeting;
  FakeCliServer second(plain);
  { CLI cli("127.0.0.1", second.port(), "admin", "secret", false); }
  ASSERT_TRUE(second.wait_closed(1));
  EXPECT_TRUE(second.mismatches().empty());
}

// Each refusal gives code 4 with the text after the reply code as message; after pass only 200
// counts as success, so 201 fails with message OK.
TEST_F(CliSession, RefusedLoginsAreCode4AndCloseTheConnection) {
  struct Case {
    std::string greeting;
    std::vector<CliStep> steps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"200 ready\r\n", {{"user admin", "500 no such user\r\n"}, {"Quit", "200 bye\r\n"}}, "no such user\r\n"},
      {"200 ready\r\n",
       {{"user admin", "300 go on\r\n"}, {"pass secret", "515 wrong\r\n"}, {"Quit", "200 bye\r\n"}},
       "wrong\r\n"},
      // 201 is no success for a login.
      {"200 ready\r\n",
       {{"user admin", "300 go on\r\n"}, {"pass secret", "201 hm\r\n"}, {"Quit", "200 bye\r\n"}},
       "OK"},
      {"200 ready <1.2@x>\r\n", {{"*", "515 bad digest\r\n"}, {"Quit", "500 no\r\n"}}, "bad digest\r\n"},
  };
  const int before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeCliOptions options;
    options.greeting = c.greeting;
    options.script = c.steps;
    FakeCliServer server(options);
    CLIException e = failure_of([&] { connect(server); });
    EXPECT_EQ(e.code, 4);
    EXPECT_EQ(e.message, c.message);
    // The password must not leak into the error text.
    EXPECT_EQ(e.message.find("secret"), std::string::npos);
    ASSERT_TRUE(server.wait_closed(1));
  }
  // Every refused login across all cases must have closed its socket.
  EXPECT_EQ(open_descriptors(), before);
}

// A timestamp opened with '<' but never closed is refused before anything is sent: received stays
// empty, the command is APOP and no descriptor is left open.
TEST_F(CliSession, AGreetingWithAnOpenTimestampIsACliFailure) {
  FakeCliOptions options;
  options.greeting = "200 ready <1896.697170952@x\r\n";
  FakeCliServer server(options);
  const int before = open_descriptors();
  CLIException e = failure_of([&] { connect(server); });
  EXPECT_EQ(e.command, "APOP");
  EXPECT_EQ(e.message, "Invalid Server Prompt");
  EXPECT_EQ(e.code, 4);
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_EQ(server.received(), "");
  EXPECT_EQ(open_descriptors(), before);
}

// A CR, LF or NUL in the user or password could smuggle in another command line; it is refused
// with code 0 before sending. The six-byte length keeps the NUL inside the string.
TEST_F(CliSession, LineBreaksInCredentialsAreRefusedBeforeSending) {
  FakeCliServer server(script({}));
  for (const std::string& user : {std::string("admin\r\nDeleteAccount x"), std::string("ad\0min", 6)}) {
    CLIException e = failure_of([&] { CLI cli("127.0.0.1", server.port(), user, "secret", false); });
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.message, "invalid or missing argument");
  }
  CLIException e = failure_of([&] { CLI cli("127.0.0.1", server.port(), "admin", "se\ncret", false); });
  EXPECT_EQ(e.code, 0);
  ASSERT_TRUE(server.wait_closed(3));
  EXPECT_EQ(server.received(), "");
}

// Destroying the server frees its port. Loopback, a host name and an unparsable address must all
// fail with code 2 and leave no socket open.
TEST_F(CliSession, ConnectFailures) {
  // Nothing listens on this port once the server is gone.
  std::uint16_t port;
  {
    FakeCliServer gone(FakeCliOptions{});
    port = gone.port();
  }
  const int before = open_descriptors();
  for (const char* host : {"127.0.0.1", "localhost", "999.1.1.1"}) {
    CLIException e = failure_of([&] { CLI cli(host, port, "a", "b", false); });
    EXPECT_EQ(e.message, "Can't Connect to host") << host;
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// The default constructor reads defaultPort, defaultUser and defaultPassword; they are reset right
// after so the statics do not carry into other tests.
TEST_F(CliSession, DefaultsAndClusterProbe) {
  FakeCliServer server(script({{"GetClusterDomainDefaults", "201 {}\r\n"},
                               {"GetClusterDomainDefaults", "500 not a cluster\r\n"},
                               {"GetClusterDomainDefaults", "bogus\r\n"}}));
  CLI::defaultPort = server.port();
  CLI::defaultUser = "admin";
  CLI::defaultPassword = "secret";
  CLI cli;
  CLI::defaultPort = 106;
  CLI::defaultUser.clear();
  CLI::defaultPassword.clear();
  EXPECT_TRUE(cli.IsCluster());
  EXPECT_FALSE(cli.IsCluster());  // a refusal is an answer, not a failure
  EXPECT_EQ(cli.command, "GetClusterDomainDefaults");
  // A reply that is not a status line is a format failure, code 3.
  EXPECT_EQ(failure_of([&] { cli.IsCluster(); }).code, 3);
}

// In inline mode a 201 carries its data on the status line: message becomes OK, ReadData returns
// that text with its CRLF, and ReadDataSet parses it.
TEST_F(CliSession, ResponseLinesAndInlineData) {
  FakeCliServer server(script({{"GetDomainSettings a", "201 {a=b;}\r\n"},
                               {"ListDomains", "200 OK\r\n"},
                               {"x", "500 unknown command\r\n"}}));
  auto cli = connect(server);
  cli->SendCommand("GetDomainSettings a");
  EXPECT_EQ(cli->code, 201);
  EXPECT_EQ(cli->message, "OK");
  EXPECT_EQ(cli->lastLine, "201 {a=b;}\r\n");
  EXPECT_EQ(cli->ReadData(), "{a=b;}\r\n");
  DataSet value = cli->ReadDataSet();
  ASSERT_EQ(value->kind, cgp::Dictionary);
  EXPECT_EQ(value->entries.at("a")->text, "b");

  // 200 in inline mode: no data follows and none is waited for; inlineData stays.
  cli->SendCommand("ListDomains");
  EXPECT_EQ(cli->code, 200);
  // With no data on the line, message keeps the rest of the line, CRLF included.
  EXPECT_EQ(cli->message, "OK\r\n");
  EXPECT_EQ(cli->inlineData, "{a=b;}\r\n");
  EXPECT_EQ(cli->ReadDataSet()->kind, cgp::Null);

  // A 500 throws code 1 with the server's text, naming SendCommand as the command.
  CLIException e = failure_of([&] { cli->SendCommand("x"); });
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.message, "unknown command\r\n");
  EXPECT_EQ(e.command, "SendCommand");
}

// A status line must begin with a number: no digits or a leading blank is a bad response, and a
// zero or unreadable number means no error code.
TEST_F(CliSession, MalformedResponseLines) {
  struct Case {
    std::string reply;
    std::string message;
  };
  const Case cases[] = {
      {"OK\r\n", "Bad server response: OK\r\n"},
      {" 200 x\r\n", "Bad server response:  200 x\r\n"},
      {"abc def\r\n", "Bad server response, no Error code: abc def\r\n"},
      {"0 zero\r\n", "Bad server response, no Error code: 0 zero\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeCliServer server(script({{"x", c.reply}}));
    auto cli = connect(server);
    CLIException e = failure_of([&] { cli->SendCommand("x"); });
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, 3);
  }
  // A sign and trailing text are read the way a number is read from a stream.
  FakeCliServer server(script({{"x", "-5abc text\r\n"}}));
  auto cli = connect(server);
  EXPECT_EQ(failure_of([&] { cli->SendCommand("x"); }).message, "text\r\n");
  EXPECT_EQ(cli->code, -5);
}

// One-byte writes with pauses force the reader to build each line over many reads.
TEST_F(CliSession, RepliesSplitAnywhereOrJoinedStayInStep) {
  // Every reply a byte at a time, then two replies in one segment.
  FakeCliOptions options = script({{"a", "201 (1,2)\r\n"}, {"b", "200 OK\r\n"}});
  options.write_chunk = 1;
  options.chunk_pause_us = 200;
  FakeCliServer split(options);
  auto cli = connect(split);
  cli->SendCommand("a");
  EXPECT_EQ(cli->ReadDataSet()->elements.size(), 2u);
  cli->SendCommand("b");
  EXPECT_EQ(cli->code, 200);

  // Both replies arrive with "a"; the client must keep the second buffered, so "b" gets its answer
  // without waiting.
  FakeCliServer joined(script({{"a", "201 x\r\n201 y\r\n"}, {"b", ""}}));
  auto second = connect(joined);
  second->SendCommand("a");
  EXPECT_EQ(second->ReadDataSet()->text, "x");
  second->SendCommand("b");  // its answer arrived with the first
  EXPECT_EQ(second->ReadDataSet()->text, "y");
}

// The server refuses inline mode, so a 200 OK is followed by a separate data line that
// ReadDataSet, IsCluster and ListDomains must each take.
TEST_F(CliSession, WithoutInlineModeTheDataLineFollows) {
  FakeCliOptions options;
  options.script = {{"user admin", "300 go\r\n"},
                    {"pass secret", "200 in\r\n"},
                    {"inline", "500 no inline here\r\n"},
                    {"GetDomainSettings a", "200 OK\r\n{a=b;}\r\n"},
                    {"GetClusterDomainDefaults", "200 OK\r\n{c=d;}\r\n"},
                    {"ListDomains", "200 OK\r\n(x)\r\n"}};
  FakeCliServer server(options);
  auto cli = connect(server);
  EXPECT_FALSE(cli->InlineMode());
  cli->SendCommand("GetDomainSettings a");
  EXPECT_EQ(cli->ReadDataSet()->entries.at("a")->text, "b");
  // IsCluster leaves no data line behind to be taken for the next answer.
  EXPECT_TRUE(cli->IsCluster());
  EXPECT_EQ(cli->ListDomains()->elements.at(0)->text, "x");
}

// A one-second timeout: a server that never sends a greeting fails with a read error, code 3, well
// within ten seconds.
TEST_F(CliSession, StallsTimeOutDropsFail) {
  CLI::defaultTimeout = 1;
  FakeCliOptions silent;
  silent.greeting = "";
  FakeCliServer mute(silent);
  auto start = std::chrono::steady_clock::now();
  CLIException e = failure_of([&] { connect(mute); });
  EXPECT_EQ(e.message, "Can't Read from socket");
  EXPECT_EQ(e.code, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  FakeCliServer stall(script({{"x", "", CliStep::Stall}, {"Quit", "200 bye\r\n"}}));
  auto cli = connect(stall);
  EXPECT_EQ(failure_of([&] { cli->SendCommand("x"); }).message, "Can't Read from socket");
  // After a timeout the session is closed, so a later command fails on writing and Quit has
  // nothing to send.
  EXPECT_FALSE(cli->IsOpen());
  // Nothing is sent on, or closed under, the old number afterwards.
  EXPECT_EQ(failure_of([&] { cli->SendCommand("y"); }).message, "Can't Write to socket");
  cli->Quit();
  cli.reset();

  // The connection ends halfway through a value, which must fail the command with code 3 and not
  // hang.
  FakeCliServer drop(script({{"x", "201 (a,", CliStep::Drop}}));
  cli = connect(drop);
  EXPECT_EQ(failure_of([&] { cli->SendCommand("x"); }).code, 3);
}

// Descriptor 0 is borrowed for a pipe end and restored at the end of the test; fcntl on it
// afterwards shows whether a closed session closed descriptor 0 by mistake.
TEST_F(CliSession, ClosedSessionsNeverTouchDescriptorZero) {
  // Keep a pipe on descriptor 0 so a stray close or send there would show.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(0);
  ASSERT_GE(::dup2(pipe_fds[0], 0), 0);
  {
    FakeCliServer server(script({{"Quit", "500 not now\r\n"}}));
    auto cli = connect(server);
    // A refused Quit still throws with the server's text and leaves the session closed.
    EXPECT_EQ(failure_of([&] { cli->Quit(); }).message, "not now\r\n");
    EXPECT_FALSE(cli->IsOpen());
    cli->Quit();  // nothing left to do
    cli.reset();  // and the destructor does nothing either
  }
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
  ::dup2(saved, 0);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// 200 KiB with no line end must stop at the cap with code 3 and a closed session, not grow without
// bound.
TEST_F(CliSession, LongLines) {
  // A status line that never ends is cut off at 64 KiB.
  FakeCliServer endless(script({{"x", "500 " + std::string(200 * 1024, 'z')}}));
  auto cli = connect(endless);
  CLIException e = failure_of([&] { cli->SendCommand("x"); });
  EXPECT_EQ(e.code, 3);
  EXPECT_FALSE(cli->IsOpen());

  // An inline data line of 100 MB is read whole.
  std::string bulk(100 * 1000 * 1000, 'q');
  // A 100 MB inline value must come through whole, and the following small reply must still pair
  // with its own command.
  FakeCliServer big(script({{"x", "201 \"" + bulk + "\"\r\n"}, {"y", "201 small\r\n"}}));
  cli = connect(big);
  cli->SendCommand("x");
  EXPECT_EQ(cli->ReadDataSet()->text.size(), bulk.size());
  cli->SendCommand("y");
  EXPECT_EQ(cli->ReadDataSet()->text, "small");
}

// A million opening brackets exceed the nesting limit and a brace left open is a format error;
// each fails only its own ReadDataSet, and the session stays in step for the next command.
TEST_F(CliSession, AHostileValueFailsOnlyItsCommand) {
  FakeCliServer server(script({{"x", "201 " + std::string(1000000, '(') + "\r\n"},
                               {"y", "201 {a=(b;}\r\n"},
                               {"z", "201 ok\r\n"}}));
  auto cli = connect(server);
  cli->SendCommand("x");
  CLIException e = failure_of([&] { cli->ReadDataSet(); });
  EXPECT_EQ(e.message.rfind("CGPro output format Error 1:(", 0), 0u);
  EXPECT_EQ(e.code, 3);
  cli->SendCommand("y");
  EXPECT_EQ(failure_of([&] { cli->ReadDataSet(); }).message, "CGPro output format Error 1:;}\r\n");
  cli->SendCommand("z");
  EXPECT_EQ(cli->ReadDataSet()->text, "ok");
}

// A socketpair whose peer is closed at once gives a descriptor the CLI takes without logging in;
// only ToCLI is used, and it needs no server.
TEST_F(CliSession, AdoptedSocketRendersValues) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  CLI cli(CLI::Adopt{}, pair[0], true);
  EXPECT_EQ(cli.ToCLI(std::string("abc_@.-1")), "abc_@.-1");
  EXPECT_EQ(cli.ToCLI(std::string("a b")), "\"a b\"");
  EXPECT_EQ(cli.ToCLI(std::string("")), "\"\"");
  // A quote inside a quoted string is not escaped.
  EXPECT_EQ(cli.ToCLI(std::string("a\"b")), "\"a\"b\"");  // not escaped

  DataSet dictionary(cgp::Dictionary);
  dictionary->entries["a"] = DataSet("x y");
  DataSet list(cgp::Array);
  list->elements.push_back(DataSet("1"));
  list->elements.push_back(DataSet("2"));
  dictionary->entries["b"] = list;
  const std::string rendered = cli.ToCLI(dictionary);
  // Dictionary order is not fixed, so both orders are accepted.
  EXPECT_TRUE(rendered == "{a=\"x y\";b=(1,2);}" || rendered == "{b=(1,2);a=\"x y\";}") << rendered;
  EXPECT_EQ(cli.ToCLI(DataSet(cgp::Array)), "()");
  EXPECT_EQ(cli.ToCLI(DataSet(cgp::Dictionary)), "{}");
  EXPECT_EQ(cli.ToCLI(DataSet(cgp::Null)), "");
  EXPECT_EQ(cli.ToCLI(DataSet()), "");

  // A dictionary that holds itself is refused, not followed forever.
  DataSet loop(cgp::Dictionary);
  loop->entries["self"] = loop;
  // A dictionary that contains itself is refused with code 0; clearing its entries afterwards
  // breaks the reference cycle so the record is freed.
  EXPECT_EQ(failure_of([&] { cli.ToCLI(loop); }).code, 0);
  loop->entries.clear();
}

}  // namespace
