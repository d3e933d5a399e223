#include "support/sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlb {

namespace {

std::atomic<bool> started{false};

// Longest single wait, so that a cancel flag is seen promptly.
constexpr int kWaitSliceMs = 100;

// Waits until `fd` reports one of `events` (or an error or hang-up, which the
// following call will report properly). False on time-out, cancel or a failed poll.
bool wait_for(int fd, short events, int timeout_ms, const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (cancel != nullptr && cancel->load()) return false;
    int slice = kWaitSliceMs;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Round up so that the last slice does not end just before the deadline.
      slice = static_cast<int>(std::clamp<long long>(left + 1, 0, kWaitSliceMs));
    }
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, slice);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (timeout_ms >= 0 && Clock::now() >= deadline) return false;
  }
}

// One recv of at most one chunk; closes the descriptor when nothing came.
bool receive_chunk(int fd, std::string& buffer, bool append) {
  char chunk[kSocketReceiveChunk];
  ssize_t count;
  do {
    count = ::recv(fd, chunk, sizeof chunk, 0);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    ::close(fd);
    return false;
  }
  if (append) {
    buffer.append(chunk, static_cast<std::size_t>(count));
  } else {
    buffer.assign(chunk, static_cast<std::size_t>(count));
  }
  return true;
}

bool receive_within(int fd, std::string& buffer, int timeout_ms, const std::atomic<bool>* cancel,
                    bool append) {
  // Within a long reply the next chunk is usually waiting already: take it without a
  // poll, and wait only when nothing has arrived yet.
  char chunk[kSocketReceiveChunk];
  ssize_t count;
  do {
    count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  if (count > 0) {
    if (append) {
      buffer.append(chunk, static_cast<std::size_t>(count));
    } else {
      buffer.assign(chunk, static_cast<std::size_t>(count));
    }
    return true;
  }
  if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    ::close(fd);
    return false;
  }
  if (!wait_for(fd, POLLIN, timeout_ms, cancel)) {
    ::close(fd);
    return false;
  }
  return receive_chunk(fd, buffer, append);
}

}  // namespace

bool socket_startup() {
  started.store(true);
  return true;
}

void socket_cleanup() {}

int socket_create(bool udp) {
  started.store(true);
  if (udp) return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

sockaddr_in socket_address(const string& address, std::uint16_t port) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr.s_addr = ::inet_addr(address.c_str());
  return result;
}

bool socket_connect(int fd, const sockaddr_in& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool socket_connect_within(int fd, const sockaddr_in& address, int timeout_ms,
                           const std::atomic<bool>* cancel) {
  if (address.sin_addr.s_addr == htonl(INADDR_ANY) || address.sin_port == 0) return false;
  if (cancel != nullptr && cancel->load()) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;

  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (wait_for(fd, POLLOUT, timeout_ms, cancel)) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return connected;
}

bool socket_listen(int fd, std::uint16_t port) {
  // Linux ignores a one-byte option value (EINVAL), so the flag is passed as an int.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  return ::listen(fd, 5) == 0;
}

int socket_accept(int fd, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  return ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
}

int socket_close(int& fd) {
  int result = ::close(fd);
  fd = 0;
  return result;
}

bool socket_receive(int fd, std::string& buffer) { return receive_chunk(fd, buffer, false); }

bool socket_wait_readable(int fd, int timeout_ms, const std::atomic<bool>* cancel) {
  return wait_for(fd, POLLIN, timeout_ms, cancel);
}

bool socket_receive_within(int fd, std::string& buffer, int timeout_ms,
                           const std::atomic<bool>* cancel) {
  return receive_within(fd, buffer, timeout_ms, cancel, false);
}

bool socket_receive_append_within(int fd, std::string& buffer, int timeout_ms,
                                  const std::atomic<bool>* cancel) {
  return receive_within(fd, buffer, timeout_ms, cancel, true);
}

bool socket_read_line(int fd, std::string& line, std::string& buffer) {
  line.clear();
  for (;;) {
    const std::size_t end = buffer.find_first_of("\r\n");
    if (end == std::string::npos) {
      // The whole buffer is part of the line; the next chunk replaces it.
      line += buffer;
      if (!socket_receive(fd, buffer)) return false;
      continue;
    }
    line.append(buffer, 0, end);
    std::size_t width = 1;
    if (end + 1 < buffer.size()) {
      const char first = buffer[end];
      const char second = buffer[end + 1];
      if ((first == '\r' && second == '\n') || (first == '\n' && second == '\r')) width = 2;
    }
    buffer.erase(0, end + width);
    return true;
  }
}

bool socket_send(int fd, const std::string& text, bool append_crlf) {
  std::string data = text;
  if (append_crlf) data += "\r\n";
  ssize_t sent;
  do {
    sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 || static_cast<std::size_t>(sent) != data.size()) {
    ::close(fd);
    return false;
  }
  // Not sticky in the kernel, hence after every send; fails harmlessly on non-TCP sockets.
  int quick_ack = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick_ack, sizeof quick_ack);
  return true;
}

}  // namespace hlb
