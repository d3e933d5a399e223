/*
 * Implements a fake NNTP server whose one thread accepts loopback connections and serves them one
 * at a time. It reads LF-ended lines, records each in commands_ and answers QUIT, MODE READER,
 * AUTHINFO USER/PASS, GROUP and ARTICLE from the configured groups. A Connection holds the
 * per-connection state (selected group, login progress, bytes sent) for a single serve() call.
 * Close-after-greeting, stall, split and drop faults pick connections by their zero-based accept
 * index through applies(), while the article pause applies to every connection.
 */
#include "helpers/fake_nntp_server.h"

#include <climits>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// kEveryConnection matches any index; otherwise only the connection with that zero-based accept
// index is affected.
bool applies(int fault_connection, int index) {
  return fault_connection == kEveryConnection || fault_connection == index;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Splits "WORD rest" at the first space; the word upper-cased.
std::pair<std::string, std::string> split_command(const std::string& line) {
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return {upper(line), ""};
  // Only the word is upper-cased, so "group Alt.Test" looks up the group "Alt.Test" with its case
  // kept.
  return {upper(line.substr(0, space)), line.substr(space + 1)};
}

bool parse_number(const std::string& text, int& number) {
  // At most ten digits and no sign: "9999999999" fits a long long and then fails the INT_MAX
  // check, so stoll cannot throw here.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long long value = std::stoll(text);
  if (value > INT_MAX) return false;
  number = static_cast<int>(value);
  return true;
}

std::string computed_group_reply(const std::string& name, const FakeNewsgroup& group) {
  // The map keeps numbers sorted and unique, so articles 3 and 7 plus a raw reply for 5 give "211
  // 3 3 7 name", and a number present in both counts once.
  std::map<int, bool> numbers;
  for (const auto& article : group.articles) numbers[article.first] = true;
  for (const auto& reply : group.raw_replies) numbers[reply.first] = true;
  if (numbers.empty()) return "211 0 1 0 " + name;
  return "211 " + std::to_string(numbers.size()) + " " + std::to_string(numbers.begin()->first) + " " +
         std::to_string(numbers.rbegin()->first) + " " + name;
}

}  // namespace

std::string nntp_article_reply(int number, const std::string& text, const std::string& code) {
  std::string reply = code + " " + std::to_string(number) + " <" + std::to_string(number) + "@fake.invalid>\r\n";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Dot-stuffing: a body line starting with '.' gets a second one, so no body line can be read
    // as the final ".".
    if (!line.empty() && line[0] == '.') reply += '.';
    reply += line;
    reply += "\r\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  reply += ".\r\n";
  return reply;
}

struct FakeNntpServer::Connection {
  Connection(int fd_, int index_) : fd(fd_), index(index_) {}
  int fd;
  int index;
  std::size_t sent = 0;  // bytes sent on this connection, for the split offsets
  std::string current_group;
  bool group_selected = false;
  std::string pending_user;
  bool user_given = false;
  bool authenticated = false;
  bool stalled = false;
};

FakeNntpServer::FakeNntpServer(FakeNntpOptions options) : options_(std::move(options)) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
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
  thread_ = std::thread(&FakeNntpServer::run, this);
}

FakeNntpServer::~FakeNntpServer() {
  // The flag, the wake byte and shutdown on the listener together make wait_readable and pause
  // both return, whichever one the thread is blocked in.
  stopping_.store(true);
  if (wake_pipe_[1] >= 0) {
    char byte = 0;
    ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> FakeNntpServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

bool FakeNntpServer::wait_closed(int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return closed_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return closed_ >= count; });
}

bool FakeNntpServer::wait_readable(int fd) const {
  for (;;) {
    if (stopping_.load()) return false;
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno != EINTR) return false;
    // Any event on the pipe stops the wait. Any event on fd, POLLHUP or POLLERR included, counts
    // as readable, and the following recv or accept then reports the end.
    if (entries[1].revents != 0) return false;
    if (entries[0].revents != 0) return true;
  }
}

// Sleeps ms milliseconds unless the wake pipe holds a byte, which cuts the pause short at
// shutdown.
void FakeNntpServer::pause(int ms) const {
  pollfd entry{wake_pipe_[0], POLLIN, 0};
  ::poll(&entry, 1, ms);
}

void FakeNntpServer::run() {
  while (wait_readable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Only EINTR and ECONNABORTED are retried; any other accept error ends the thread, and no
      // later connection is served.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // fetch_add returns the value before the increment, so the first connection has index 0.
    int index = accepted_.fetch_add(1);
    serve(fd, index);
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closed_;
    }
    closed_changed_.notify_all();
  }
}

void FakeNntpServer::serve(int fd, int index) {
  // Each write must leave at once, or the split offsets would be merged again.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection connection(fd, index);
  if (!send_line(connection, options_.greeting)) return;
  // The greeting goes out first, so the client reads a whole greeting and then end of stream.
  if (options_.close_after_greeting.enabled && applies(options_.close_after_greeting.connection, index)) {
    return;
  }
  std::string received;
  int command_index = 0;
  for (;;) {
    std::size_t end;
    while ((end = received.find('\n')) == std::string::npos) {
      if (!wait_readable(fd)) return;
      char chunk[4096];
      ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    std::string line = received.substr(0, end);
    received.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    }
    // From the given zero-based command on this connection, lines are still read and recorded but
    // never answered, until the peer closes or the server stops.
    if (command_index == options_.stall.command && applies(options_.stall.connection, index)) {
      connection.stalled = true;
    }
    ++command_index;
    if (connection.stalled) continue;
    if (!answer(connection, line)) return;
  }
}

bool FakeNntpServer::answer(Connection& connection, const std::string& command) {
  auto [word, argument] = split_command(command);
  if (word == "QUIT") {
    send_line(connection, "205 bye");
    return false;
  }
  if (word == "MODE" && upper(argument) == "READER") return send_line(connection, options_.mode_reader_reply);
  if (word == "AUTHINFO") {
    auto [kind, value] = split_command(argument);
    if (kind == "USER") {
      connection.pending_user = value;
      connection.user_given = true;
      return send_line(connection, "381 Enter password");
    }
    if (kind == "PASS") {
      // PASS clears user_given whether or not it succeeds, so a retry needs another AUTHINFO USER.
      if (!connection.user_given) return send_line(connection, "482 Authentication commands issued out of sequence");
      connection.user_given = false;
      if (connection.pending_user == options_.user && value == options_.password) {
        connection.authenticated = true;
        return send_line(connection, "281 Authentication succeeded");
      }
      return send_line(connection, "481 Authentication failed");
    }
    return send_line(connection, "501 Syntax error");
  }
  if (word == "GROUP") {
    auto found = options_.groups.find(argument);
    if (found == options_.groups.end()) {
      connection.group_selected = false;
      return send_line(connection, "411 No such group");
    }
    // The lookup comes first, so an unknown group gets 411 before 480. A 480 leaves any earlier
    // selection as it was.
    if (found->second.requires_auth && !connection.authenticated) {
      return send_line(connection, "480 Authentication required");
    }
    std::string reply = found->second.group_reply.empty() ? computed_group_reply(found->first, found->second)
                                                          : found->second.group_reply;
    // A configured group_reply not starting with 211 still answers GROUP but leaves no group
    // selected, so ARTICLE then gets 412.
    connection.group_selected = reply.compare(0, 3, "211") == 0;
    if (connection.group_selected) connection.current_group = found->first;
    return send_line(connection, reply);
  }
  if (word == "ARTICLE") {
    int number = 0;
    // Syntax is checked before selection, so "ARTICLE <id>" gets 501 even when no group is
    // selected.
    if (!parse_number(argument, number)) return send_line(connection, "501 Syntax error");
    if (!connection.group_selected) return send_line(connection, "412 No newsgroup selected");
    const FakeNewsgroup& group = options_.groups.at(connection.current_group);
    std::string reply;
    // A raw reply for a number takes precedence over a stored article with the same number and is
    // sent byte for byte.
    if (auto raw = group.raw_replies.find(number); raw != group.raw_replies.end()) {
      reply = raw->second;
    } else if (auto article = group.articles.find(number); article != group.articles.end()) {
      reply = nntp_article_reply(number, article->second, options_.article_code);
    } else {
      return send_line(connection, "423 No such article number");
    }
    const FakeNntpOptions::Drop& drop = options_.drop;
    if (drop.article == number && drop.group == connection.current_group &&
        applies(drop.connection, connection.index)) {
      // after_bytes 10 sends the reply's first ten bytes; when after_bytes exceeds the reply's
      // size, substr yields the whole reply.
      send_bytes(connection, reply.substr(0, drop.after_bytes));
      // Half-close first so that what was sent arrives before the end of stream.
      ::shutdown(connection.fd, SHUT_WR);
      return false;
    }
    const FakeNntpOptions::Pause& stop = options_.pause;
    // A pause point at or past the end of the reply is ignored, and the reply is sent without a
    // pause.
    if (stop.article == number && stop.group == connection.current_group && stop.after_bytes < reply.size()) {
      if (!send_bytes(connection, reply.substr(0, stop.after_bytes))) return false;
      pause(stop.ms);
      return send_bytes(connection, reply.substr(stop.after_bytes));
    }
    return send_bytes(connection, reply);
  }
  return send_line(connection, "500 What?");
}

bool FakeNntpServer::send_line(Connection& connection, const std::string& line) {
  return send_bytes(connection, line + "\r\n");
}

bool FakeNntpServer::send_bytes(Connection& connection, const std::string& bytes) {
  // Split offsets count bytes from the start of the connection, greeting included, not from the
  // start of this string.
  const bool splitting = applies(options_.split.connection, connection.index);
  std::size_t position = 0;
  while (position < bytes.size()) {
    std::size_t piece_end = bytes.size();
    if (splitting) {
      for (std::size_t offset : options_.split.offsets) {
        // Only offsets strictly inside the remaining bytes cut, and the smallest one wins in any
        // order. With sent 100, 50 bytes left and offsets 130 and 120, the first piece is 20
        // bytes; on the next pass sent is 120, and 130 cuts again.
        if (offset > connection.sent && offset < connection.sent + (piece_end - position)) {
          piece_end = position + (offset - connection.sent);
        }
      }
    }
    while (position < piece_end) {
      ssize_t count = ::send(connection.fd, bytes.data() + position, piece_end - position, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      position += static_cast<std::size_t>(count);
      connection.sent += static_cast<std::size_t>(count);
    }
    // The pause falls between pieces only, never after the last one.
    if (position < bytes.size()) pause(options_.split.pause_ms);
  }
  return true;
}

}  // namespace testing_support
