/*
 * Tests the hlb socket helpers over real connections: an AF_UNIX socketpair in the SocketPair
 * fixture for receiving, line reading and sending, and a loopback TCP Listener for address lookup,
 * connect, listen and accept. Several helpers close the descriptor they were given when they fail,
 * so tests check is_open afterwards and the fixture closes `ours` only if it is still open. The
 * timed helpers take a millisecond limit and an optional atomic cancel flag; steady_clock timings
 * show whether the limit or the flag ended the wait.
 */
#include "support/sockets.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// F_GETFD fails on a descriptor that is no longer open, which is how the tests see a helper
// closing its socket.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A connected stream pair: `ours` is the descriptor under test, `peer` the far side.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  void TearDown() override {
    // A failed call under test has already closed `ours`.
    if (ours >= 0 && is_open(ours)) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void peer_sends(const std::string& bytes) {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer() {
    ::close(peer);
    // Marking the peer closed keeps TearDown from closing the same number again.
    peer = -1;
  }
  // Everything the peer can read until `ours` is closed.
  std::string peer_reads_all() {
    ::close(ours);
    // Closing our end gives the peer end-of-file once the buffered bytes are read, so the recv
    // loop ends with 0.
    ours = -1;
    std::string all;
    char chunk[4096];
    ssize_t count;
    while ((count = ::recv(peer, chunk, sizeof chunk, 0)) > 0) all.append(chunk, static_cast<std::size_t>(count));
    return all;
  }

  int ours = -1;
  int peer = -1;
};

// A listener on 127.0.0.1 with a port the system picked.
class Listener {
 public:
  // The zero-initialised port asks the system for a free one, and getsockname reads the choice
  // back; port_ stays 0 if any step fails, which tests check before relying on it.
  explicit Listener(int backlog = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // A listening socket polls readable while a connection waits in its backlog unaccepted; the wait
  // lasts at most 50 ms.
  bool has_pending_connection() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 50) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(SocketPair, ReceiveTakesOneChunkOfAtMostAThousandBytes) {
  // 2500 bytes come back in pieces of 1000, 1000 and 500, each replacing the buffer's previous
  // contents (the "old" is gone after the first call).
  peer_sends(std::string(2500, 'a'));
  std::string buffer = "old";
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hlb::socket_receive(ours, buffer));
    sizes.push_back(buffer.size());
    EXPECT_EQ(buffer, std::string(buffer.size(), 'a'));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));

  const std::string with_nul("a\0b", 3);
  peer_sends(with_nul);
  ASSERT_TRUE(hlb::socket_receive(ours, buffer));
  // The NUL survives because the buffer is filled by length, not as a C string.
  EXPECT_EQ(buffer, with_nul);
}

TEST_F(SocketPair, ReceiveFromClosedPeerFailsClosesAndKeepsBuffer) {
  close_peer();
  std::string buffer = "kept";
  // With the peer closed, receive fails, leaves the buffer untouched and closes our descriptor.
  EXPECT_FALSE(hlb::socket_receive(ours, buffer));
  EXPECT_EQ(buffer, "kept");
  EXPECT_FALSE(is_open(ours));
}

// lines_after_each_send[i] lists the lines expected once sends[i] has arrived; an empty list means
// no line is complete yet, and reading then would block.
struct ReadLineCase {
  const char* name;
  std::vector<std::string> sends;  // each sent only after the lines before it were read
  std::vector<std::vector<std::string>> lines_after_each_send;
};

class ReadLine : public SocketPair, public ::testing::WithParamInterface<ReadLineCase> {};

// Each line starts as "stale" to show the call overwrites it; buffer persists across calls and
// carries any partial line to the next call.
TEST_P(ReadLine, SplitsLinesAtEveryLineEndConvention) {
  const ReadLineCase& c = GetParam();
  std::string buffer;
  for (std::size_t i = 0; i < c.sends.size(); ++i) {
    peer_sends(c.sends[i]);
    for (const std::string& expected : c.lines_after_each_send[i]) {
      std::string line = "stale";
      ASSERT_TRUE(hlb::socket_read_line(ours, line, buffer)) << "expecting " << expected;
      EXPECT_EQ(line, expected);
    }
  }
  // Every line was taken from data already received: nothing is left over.
  EXPECT_EQ(buffer, "");
}

// An LF then CR, or a CR then LF, within one receive ends a single line, and a lone CR or LF ends
// one too; e.g. "x\n\ry\r\n" yields just "x" and "y".
INSTANTIATE_TEST_SUITE_P(
    Conventions, ReadLine,
    ::testing::Values(
        ReadLineCase{"LfCrAndCrLfPairs", {"x\n\ry\r\n"}, {{"x", "y"}}},
        ReadLineCase{"LoneCrAndLoneLf", {"a\rb\nc\r\n"}, {{"a", "b", "c"}}},
        ReadLineCase{"EmptyLines", {"\r\n\r\nz\n"}, {{"", "", "z"}}},
        ReadLineCase{"LineAcrossReceives", {"par", "tial\r\n"}, {{}, {"partial"}}},
        // A pair split across two receives: the lone CR ends the line, the LF an empty one.
        ReadLineCase{"CrLfSplitAcrossReceives", {"x\r", "\ny\r\n"}, {{"x"}, {"", "y"}}}),
    [](const ::testing::TestParamInfo<ReadLineCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(SocketPair, ReadLineFailsWhenThePeerClosesMidLine) {
  peer_sends("done\nhalf");
  close_peer();
  std::string buffer;
  std::string line;
  // The complete line comes from data already received; the unterminated "half" then fails once
  // the peer has closed, and our socket is closed.
  ASSERT_TRUE(hlb::socket_read_line(ours, line, buffer));
  EXPECT_EQ(line, "done");
  EXPECT_FALSE(hlb::socket_read_line(ours, line, buffer));
  EXPECT_FALSE(is_open(ours));
}

TEST_F(SocketPair, SendAppendsCrLfAndSendsExactBytes) {
  // An empty text with the flag set sends just CRLF; without the flag the bytes go out with no
  // terminator.
  ASSERT_TRUE(hlb::socket_send(ours, "", true));
  ASSERT_TRUE(hlb::socket_send(ours, "GROUP a.b", true));
  ASSERT_TRUE(hlb::socket_send(ours, "raw", false));
  EXPECT_EQ(peer_reads_all(), "\r\nGROUP a.b\r\nraw");
}

TEST_F(SocketPair, SendToVanishedPeerFailsWithoutSignal) {
  close_peer();
  // Without protection this send raises SIGPIPE and the test binary dies.
  EXPECT_FALSE(hlb::socket_send(ours, "ARTICLE 1", true));
  EXPECT_FALSE(is_open(ours));
}

// Dotted text is converted directly; "localhost" is not resolved and gives an address with all
// bits set, so the connect fails and the listener never sees a connection.
TEST(SocketAddress, DottedTextAndHostName) {
  sockaddr_in dotted = hlb::socket_address("127.0.0.1", 119);
  EXPECT_EQ(dotted.sin_family, AF_INET);
  EXPECT_EQ(dotted.sin_port, htons(119));
  EXPECT_EQ(dotted.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  Listener listener;
  ASSERT_NE(listener.port(), 0);
  sockaddr_in named = hlb::socket_address("localhost", listener.port());
  EXPECT_EQ(named.sin_addr.s_addr, 0xffffffffu);
  int fd = hlb::socket_create(false);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(hlb::socket_connect(fd, named));
  EXPECT_FALSE(listener.has_pending_connection());
  hlb::socket_close(fd);
  // socket_close takes the descriptor by reference and sets it to 0.
  EXPECT_EQ(fd, 0);
}

TEST(SocketServerSide, ListenAcceptAndConnectOverLoopback) {
  int server = hlb::socket_create(false);
  ASSERT_GE(server, 0);
  // Port 0 lets the system choose, so the actual port is read back with getsockname before the
  // client connects.
  ASSERT_TRUE(hlb::socket_listen(server, 0));
  int reuse = 0;
  socklen_t reuse_length = sizeof reuse;
  ASSERT_EQ(::getsockopt(server, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuse_length), 0);
  EXPECT_NE(reuse, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&bound), &length), 0);

  int client = hlb::socket_create(false);
  ASSERT_TRUE(hlb::socket_connect(client, hlb::socket_address("127.0.0.1", ntohs(bound.sin_port))));
  sockaddr_in peer_address;
  int accepted = hlb::socket_accept(server, peer_address);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peer_address.sin_family, AF_INET);
  EXPECT_EQ(peer_address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Both the accepted and the connecting descriptor carry FD_CLOEXEC.
  EXPECT_EQ(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(client, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_TRUE(hlb::socket_send(client, "200 ready", true));
  std::string buffer;
  ASSERT_TRUE(hlb::socket_receive(accepted, buffer));
  EXPECT_EQ(buffer, "200 ready\r\n");
  hlb::socket_close(accepted);
  hlb::socket_close(client);
  hlb::socket_close(server);
}

TEST(SocketConnectWithin, ConnectsAndLeavesTheSocketBlocking) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  int fd = hlb::socket_create(false);
  ASSERT_TRUE(hlb::socket_connect_within(fd, hlb::socket_address("127.0.0.1", listener.port()), 2000, nullptr));
  // After a successful timed connect the socket is left blocking, with O_NONBLOCK clear.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  hlb::socket_close(fd);
}

TEST(SocketConnectWithin, RefusesWildcardAddressAndPortZeroWithoutConnecting) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  struct Case {
    const char* address;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"0.0.0.0", listener.port()}, Case{"127.0.0.1", 0}}) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    int fd = hlb::socket_create(false);
    // The wildcard address and port 0 are refused before any connection is attempted, hence no
    // pending connection afterwards.
    EXPECT_FALSE(hlb::socket_connect_within(fd, hlb::socket_address(c.address, c.port), 2000, nullptr));
    hlb::socket_close(fd);
  }
  EXPECT_FALSE(listener.has_pending_connection());
}

TEST(SocketConnectWithin, FailsOnRefusedConnectionAndOnRaisedCancelFlag) {
  std::uint16_t closed_port;
  {
    // Destroying this listener at the end of the block leaves its port with nothing listening, so
    // the first connect is refused.
    Listener gone;
    closed_port = gone.port();
  }
  int fd = hlb::socket_create(false);
  EXPECT_FALSE(hlb::socket_connect_within(fd, hlb::socket_address("127.0.0.1", closed_port), 2000, nullptr));
  hlb::socket_close(fd);

  Listener listener;
  // A flag already raised before the call makes the connect fail without reaching the listener.
  std::atomic<bool> cancel{true};
  fd = hlb::socket_create(false);
  EXPECT_FALSE(hlb::socket_connect_within(fd, hlb::socket_address("127.0.0.1", listener.port()), 2000, &cancel));
  hlb::socket_close(fd);
  EXPECT_FALSE(listener.has_pending_connection());
}

TEST_F(SocketPair, ReceiveWithinDeliversWaitingData) {
  peer_sends("211 3 10 12 g\r\n");
  std::string buffer = "rest|";
  // The append variant keeps what the buffer held; the plain variant below replaces it.
  ASSERT_TRUE(hlb::socket_receive_append_within(ours, buffer, 1000, nullptr));
  EXPECT_EQ(buffer, "rest|211 3 10 12 g\r\n");
  peer_sends("next");
  ASSERT_TRUE(hlb::socket_receive_within(ours, buffer, 1000, nullptr));
  EXPECT_EQ(buffer, "next");
}

TEST_F(SocketPair, ReceiveWithinTimesOutAndCloses) {
  std::string buffer = "kept";
  const auto start = Clock::now();
  // With no data for 300 ms, the call fails no earlier than the limit, leaves the buffer as it was
  // and closes the socket.
  EXPECT_FALSE(hlb::socket_receive_within(ours, buffer, 300, nullptr));
  EXPECT_GE(elapsed_ms(start), 300);
  EXPECT_EQ(buffer, "kept");
  EXPECT_FALSE(is_open(ours));
}

TEST_F(SocketPair, ReceiveWithinGivesUpWhenAnotherThreadRaisesTheCancelFlag) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.store(true);
  });
  std::string buffer;
  const auto start = Clock::now();
  EXPECT_FALSE(hlb::socket_receive_within(ours, buffer, 30000, &cancel));
  canceller.join();
  EXPECT_GE(elapsed_ms(start), 200);
  // Returning soon after the flag goes up shows it is checked during the wait, not only when the
  // limit runs out.
  EXPECT_LT(elapsed_ms(start), 10000);  // far below the 30 s time-out
  EXPECT_FALSE(is_open(ours));
}

TEST_F(SocketPair, ReceiveWithinWithoutLimitStillSeesPeerClose) {
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close_peer();
  });
  std::string buffer;
  // -1 sets no time limit; the peer's close still ends the wait, with failure and our socket
  // closed.
  EXPECT_FALSE(hlb::socket_receive_within(ours, buffer, -1, nullptr));
  closer.join();
  EXPECT_FALSE(is_open(ours));
}

}  // namespace
