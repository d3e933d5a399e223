// A scripted POP3 peer for faults a real server will not produce: replies split at
// any byte or joined with the next, stalls, dropped connections, malformed lines.
//
// It listens on 127.0.0.1 on a port the system picks and serves exactly one
// connection on its own thread: it sends the greeting, then for each step reads
// one line from the client, checks it against the step's expected line and sends
// the step's reply pieces, each with its own write and a pause between, so the
// client's receives really split there. Every byte received is recorded. Once the
// script is done (or a step stalls) it reads until the client closes.
//
// The script is fixed at construction; received(), client_closed() and
// wait_finished() may be called from any thread. The destructor stops the thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pop3_testing {

struct ScriptStep {
  std::string expect;              // the client's line without CR LF
  std::vector<std::string> reply;  // written piece by piece
  bool stall = false;              // after reading the line, answer nothing more
  bool close = false;              // close the connection after the reply
};

// Each byte its own piece.
inline std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

class ScriptServer {
 public:
  ScriptServer(std::vector<std::string> greeting, std::vector<ScriptStep> steps, int pause_ms = 5)
      : greeting_(std::move(greeting)), steps_(std::move(steps)), pauseMs_(pause_ms) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Every byte the client sent.
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // A line the client sent where the script expected another ("" when none).
  std::string mismatch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mismatch_;
  }
  // Waits until the client has closed the connection (or the server dropped it).
  bool wait_finished(int timeout_ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return finished_; });
  }
  bool client_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientClosed_;
  }

 private:
  bool readable(int fd) {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 20);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  }

  // One byte at a time, so nothing beyond the line is taken from the client.
  bool read_line(int fd, std::string& line) {
    line.clear();
    for (;;) {
      if (!readable(fd)) return false;
      char c;
      if (::recv(fd, &c, 1, 0) != 1) {
        note_closed();
        return false;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += c;
      }
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

  void note_closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    clientClosed_ = true;
  }

  bool send_pieces(int fd, const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && pauseMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
      const std::string& piece = pieces[i];
      std::size_t sent = 0;
      while (sent < piece.size()) {
        const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
    }
    return true;
  }

  void drain(int fd) {
    char buffer[4096];
    while (readable(fd)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        note_closed();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void serve(int fd) {
    if (!send_pieces(fd, greeting_)) return;
    for (const ScriptStep& step : steps_) {
      std::string line;
      if (!read_line(fd, line)) return;
      if (line != step.expect) {
        std::lock_guard<std::mutex> lock(mutex_);
        mismatch_ = line;
        return;
      }
      if (step.stall) break;
      if (!send_pieces(fd, step.reply)) return;
      if (step.close) return;
    }
    drain(fd);
  }

  void run() {
    if (readable(listen_)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        serve(fd);
        ::close(fd);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  const std::vector<std::string> greeting_;
  const std::vector<ScriptStep> steps_;
  const int pauseMs_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::string mismatch_;
  bool clientClosed_ = false;
  bool finished_ = false;
};

}  // namespace pop3_testing
