// A scriptable substitute NNTP reader server for tests.
//
// It listens on 127.0.0.1 on a port the system picks and serves one connection at
// a time on its own thread: greeting, MODE READER, GROUP (with the 480 / AUTHINFO
// exchange for groups that demand it), ARTICLE and QUIT. Articles are given as
// text with LF line ends; the server dot-stuffs them and sends CR LF, exactly as
// nntp_article_reply() builds them. Every command line received is recorded
// without its line end, across all connections.
//
// Faults can be injected: the outgoing byte stream can be cut at chosen offsets
// (each piece its own write, with a pause between, so the client's receives really
// split there, also between CR and LF); a chosen article's reply can be cut off
// after some bytes with the connection closed, or paused there for a while; the server can stall (stop answering
// with the socket kept open) at a chosen command; and it can close right after the
// greeting. Each fault applies to every connection or to one, by index.
//
// The options are fixed at construction. commands(), connections() and
// wait_closed() may be called from any thread while the server runs. The
// destructor stops the server thread and closes every socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A fault's connection index meaning "on every connection".
constexpr int kEveryConnection = -1;

struct FakeNewsgroup {
  // Article number → article text (header, empty line, body) with LF line ends.
  std::map<int, std::string> articles;
  // Article number → the exact bytes of the whole ARTICLE reply, status line and
  // terminator included, for streams a well-behaved server would not send. Takes
  // precedence over `articles` and counts as an existing article.
  std::map<int, std::string> raw_replies;
  // Whole GROUP reply line (without CR LF) replacing the computed
  // "211 count low high name" (an empty group: "211 0 1 0 name"), e.g. "211 3 12 10 g".
  std::string group_reply;
  // GROUP answers "480 Authentication required" until AUTHINFO succeeded on the connection.
  bool requires_auth = false;
};

struct FakeNntpOptions {
  std::string greeting = "200 fake news server ready";
  std::string mode_reader_reply = "200 reader mode";
  // Code of every article reply; the gateway must also take "221" and "223".
  std::string article_code = "220";
  std::map<std::string, FakeNewsgroup> groups;
  // Credentials AUTHINFO USER / PASS accept (381 then 281; otherwise 481).
  std::string user = "reader";
  std::string password = "secret";

  struct Split {
    // Byte offsets in the stream sent on one connection (greeting included) where
    // a write ends and, after `pause_ms`, the next begins.
    std::vector<std::size_t> offsets;
    int pause_ms = 20;
    int connection = kEveryConnection;
  } split;

  struct Drop {
    // The reply to ARTICLE `article` in `group` is sent only up to `after_bytes`
    // bytes (status line included); then the connection is closed.
    std::string group;
    int article = -1;
    std::size_t after_bytes = 0;
    int connection = kEveryConnection;
  } drop;

  struct Pause {
    // The reply to ARTICLE `article` in `group` stops for `ms` after `after_bytes` bytes
    // (status line included), then goes on.
    std::string group;
    int article = -1;
    std::size_t after_bytes = 0;
    int ms = 0;
  } pause;

  struct Stall {
    // 0-based index of the command (within one connection) from which on nothing
    // is answered; the socket stays open until the client closes it.
    int command = -1;
    int connection = kEveryConnection;
  } stall;

  struct CloseAfterGreeting {
    bool enabled = false;
    int connection = kEveryConnection;
  } close_after_greeting;
};

// The exact bytes the server sends for ARTICLE `number`: the status line
// "<code> <number> <<number>@fake.invalid>", then the dot-stuffed text with CR LF
// line ends and the terminator line ".". A last line without LF is ended too.
std::string nntp_article_reply(int number, const std::string& text, const std::string& code = "220");

class FakeNntpServer {
 public:
  // Binds and starts serving at once; port() is 0 when that failed.
  explicit FakeNntpServer(FakeNntpOptions options = {});
  ~FakeNntpServer();
  FakeNntpServer(const FakeNntpServer&) = delete;
  FakeNntpServer& operator=(const FakeNntpServer&) = delete;

  const char* address() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }

  // Every command line received so far, in order, without CR LF.
  std::vector<std::string> commands() const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Waits until `count` connections have been served to their end (client gone,
  // QUIT answered or a fault closed it). False after `timeout_ms` without that.
  bool wait_closed(int count, int timeout_ms = 5000) const;

 private:
  struct Connection;

  void run();
  void serve(int fd, int index);
  bool answer(Connection& connection, const std::string& command);
  bool send_bytes(Connection& connection, const std::string& bytes);
  bool send_line(Connection& connection, const std::string& line);
  // Waits for `fd` to become readable; false when the server is stopping.
  bool wait_readable(int fd) const;
  void pause(int ms) const;

  const FakeNntpOptions options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable closed_changed_;
  std::vector<std::string> commands_;
  int closed_ = 0;

  std::thread thread_;
};

}  // namespace testing_support
