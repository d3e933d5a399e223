/*
 * Implements the scripted fake. The constructor binds a loopback listener on a system-chosen port
 * and starts one thread running run(), which accepts connections and passes each to serve() in
 * turn, so connections never overlap. serve() reads lines, checks each against the next step and
 * answers through write_all(), which can cut replies into timed pieces. Every blocking wait also
 * polls the wake pipe, so the destructor's single byte ends whatever wait the thread is in.
 * Recorded data and the closed count live under mutex_ for the test's thread.
 */
#include "fake_cli_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

std::vector<CliStep> cli_plain_login(const std::string& user, const std::string& password) {
  return {{"user " + user, "300 send the password\r\n"},
          {"pass " + password, "200 logged in\r\n"},
          {"inline", "200 inline mode\r\n"}};
}

FakeCliServer::FakeCliServer(FakeCliOptions options) : options_(std::move(options)) {
  // On any early return below, port_ stays 0 and no thread is started; the destructor then only
  // closes the descriptors that were opened.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

FakeCliServer::~FakeCliServer() {
  // The flag is set before the wake byte is written. The byte is never read, so every later poll
  // of the pipe also sees it and each wait returns false at once.
  stopping_ = true;
  if (wake_pipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeCliServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> FakeCliServer::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeCliServer::mismatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatches_;
}

bool FakeCliServer::wait_closed(int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // closed_ counts connections ended over the server's whole life, so count is a running total,
  // e.g. 2 once the second connection has closed.
  return closed_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_ >= count; });
}

bool FakeCliServer::wait_readable(int fd) const {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe wins over data: after the destructor's byte this returns false even when fd
    // also has input.
    if (ready < 0 || (entries[1].revents & POLLIN) != 0 || stopping_) return false;
    return true;
  }
}

bool FakeCliServer::write_all(int fd, const std::string& bytes) {
  // With write_chunk 0 the whole string is one piece. With write_chunk 4, 10 bytes go out as 4, 4
  // and 2, with a pause after each of the first two pieces.
  const std::size_t chunk = options_.write_chunk == 0 ? bytes.size() : options_.write_chunk;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t piece = std::min(chunk, bytes.size() - done);
    std::size_t sent = 0;
    while (sent < piece) {
      pollfd entries[2] = {{fd, POLLOUT, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0 && errno != EINTR) return false;
      if ((entries[1].revents & POLLIN) != 0 || stopping_) return false;
      if ((entries[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT keeps
      // send from blocking past a wake byte.
      const ssize_t n = ::send(fd, bytes.data() + done + sent, piece - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    done += piece;
    if (options_.write_chunk != 0 && done < bytes.size()) {
      std::this_thread::sleep_for(std::chrono::microseconds(options_.chunk_pause_us));
    }
  }
  return true;
}

void FakeCliServer::run() {
  while (wait_readable(listen_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // closed_ is counted only after the socket is closed, so wait_closed sees a connection that is
    // really gone.
    serve(fd);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
    closed_changed_.notify_all();
  }
}

void FakeCliServer::serve(int fd) {
  if (!write_all(fd, options_.greeting)) return;
  std::string buffer;
  std::size_t step = 0;
  char chunk[65536];
  for (;;) {
    std::size_t lf;
    // Bytes after the first LF stay in buffer, so several commands sent together are matched one
    // step at a time.
    while ((lf = buffer.find('\n')) == std::string::npos) {
      if (!wait_readable(fd)) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (!options_.record) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = buffer.substr(0, lf);
    buffer.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (options_.record) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    if (step >= options_.script.size()) {
      if (options_.otherwise.empty() || !write_all(fd, options_.otherwise)) return;
      continue;
    }
    const CliStep& current = options_.script[step++];
    // step is local to serve, so every new connection walks the script from its first step again.
    if (current.expect != "*" && current.expect != line) {
      std::lock_guard<std::mutex> lock(mutex_);
      mismatches_.push_back("expected \"" + current.expect + "\", got \"" + line + "\"");
      return;
    }
    // During a stall, incoming bytes still go to received_, even with record off.
    if (current.action == CliStep::Stall) {
      // Keep the socket open and silent until the client gives up or we stop.
      while (wait_readable(fd)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(chunk, static_cast<std::size_t>(n));
      }
      return;
    }
    if (!write_all(fd, current.reply)) return;
    // Drop writes the reply before returning, so the client gets the answer and then end of
    // stream.
    if (current.action == CliStep::Drop) return;
  }
}

}  // namespace testing_support
