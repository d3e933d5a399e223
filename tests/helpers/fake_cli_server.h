// A scriptable substitute for the mail server's command-line port, for tests.
//
// It listens on 127.0.0.1 (port chosen by the system) and serves connections one
// at a time on its own thread. Each connection gets the greeting bytes, then walks
// the script: a step waits for one line (LF-terminated; a CR before the LF is
// dropped), compares it with the step's expected text ("*" takes any line) and
// writes the step's reply bytes exactly as given, so malformed, split, multi-line
// or huge replies are all just bytes. When the script is used up, `otherwise`
// answers every further line (empty: the connection is closed). A line off the
// script is recorded in mismatches() and ends the connection.
//
// Nothing of the client library is used here: no quoting, parsing or digest code.
// Tests that log in with APOP give the expected line with a digest computed
// elsewhere (see kApopSample below).
//
// Faults: every write can be cut into pieces of `write_chunk` bytes with a pause
// between (1: one byte per segment; TCP_NODELAY is set so pieces really travel
// apart); a step can stall (nothing sent, socket kept open until the client or the
// server goes) or drop the connection after sending its reply.
//
// received(), lines(), mismatches() and connections() may be called from any
// thread. The destructor stops the thread and closes every socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// RFC 1939's own example: greeting timestamp, password and the digest of both.
struct ApopSample {
  const char* timestamp;
  const char* password;
  const char* digest;
};
constexpr ApopSample kApopSample = {"<1896.697170952@dbc.mtview.ca.us>", "tanstaaf",
                                    "c4c9334bac560ecc979e58001b3e22fb"};

struct CliStep {
  enum Action { Reply, Stall, Drop };
  std::string expect;  // the line without its line end, or "*"
  std::string reply;   // bytes written in answer
  Action action = Reply;  // Drop: write `reply`, then close
};

struct FakeCliOptions {
  std::string greeting = "200 fake CLI ready\r\n";
  std::vector<CliStep> script;
  // Answer to every line after the script; empty closes the connection instead.
  std::string otherwise;
  std::size_t write_chunk = 0;  // 0: each reply in one write
  // Off for long runs (benchmarks): nothing is kept of what was received.
  bool record = true;
  int chunk_pause_us = 2000;
};

// Steps of a plain user/pass login followed by the inline switch.
std::vector<CliStep> cli_plain_login(const std::string& user, const std::string& password);

class FakeCliServer {
 public:
  explicit FakeCliServer(FakeCliOptions options);
  ~FakeCliServer();
  FakeCliServer(const FakeCliServer&) = delete;
  FakeCliServer& operator=(const FakeCliServer&) = delete;

  const char* address() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }

  // Every byte received, across connections, exactly as it came.
  std::string received() const;
  // Every line received, without its line end.
  std::vector<std::string> lines() const;
  // "expected X, got Y" for every off-script line.
  std::vector<std::string> mismatches() const;
  int connections() const { return accepted_.load(); }
  // Waits until `count` connections have ended; false after `timeout_ms`.
  bool wait_closed(int count, int timeout_ms = 5000) const;

 private:
  void run();
  void serve(int fd);
  bool write_all(int fd, const std::string& bytes);
  // Waits for `fd` to become readable; false when the server stops.
  bool wait_readable(int fd) const;

  const FakeCliOptions options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable closed_changed_;
  std::string received_;
  std::vector<std::string> lines_;
  std::vector<std::string> mismatches_;
  int closed_ = 0;

  std::thread thread_;
};

}  // namespace testing_support
