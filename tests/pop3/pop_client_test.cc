/*
 * Unit tests for hlb::PopClient against ScriptServer, a scripted peer on loopback, covering
 * greeting checks, APOP versus USER/PASS login, state checks, STAT parsing, RETR decoding under
 * arbitrary splits, failure paths and timeouts. Each test builds a server whose script lists the
 * exact lines the client must send, so server.mismatch() and server.received() show what actually
 * went on the wire. Failing client operations throw an EPopStatus::Enum, which thrown() captures
 * and compares. The tests expect a failure to leave the client closed with that status, after
 * which only Quit is accepted. Descriptor counts taken from /proc/self/fd before and after guard
 * against leaks.
 */
#include "pop3/pop_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pop3/script_server.h"

namespace {

using hlb::EPopStatus;
using pop3_testing::bytewise;
using pop3_testing::ScriptServer;
using pop3_testing::ScriptStep;

// kGreeting carries an angle-bracket timestamp, so APOP can be used; kPlainGreeting has none,
// which makes Login fall back to USER/PASS even when APOP is asked for.
const char kGreeting[] = "+OK ready <1896.697170952@dbc.mtview.ca.us>\r\n";
const char kPlainGreeting[] = "+OK ready\r\n";

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory stream's own
// descriptor is counted on every call, so two counts still compare fairly. If the directory cannot
// be opened the result is 0, and a leak check then passes without checking anything.
int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Runs `operation` and returns the status it threw; a missing throw fails the test.
template <class Operation>
EPopStatus::Enum thrown(Operation operation) {
  try {
    operation();
  } catch (EPopStatus::Enum status) {
    return status;
  }
  ADD_FAILURE() << "nothing thrown";
  return EPopStatus::Disconnected;
}

// A client logged in with USER/PASS against `steps` that follow the login.
std::vector<ScriptStep> after_login(std::vector<ScriptStep> steps) {
  // The login half of every script: USER then PASS, both accepted, followed by the test's own
  // steps.
  std::vector<ScriptStep> all = {{"USER alice", {"+OK\r\n"}}, {"PASS secret", {"+OK\r\n"}}};
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

void login(hlb::PopClient& client, const ScriptServer& server) {
  client.Connect("127.0.0.1", server.port());
  client.Login("alice", "secret", false);
  // ASSERT in a void helper only returns from the helper, so the calling test carries on after a
  // failed login.
  ASSERT_EQ(client.status(), EPopStatus::Authenticated);
}

TEST(PopClient, GreetingIsCheckedWithoutRegardToCaseAndTrimmed) {
  // Lowercase "+ok" must be accepted, and the trailing space, tab and CR LF must be stripped from
  // greeting().
  ScriptServer server({"+ok POP3 ready \t\r\n"}, {});
  hlb::PopClient client;
  client.Connect("127.0.0.1", server.port());
  EXPECT_EQ(client.status(), EPopStatus::Connected);
  EXPECT_EQ(client.greeting(), "+ok POP3 ready");
}

TEST(PopClient, RefusedGreetingClosesAndThrowsBadGreeting) {
  ScriptServer server({"-ERR busy\r\n"}, {{"QUIT", {"+OK bye\r\n"}}});
  hlb::PopClient client;
  EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", server.port()); }), EPopStatus::BadGreeting);
  EXPECT_EQ(client.status(), EPopStatus::BadGreeting);
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(client.lastLine(), "-ERR busy");
  // Only Quit is accepted now.
  EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", server.port()); }), EPopStatus::BadGreeting);
  client.Quit();
  // Quit from a failure state returns the client to Disconnected.
  EXPECT_EQ(client.status(), EPopStatus::Disconnected);
}

TEST(PopClient, LoginSendsApopOrUserPass) {
  const struct {
    const char* name;
    const char* greeting;
    bool useApop;
    std::vector<ScriptStep> steps;
    std::string sent;
  } cases[] = {
      {"apop", kGreeting, true, {{"APOP mrose c4c9334bac560ecc979e58001b3e22fb", {"+OK\r\n"}}},
       "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n"},
      {"apop not asked", kGreeting, false, {{"USER mrose", {"+OK\r\n"}}, {"PASS tanstaaf", {"+OK\r\n"}}},
       "USER mrose\r\nPASS tanstaaf\r\n"},
      {"no timestamp falls back", kPlainGreeting, true,
       {{"USER mrose", {"+OK\r\n"}}, {"PASS tanstaaf", {"+OK\r\n"}}}, "USER mrose\r\nPASS tanstaaf\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server({c.greeting}, c.steps);
    hlb::PopClient client;
    client.Connect("127.0.0.1", server.port());
    client.Login("mrose", "tanstaaf", c.useApop);
    EXPECT_EQ(client.status(), EPopStatus::Authenticated);
    // received() shows the exact bytes: one APOP line when the timestamp is used, otherwise a USER
    // line and a PASS line.
    EXPECT_EQ(server.received(), c.sent);
    EXPECT_EQ(server.mismatch(), "");
  }
}

TEST(PopClient, RefusedLoginThrowsLoginFailedAfterQuit) {
  const struct {
    const char* name;
    const char* greeting;
    bool useApop;
    std::vector<ScriptStep> steps;
  } cases[] = {
      {"apop", kGreeting, true,
       {{"APOP alice 3f18b52881e44c0cc6067f46e0ced7bc", {"-ERR [AUTH] Authentication failed.\r\n"}}}},
      {"user", kPlainGreeting, true, {{"USER alice", {"-ERR no\r\n"}}}},
      {"pass", kPlainGreeting, true, {{"USER alice", {"+OK\r\n"}}, {"PASS secret", {"-ERR no\r\n"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> steps = c.steps;
    // Every case appends a scripted QUIT, because the client is expected to send QUIT after a
    // refused login before it closes; the find below checks that it arrived.
    steps.push_back({"QUIT", {"+OK\r\n"}});
    ScriptServer server({c.greeting}, steps);
    hlb::PopClient client;
    client.Connect("127.0.0.1", server.port());
    // The lambda yields the thrown status, or Authenticated when nothing is thrown, so a missing
    // throw shows up in the status check below rather than as a separate failure.
    const EPopStatus::Enum status = [&] {
      try {
        client.Login("alice", "secret", c.useApop);
      } catch (EPopStatus::Enum s) {
        return s;
      }
      return EPopStatus::Authenticated;
    }();
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_EQ(status, EPopStatus::LoginFailed);
    EXPECT_EQ(client.status(), EPopStatus::LoginFailed);
    EXPECT_FALSE(client.is_open());
    // Waiting for the server thread to finish ensures received() already holds everything the
    // client sent, QUIT included.
    ASSERT_TRUE(server.wait_finished());
    EXPECT_NE(server.received().find("QUIT\r\n"), std::string::npos);
  }
}

// A credential with a line break would smuggle a second command to the server.
TEST(PopClient, CredentialsHoldingLineBreaksAreRefusedBeforeSending) {
  // Covers CR LF, a lone LF, a lone CR and an embedded NUL; the last needs the explicit length 5,
  // since construction from a C string would stop at the NUL.
  const std::string bad[] = {"bob\r\nDELE 1", "bob\n", "bob\rx", std::string("bob\0x", 5)};
  for (const std::string& text : bad) {
    for (bool inUser : {true, false}) {
      // Both greetings are used, so the check must happen on the APOP path and on the USER/PASS
      // path alike.
      for (const char* greeting : {kGreeting, kPlainGreeting}) {
        SCOPED_TRACE(std::string(inUser ? "user " : "password ") + greeting);
        ScriptServer server({greeting}, {});
        hlb::PopClient client;
        client.Connect("127.0.0.1", server.port());
        EXPECT_EQ(thrown([&] { client.Login(inUser ? text : "bob", inUser ? "pw" : text, true); }),
                  EPopStatus::LoginFailed);
        EXPECT_FALSE(client.is_open());
        ASSERT_TRUE(server.wait_finished());
        // An empty script and an empty received() prove that nothing at all was written before the
        // refusal.
        EXPECT_EQ(server.received(), "");
      }
    }
  }
}

// Before Connect every call throws Disconnected. After Connect but before Login, the transaction
// commands and a second Connect throw Connected and leave the connection open, so QUIT is the only
// line the server ever sees.
TEST(PopClient, WrongStateThrowsCurrentStatusAndSendsNothing) {
  ScriptServer server({kPlainGreeting}, {{"QUIT", {"+OK\r\n"}}});
  hlb::PopClient client;
  std::ostringstream out;
  EXPECT_EQ(thrown([&] { client.Stat(); }), EPopStatus::Disconnected);
  EXPECT_EQ(thrown([&] { client.Login("a", "b", false); }), EPopStatus::Disconnected);
  client.Connect("127.0.0.1", server.port());
  EXPECT_EQ(thrown([&] { client.Stat(); }), EPopStatus::Connected);
  EXPECT_EQ(thrown([&] { client.Retrieve(1, out); }), EPopStatus::Connected);
  EXPECT_EQ(thrown([&] { client.Delete(1); }), EPopStatus::Connected);
  EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", server.port()); }), EPopStatus::Connected);
  EXPECT_EQ(client.status(), EPopStatus::Connected);
  EXPECT_TRUE(client.is_open());
  client.Quit();
  ASSERT_TRUE(server.wait_finished());
  EXPECT_EQ(server.received(), "QUIT\r\n");
}

// Spaces or tabs after the status are skipped. A sign, a non-digit, a missing number or a value
// above the largest 64-bit unsigned number all yield 0, and none of them changes the Authenticated
// status.
TEST(PopClient, StatReadsOnlyAPlainCount) {
  const struct {
    const char* reply;
    unsigned long count;
  } cases[] = {
      {"+OK 3 1200", 3},
      {"+OK  7 10", 7},
      {"+OK\t4 1", 4},
      {"+ok 12", 12},
      {"+OK", 0},
      {"+OK ", 0},
      {"+OK -1 0", 0},
      {"+OK +5 0", 0},
      {"+OK x 0", 0},
      {"+OK 18446744073709551615 0", 18446744073709551615ul},
      {"+OK 18446744073709551616 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case needs its own server, because a ScriptServer serves exactly one connection.
    ScriptServer server({kPlainGreeting}, after_login({{"STAT", {std::string(c.reply) + "\r\n"}}}));
    hlb::PopClient client;
    login(client, server);
    EXPECT_EQ(client.Stat(), c.count);
    EXPECT_EQ(client.status(), EPopStatus::Authenticated);
  }
}

TEST(PopClient, RetrieveDecodesTheBodyAndKeepsTheNextReply) {
  // The RETR reply's end and the STAT reply arrive in one segment; the body has lines
  // a careless client would take for the terminator.
  const std::string body = "Subject: t\r\n\r\n..\r\n.signature\r\n...x\r\n\xff\xfe\r\n";
  // The STAT reply is sent in the same write as the end of the RETR body, and the STAT step sends
  // nothing, so Stat only succeeds if the client keeps the bytes after the terminator. Expected
  // decoding: "..\r\n" becomes ".", ".signature" becomes "signature", "...x" becomes "..x", and
  // each CR LF becomes LF.
  ScriptServer server({kPlainGreeting}, after_login({{"RETR 1", {"+OK 40 octets\r\n" + body + ".\r\n+OK 2 99\r\n"}},
                                                     {"STAT", {}},
                                                     {"QUIT", {"+OK\r\n"}}}));
  hlb::PopClient client;
  login(client, server);
  std::ostringstream out;
  client.Retrieve(1, out);
  EXPECT_EQ(out.str(), "Subject: t\n\n.\nsignature\n..x\n\xff\xfe\n");
  EXPECT_EQ(client.status(), EPopStatus::Authenticated);
  EXPECT_EQ(client.Stat(), 2u);
  client.Quit();
  EXPECT_EQ(server.mismatch(), "");
}

TEST(PopClient, RepliesSplitAtEveryByte) {
  const std::string reply = "+OK\r\na\r\n..b\r\n.c\r\nd\re\r\n.\r\n";
  // Every byte is written separately with a 2 ms pause (the last argument), so each receive can
  // end anywhere, even between CR and LF. "..b" decodes to ".b", ".c" to "c", and the bare CR in
  // "d\re" becomes a line break.
  ScriptServer server(bytewise(kPlainGreeting),
                      {{"USER alice", bytewise("+OK\r\n")},
                       {"PASS secret", bytewise("+OK\r\n")},
                       {"RETR 7", bytewise(reply)},
                       {"DELE 7", bytewise("+OK deleted\r\n")},
                       {"QUIT", bytewise("+OK\r\n")}},
                      2);
  hlb::PopClient client;
  login(client, server);
  std::ostringstream out;
  client.Retrieve(7, out);
  EXPECT_EQ(out.str(), "a\n.b\nc\nd\ne\n");
  EXPECT_TRUE(client.Delete(7));
  // After DELE, lastLine() holds the reply with its CR LF still attached.
  EXPECT_EQ(client.lastLine(), "+OK deleted\r\n");
  client.Quit();
  ASSERT_TRUE(server.wait_finished());
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(client.status(), EPopStatus::Disconnected);
}

TEST(PopClient, RefusedCommandsCloseAndThrowCommandFailed) {
  const struct {
    const char* command;
    std::function<void(hlb::PopClient&)> call;
  } cases[] = {
      {"STAT", [](hlb::PopClient& c) { c.Stat(); }},
      {"RETR 9", [](hlb::PopClient& c) { std::ostringstream out; c.Retrieve(9, out); }},
      {"DELE 9", [](hlb::PopClient& c) { c.Delete(9); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptServer server({kPlainGreeting},
                        after_login({{c.command, {"-ERR no such message \r\n"}}, {"QUIT", {"+OK\r\n"}}}));
    hlb::PopClient client;
    login(client, server);
    EXPECT_EQ(thrown([&] { c.call(client); }), EPopStatus::CommandFailed);
    EXPECT_EQ(client.status(), EPopStatus::CommandFailed);
    EXPECT_FALSE(client.is_open());
    // After a failure socket() reads 0; the next test makes sure a later Quit does not then act on
    // descriptor 0.
    EXPECT_EQ(client.socket(), 0);
    EXPECT_EQ(client.lastLine().rfind("-ERR no such message", 0), 0u);
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(server.mismatch(), "");
  }
}

// After a failure the descriptor is gone; a later Quit (which the caller must call)
// may neither send on nor close any descriptor, least of all standard input.
TEST(PopClient, QuitAfterFailuresTouchesNoDescriptor) {
  // Standard input must be open beforehand, because the test checks that Quit does not close it.
  ASSERT_NE(::fcntl(0, F_GETFD), -1) << "standard input must be open for this test";
  const int before = open_descriptors();
  {
    // The reply "+OK 1" has no CR LF and the step's close flag drops the connection right after
    // it, so the client hits end of stream in the middle of a line and reports SocketError.
    ScriptServer server({kPlainGreeting}, after_login({{"STAT", {"+OK 1"}, false, true}}));
    hlb::PopClient client;
    login(client, server);
    EXPECT_EQ(thrown([&] { client.Stat(); }), EPopStatus::SocketError);
    client.Quit();
    // A second Quit must be just as harmless as the first.
    client.Quit();
    EXPECT_EQ(client.status(), EPopStatus::Disconnected);
  }
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PopClient, NoDescriptorLeaksOnFailurePaths) {
  const int before = open_descriptors();
  {
    // Nobody listens on a port just released.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    hlb::PopClient client;
    EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", ntohs(address.sin_port)); }), EPopStatus::ConnectFailed);
    EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", 1); }), EPopStatus::ConnectFailed);
    // Quit returns the client to Disconnected, so the following Connect starts over instead of
    // being refused with the stored failure status.
    client.Quit();
    EXPECT_EQ(thrown([&] { client.Connect("no.such.host", 110); }), EPopStatus::ConnectFailed);
  }
  {
    // The client is destroyed in the BadGreeting state without calling Quit, and its descriptor
    // must still be released.
    ScriptServer server({"-ERR go away\r\n"}, {{"QUIT", {"+OK\r\n"}}});
    hlb::PopClient client;
    EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", server.port()); }), EPopStatus::BadGreeting);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PopClient, DestroyedClientClosesWithoutQuit) {
  ScriptServer server({kPlainGreeting}, after_login({{"DELE 1", {"+OK\r\n"}}}));
  {
    hlb::PopClient client;
    login(client, server);
    client.Delete(1);
  }
  ASSERT_TRUE(server.wait_finished());
  // Destruction without Quit must close the socket, and the received bytes must end at DELE with
  // no QUIT after it.
  EXPECT_TRUE(server.client_closed());
  EXPECT_EQ(server.received(), "USER alice\r\nPASS secret\r\nDELE 1\r\n");
}

// With a 300 ms timeout, each case stalls at a different point: no greeting, half a greeting with
// no line end, in the middle of a RETR body, or no answer to STAT (stall set). Each must end in
// SocketError well within 5 seconds, with the client closed.
TEST(PopClient, SilentServerTimesOut) {
  const struct {
    const char* name;
    std::vector<std::string> greeting;
    std::vector<ScriptStep> steps;
    bool loggedIn;
  } cases[] = {
      {"no greeting", {}, {}, false},
      {"half a greeting", {"+OK rea"}, {}, false},
      {"stall in RETR", {kPlainGreeting}, after_login({{"RETR 1", {"+OK\r\nfirst line\r\n"}}}), true},
      {"no STAT answer", {kPlainGreeting}, after_login({{"STAT", {}, true}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.greeting, c.steps);
    hlb::PopClient client;
    client.set_timeout_ms(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown([&] {
                client.Connect("127.0.0.1", server.port());
                client.Login("alice", "secret", false);
                std::ostringstream out;
                // Only the RETR case calls Retrieve. The other cases fail earlier, or in Stat.
                if (std::string(c.name) == "stall in RETR") client.Retrieve(1, out);
                client.Stat();
              }),
              EPopStatus::SocketError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(client.is_open());
  }
}

TEST(PopClient, OverlongStatusLineIsASocketError) {
  // The greeting is "+OK " followed by kPopMaxStatusLine more bytes and no line end, which is
  // longer than the limit, so the client must give up instead of reading on.
  ScriptServer server({"+OK " + std::string(hlb::kPopMaxStatusLine, 'x')}, {});
  hlb::PopClient client;
  EXPECT_EQ(thrown([&] { client.Connect("127.0.0.1", server.port()); }), EPopStatus::SocketError);
  EXPECT_FALSE(client.is_open());
}

TEST(PopClient, ConnectionDroppedInsideAMessage) {
  ScriptServer server({kPlainGreeting}, after_login({{"RETR 1", {"+OK\r\npart of a mess"}, false, true}}));
  hlb::PopClient client;
  login(client, server);
  std::ostringstream out;
  EXPECT_EQ(thrown([&] { client.Retrieve(1, out); }), EPopStatus::SocketError);
  EXPECT_EQ(client.status(), EPopStatus::SocketError);
  EXPECT_FALSE(client.is_open());
}

// A stream that fails quietly leaves the session usable; one that throws ends it,
// since the rest of the message is still on the wire.
TEST(PopClient, FailingOutputStream) {
  // Refusing rejects every write, which makes the ostream set badbit.
  struct Refusing : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int_type overflow(int_type) override { return traits_type::eof(); }
  };
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throwing" : "quiet");
    ScriptServer server({kPlainGreeting}, after_login({{"RETR 1", {"+OK\r\nbody\r\n.\r\n"}},
                                                       {"STAT", {"+OK 1 6\r\n"}}}));
    hlb::PopClient client;
    login(client, server);
    Refusing refusing;
    std::ostream out(&refusing);
    if (throws) {
      // With badbit in the exception mask, the first write throws std::ios_base::failure out of
      // Retrieve. The client is then marked SocketError and closed, because the rest of the body
      // is still unread.
      out.exceptions(std::ios::badbit);
      EXPECT_THROW(client.Retrieve(1, out), std::ios_base::failure);
      EXPECT_EQ(client.status(), EPopStatus::SocketError);
      EXPECT_FALSE(client.is_open());
    } else {
      // In the quiet case Retrieve still reads up to the terminator, so the following STAT gets
      // its own reply.
      client.Retrieve(1, out);
      EXPECT_TRUE(out.bad());
      EXPECT_EQ(client.Stat(), 1u);
    }
  }
}

TEST(PopClient, DefaultTimeoutIsReadAtConstruction) {
  EXPECT_EQ(hlb::PopClient::defaultTimeout.load(), 60);
  // defaultTimeout is in seconds and becomes timeout_ms() at construction: 60 gives 60000 and 2
  // gives 2000. It is set back to 60 so later tests start from the default.
  EXPECT_EQ(hlb::PopClient().timeout_ms(), 60000);
  hlb::PopClient::defaultTimeout = 2;
  EXPECT_EQ(hlb::PopClient().timeout_ms(), 2000);
  hlb::PopClient::defaultTimeout = 60;
}

}  // namespace
