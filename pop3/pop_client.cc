#include "pop3/pop_client.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "pop3/retr_decoder.h"
#include "support/sockets.h"

namespace hlb {

namespace {

bool is_ok(const std::string& line) {
  return line.size() >= 3 && line[0] == '+' && std::toupper(static_cast<unsigned char>(line[1])) == 'O' &&
         std::toupper(static_cast<unsigned char>(line[2])) == 'K';
}

void trim_right(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                     text[end - 1] == '\n')) {
    --end;
  }
  text.resize(end);
}

// A CR, LF or NUL would end or cut the command line on the wire and let the rest
// run as a command of its own.
bool fit_for_line(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The count of a STAT reply: decimal digits after "+OK" and blanks; anything
// else (no count, a sign, a count too large) reads as 0.
unsigned long stat_count(const std::string& line) {
  if (line.size() < 4) return 0;
  std::size_t at = 3;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  unsigned long count = 0;
  bool digits = false;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    const unsigned long digit = static_cast<unsigned long>(line[at] - '0');
    if (count > (ULONG_MAX - digit) / 10) return 0;
    count = count * 10 + digit;
    digits = true;
  }
  return digits ? count : 0;
}

}  // namespace

const char* pop_status_name(EPopStatus::Enum status) {
  switch (status) {
    case EPopStatus::Disconnected: return "Disconnected";
    case EPopStatus::Connected: return "Connected";
    case EPopStatus::ConnectFailed: return "ConnectFailed";
    case EPopStatus::BadGreeting: return "BadGreeting";
    case EPopStatus::CommandFailed: return "CommandFailed";
    case EPopStatus::LoginFailed: return "LoginFailed";
    case EPopStatus::SocketError: return "SocketError";
    case EPopStatus::Authenticated: return "Authenticated";
  }
  return "Unknown";
}

std::atomic<int> PopClient::defaultTimeout{60};

PopClient::PopClient() {
  const int seconds = defaultTimeout.load();
  timeoutMs_ = seconds < 0 ? -1 : (seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
}

PopClient::~PopClient() { drop_connection(); }

void PopClient::drop_connection() {
  if (open_) socket_close(socket_);
  open_ = false;
  socket_ = 0;
  pending_.clear();
}

void PopClient::require(EPopStatus::Enum needed) const {
  if (status_ != needed) throw status_;
}

void PopClient::fail(EPopStatus::Enum status) {
  drop_connection();
  status_ = status;
  throw status;
}

bool PopClient::receive_more() {
  if (!open_) return false;
  if (socket_receive_append_within(socket_, pending_, timeoutMs_, nullptr)) return true;
  // The socket layer has closed the descriptor already.
  open_ = false;
  socket_ = 0;
  pending_.clear();
  return false;
}

void PopClient::send_line(const std::string& line) {
  if (!open_ || !socket_send(socket_, line, true)) {
    open_ = false;
    socket_ = 0;
    fail(EPopStatus::SocketError);
  }
}

bool PopClient::ReadStatus(string& line, bool trim) {
  std::size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    if (pending_.size() >= kPopMaxStatusLine || !receive_more()) fail(EPopStatus::SocketError);
  }
  if (end >= kPopMaxStatusLine) fail(EPopStatus::SocketError);
  line.assign(pending_, 0, end + 1);
  pending_.erase(0, end + 1);
  if (trim) trim_right(line);
  if (is_ok(line)) return true;
  Quit();
  return false;
}

void PopClient::Connect(const string& host, std::uint16_t port) {
  require(EPopStatus::Disconnected);
  pending_.clear();
  const int fd = socket_create();
  if (fd < 0) fail(EPopStatus::ConnectFailed);
  socket_ = fd;
  open_ = true;
  if (!socket_connect_within(socket_, socket_address(host, port), timeoutMs_, nullptr)) {
    fail(EPopStatus::ConnectFailed);
  }
  if (!ReadStatus(lastLine_, true)) fail(EPopStatus::BadGreeting);
  greeting_ = lastLine_;
  status_ = EPopStatus::Connected;
}

void PopClient::Login(const string& user, const string& password, bool useApop) {
  require(EPopStatus::Connected);
  if (!fit_for_line(user) || !fit_for_line(password)) fail(EPopStatus::LoginFailed);
  string apop;
  if (useApop) {
    try {
      apop = ApopCommand(greeting_, user, password);
    } catch (const char*) {
      // No timestamp in the greeting: the server offers no APOP.
      apop.clear();
    }
  }
  if (!apop.empty()) {
    send_line(apop);
    if (!ReadStatus(lastLine_, true)) fail(EPopStatus::LoginFailed);
  } else {
    send_line("USER " + user);
    if (!ReadStatus(lastLine_, true)) fail(EPopStatus::LoginFailed);
    send_line("PASS " + password);
    if (!ReadStatus(lastLine_, true)) fail(EPopStatus::LoginFailed);
  }
  status_ = EPopStatus::Authenticated;
}

unsigned long PopClient::Stat() {
  require(EPopStatus::Authenticated);
  send_line("STAT");
  if (!ReadStatus(lastLine_, true)) fail(EPopStatus::CommandFailed);
  return stat_count(lastLine_);
}

bool PopClient::Delete(unsigned long number) {
  require(EPopStatus::Authenticated);
  send_line("DELE " + string(number));
  if (!ReadStatus(lastLine_, false)) fail(EPopStatus::CommandFailed);
  return true;
}

void PopClient::Retrieve(unsigned long number, std::ostream& out) {
  require(EPopStatus::Authenticated);
  send_line("RETR " + string(number));
  string statusLine;
  if (!ReadStatus(statusLine, false)) {
    trim_right(statusLine);
    lastLine_ = statusLine;
    fail(EPopStatus::CommandFailed);
  }
  RetrDecoder decoder;
  std::string text;
  for (;;) {
    const std::size_t used = decoder.feed(pending_.data(), pending_.size(), text);
    if (!text.empty()) {
      try {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      } catch (...) {
        // A stream set to throw: the rest of the message is still on the wire, so
        // the session is out of step and cannot be used any more.
        drop_connection();
        status_ = EPopStatus::SocketError;
        throw;
      }
      text.clear();
    }
    if (decoder.done()) {
      pending_.erase(0, used);  // what follows belongs to the next reply
      return;
    }
    pending_.clear();
    if (!receive_more()) fail(EPopStatus::SocketError);
  }
}

void PopClient::Quit() {
  if (open_) {
    if (socket_send(socket_, "QUIT", true)) {
      // One answer line, or whatever arrives before the time-out; either way the
      // connection ends here.
      while (pending_.find('\n') == std::string::npos && pending_.size() < kPopMaxStatusLine) {
        if (!receive_more()) break;
      }
    } else {
      open_ = false;
    }
  }
  drop_connection();
  status_ = EPopStatus::Disconnected;
}

}  // namespace hlb
