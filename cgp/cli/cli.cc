/*
 * Client session for a line-based administration protocol over a TCP socket: connecting, logging
 * in, sending commands and reading numeric status lines and data. The normal constructor connects,
 * then logs in with APOP or user/pass, then asks for inline mode; the Adopt constructor takes over
 * a socket that is already connected. Call builds a command line from a table row through
 * BuildCommandLine, and Run sends it, checks the status and reads any result, either from the rest
 * of the status line or from the next line. Several pieces of state span calls: the current
 * command with its password range for error text, the pending buffer of bytes received but not yet
 * consumed, and the last code, message and inline data. Every failure leaves through Fail, which
 * throws CLIException.
 */
#include "cgp/cli/cli.h"

#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/time.h>

#include "cgp/cli/catalogue.h"
#include "pop3/apop.h"
#include "support/sockets.h"

namespace cgp {

// Defaults used by the constructor without arguments; defaultTimeout is in seconds, and 0 or less
// leaves waits unbounded by ApplyTimeout.
string CLI::defaultHost = "127.0.0.1";
std::uint16_t CLI::defaultPort = 106;
string CLI::defaultUser;
string CLI::defaultPassword;
bool CLI::defaultSecureLogin = true;
int CLI::defaultTimeout = 60;

namespace {

const char kArgumentMessage[] = "invalid or missing argument";
const char kWriteMessage[] = "Can't Write to socket";
const char kReadMessage[] = "Can't Read from socket";

// Converts seconds to milliseconds, so 60 gives 60000; a non-positive setting gives -1.
int timeout_ms() { return CLI::defaultTimeout > 0 ? CLI::defaultTimeout * 1000 : -1; }

// A line holding one of these would end early on the wire and the rest would run
// as a second command.
bool unsafe_line(const std::string& line) { return line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

bool NeedsQuoting(const string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '@' || c == '.' || c == '-';
    if (!plain) return true;
  }
  return false;
}

// A throwing constructor never runs the destructor, so the socket is closed here before the
// exception is rethrown.
CLI::CLI(const string& host, std::uint16_t port, const string& user, const string& password, bool secureLogin_)
    : secureLogin(secureLogin_) {
  try {
    Connect(host, port);
    Login(user, password);
  } catch (...) {
    CloseSocket();
    throw;
  }
}

CLI::CLI() : CLI(defaultHost, defaultPort, defaultUser, defaultPassword, defaultSecureLogin) {}

// Sends no login; the caller states whether the connection is already in inline mode.
CLI::CLI(Adopt, int connectedSocket, bool inlineMode_) : socket(connectedSocket), open(true), inlineMode(inlineMode_) {
  ApplyTimeout();
}

// Quit failures are swallowed because a destructor must not throw; the socket is closed in either
// case.
CLI::~CLI() {
  if (!open) return;
  try {
    Quit();
  } catch (const CLIException&) {
  }
  CloseSocket();
}

void CLI::CloseSocket() {
  if (open) hlb::socket_close(socket);
  open = false;
  socket = 0;
}

// Shows the command with the password range replaced by "***", but only when that range lies
// inside the command text: start 12 and length 8 on a 20-character command turn its last 8
// characters into "***".
void CLI::Fail(const string& failMessage, int failCode) {
  string shown = command;
  if (secretLength > 0 && secretStart + secretLength <= shown.size()) shown.replace(secretStart, secretLength, "***");
  throw CLIException(shown, failMessage, failCode);
}

// Any earlier connection is closed first, and a failed connect closes the new descriptor before
// throwing.
void CLI::Connect(const string& host, std::uint16_t port) {
  CloseSocket();
  const int fd = hlb::socket_create();
  if (fd < 0) Fail("Can't Connect to host", kCannotConnect);
  socket = fd;
  open = true;
  if (!hlb::socket_connect_within(socket, hlb::socket_address(host, port), timeout_ms(), nullptr)) {
    CloseSocket();
    Fail("Can't Connect to host", kCannotConnect);
  }
  ApplyTimeout();
}

void CLI::ApplyTimeout() {
  // Every later wait is bounded by the same time-out, inside the blocking calls
  // themselves: a lock-step session then costs one system call per receive.
  if (defaultTimeout <= 0) return;
  // Sets both the receive and the send time-out to defaultTimeout whole seconds.
  timeval limit{};
  limit.tv_sec = defaultTimeout;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Both user and password are checked for line breaks and NUL before any byte goes out. APOP is
// used when secureLogin is set and the greeting holds '<'; a '<' with no later '>' is refused.
// Otherwise the user line must draw the password-needed code before the password is sent.
void CLI::Login(const string& user, const string& password) {
  if (unsafe_line(user) || unsafe_line(password)) {
    command = "Login";
    secretLength = 0;
    Fail(kArgumentMessage, kArgumentRefused);
  }
  const string greeting = ReadOneLine(true);
  const std::size_t open_bracket = greeting.find('<');
  if (secureLogin && open_bracket != std::string::npos) {
    command = "APOP";
    secretLength = 0;
    if (greeting.find('>', open_bracket) == std::string::npos) {
      CloseSocket();
      Fail("Invalid Server Prompt", kLoginRefused);
    }
    string line;
    try {
      line = hlb::ApopCommand(greeting, user, password);
    } catch (const char*) {
      CloseSocket();
      Fail("Invalid Server Prompt", kLoginRefused);
    }
    SendLine(line);
  } else {
    command = "Login";
    secretLength = 0;
    SendLine("user " + user);
    ReadResponse();
    // The refusal text is saved because Quit reads a new response into `message`; a failing Quit
    // is ignored so that the login refusal is the error reported.
    if (code != kCodePasswordNeeded) {
      const string refused = message;
      try {
        Quit();
      } catch (const CLIException&) {
      }
      Fail(refused, kLoginRefused);
    }
    SendLine("pass " + password);
  }
  ReadResponse();
  if (code != kCodeOK) {
    const string refused = message;
    try {
      Quit();
    } catch (const CLIException&) {
    }
    Fail(refused, kLoginRefused);
  }
  SendLine("inline");
  ReadResponse();
  // When the server refuses inline mode, inlineMode stays false and ReadData reads the data from a
  // following line instead.
  inlineMode = code == kCodeOK || code == kCodeOKInline;
}

// The socket is closed whether or not the server acknowledges Quit; a failure is rethrown only
// after closing.
void CLI::Quit() {
  if (!open) return;
  try {
    SendLine("Quit");
    CheckResponse();
  } catch (const CLIException&) {
    CloseSocket();
    throw;
  }
  CloseSocket();
}

// An unsafe line is refused before the open check, so it never reaches the socket even on a live
// session.
void CLI::SendLine(const string& line) {
  if (unsafe_line(line)) Fail(kArgumentMessage, kArgumentRefused);
  if (!open) Fail(kWriteMessage, kConnectionFailed);
  if (!hlb::socket_send(socket, line, true)) {
    // The socket layer has closed the descriptor already.
    open = false;
    socket = 0;
    Fail(kWriteMessage, kConnectionFailed);
  }
}

void CLI::SendAndCheck(const string& line) {
  SendLine(line);
  CheckResponse();
}

void CLI::SendCommand(const string& line) {
  command = "SendCommand";
  secretLength = 0;
  SendAndCheck(line);
}

// Returns one line including its '\n' and leaves any bytes after it in `pending` for the next
// call. scanned keeps each search to the bytes that arrived since the last one.
string CLI::ReadOneLine(bool bounded) {
  std::size_t scanned = 0;
  std::string chunk;
  for (;;) {
    const std::size_t lf = pending.find('\n', scanned);
    if (lf != std::string::npos) {
      string line(pending.substr(0, lf + 1));
      pending.erase(0, lf + 1);
      return line;
    }
    scanned = pending.size();
    // A status line has no business being this long; an inline data line may be.
    if (bounded && pending.size() >= kMaxStatusLine && pending.compare(0, 4, "201 ") != 0) {
      // Dropping the buffer and closing the socket keeps the oversized line from being read as a
      // later response.
      pending.clear();
      CloseSocket();
      Fail("Bad server response: line too long", kConnectionFailed);
    }
    if (!open) Fail(kReadMessage, kConnectionFailed);
    // The receive time-out set at connect bounds the wait: one call per chunk.
    if (!hlb::socket_receive(socket, chunk)) {
      open = false;
      socket = 0;
      Fail(kReadMessage, kConnectionFailed);
    }
    pending += chunk;
  }
}

// Unbounded, because data lines outside inline mode can be far longer than a status line.
string CLI::ReadLine() { return ReadOneLine(false); }

// Splits the status line at its first space: "123 text\r\n" gives code 123 and message "text\r\n",
// keeping the line ending. A line that starts with a space, has no space, or has no leading number
// fails.
void CLI::ReadResponse() {
  lastLine = ReadOneLine(true);
  const std::size_t space = lastLine.find(' ');
  if (space == std::string::npos || space == 0) Fail("Bad server response: " + lastLine, kConnectionFailed);
  // Read as a stream would read a long: blanks skipped, a sign, digits up to the
  // first non-digit, 0 when there are none.
  const std::string head = lastLine.substr(0, space);
  code = std::strtol(head.c_str(), nullptr, 10);
  if (code == 0) Fail("Bad server response, no Error code: " + lastLine, kConnectionFailed);
  // For the inline code, the rest of the status line is the data and the message is set to "OK".
  if (code == kCodeOKInline) {
    inlineData = lastLine.substr(space + 1);
    message = "OK";
  } else {
    message = lastLine.substr(space + 1);
  }
}

void CLI::CheckResponse() {
  ReadResponse();
  if (code != kCodeOK && code != kCodeOKInline) Fail(message, kServerRefused);
}

string CLI::ReadData() {
  if (code == kCodeOKInline) return inlineData;
  // In inline mode the data would have been on the response line: there is none.
  if (inlineMode) return string();
  // Outside inline mode, a line without the inline code is followed by its data on the next line.
  return ReadLine();
}

// In inline mode a status without the inline code carries no data and gives a Null DataSet;
// otherwise the text is kept in parseText and parsed.
DataSet CLI::ReadDataSet() {
  if (code != kCodeOKInline && inlineMode) return DataSet(Null);
  if (code == kCodeOKInline) {
    parseText = inlineData;
  } else {
    parseText = ReadData();
  }
  return ParseData(parseText);
}

bool CLI::IsCluster() {
  command = "GetClusterDomainDefaults";
  secretLength = 0;
  SendLine(command);
  ReadResponse();
  const bool member = code == kCodeOK || code == kCodeOKInline;
  // Outside inline mode the value follows on a line of its own; leaving it would
  // make it the answer to the next command.
  if (code == kCodeOK && !inlineMode) ReadLine();
  // Any other status code returns false without throwing, unlike CheckResponse.
  return member;
}

void CLI::RequireString(const string& value) {
  if (value.empty()) Fail(kArgumentMessage, kArgumentRefused);
}

void CLI::RequireData(const DataSet& value, int kind) {
  bool good = false;
  // A null value, a different kind or an empty value fails, and so does any kind other than the
  // three compared here.
  if (value) {
    if (kind == String) good = value->kind == String && !value->text.empty();
    if (kind == Array) good = value->kind == Array && !value->elements.empty();
    if (kind == Dictionary) good = value->kind == Dictionary && !value->entries.empty();
  }
  if (!good) Fail(kArgumentMessage, kArgumentRefused);
}

// Plain words pass through unchanged; anything else is wrapped in double quotes with its content
// left as it is, so "a b" becomes "\"a b\"".
string CLI::ToCLI(const string& s) {
  if (!NeedsQuoting(s)) return s;
  string quoted;
  quoted.reserve(s.size() + 2);
  quoted += '"';
  quoted += s;
  quoted += '"';
  return quoted;
}

string CLI::ToCLI(const DataSet& d) {
  string out;
  RenderData(d, out, 0);
  return out;
}

void CLI::RenderData(const DataSet& d, string& out, int depth) {
  // Null values and kinds other than string, dictionary and array write nothing.
  if (!d) return;
  switch (d->kind) {
    case String:
      out += ToCLI(d->text);
      return;
    case Dictionary:
    case Array:
      break;
    default:
      return;
  }
  // Also what stops a value that contains itself.
  if (depth >= kMaxDataNesting) Fail(kArgumentMessage, kArgumentRefused);
  // Dictionaries are written as {key=value;} with a ';' after every entry, arrays as (a,b) with
  // commas between; a dictionary holding x = "1" and y = an array of "a b" becomes {x=1;y=("a
  // b");}.
  if (d->kind == Dictionary) {
    out += '{';
    for (const auto& entry : d->entries) {
      out += ToCLI(entry.first);
      out += '=';
      RenderData(entry.second, out, depth + 1);
      out += ';';
    }
    out += '}';
    return;
  }
  out += '(';
  bool first = true;
  for (const DataSet& element : d->elements) {
    if (!first) out += ',';
    first = false;
    RenderData(element, out, depth + 1);
  }
  out += ')';
}

CLICallResult CLI::Call(const CommandRow& row, const std::vector<CLIArgument>& arguments) {
  // When a selector row's flag is false, the call goes to the row before it with the flag argument
  // removed, so (name, false) runs the plain row with (name).
  if (row.selector >= 0 && row.selector < static_cast<int>(arguments.size()) && !arguments[row.selector].flag) {
    // The flag picks the plain variant, whose parameters are this row's without it.
    std::vector<CLIArgument> plain = arguments;
    plain.erase(plain.begin() + row.selector);
    return Call(CommandTable()[row.index - 1], plain);
  }
  command = row.word;
  secretLength = 0;
  std::string line;
  std::size_t start = 0;
  std::size_t length = 0;
  BuildCommandLine(*this, row, arguments, line, start, length);
  // From here the command text is the full line with its password range, so errors raised while
  // running mask the secret.
  command = line;
  secretStart = start;
  secretLength = length;
  return Run(row, arguments);
}

CLICallResult CLI::Run(const CommandRow& row, const std::vector<CLIArgument>&) {
  CLICallResult result;
  result.kind = row.result;
  // Flag rows return true on success; a server refusal carrying the wrong-password code returns
  // the result without setting flag, and every other failure is rethrown.
  if (row.result == CLIResult::Flag) {
    try {
      SendAndCheck(command);
    } catch (const CLIException& failure) {
      // Only this command's own refusal of the password means "wrong".
      if (failure.code == kServerRefused && code == kCodeWrongPassword) return result;
      throw;
    }
    result.flag = true;
    return result;
  }
  // Data rows return the parsed DataSet; Text rows keep only a string value, and any other value
  // leaves the text unset.
  SendAndCheck(command);
  if (row.result == CLIResult::Data) {
    result.data = ReadDataSet();
  } else if (row.result == CLIResult::Text) {
    const DataSet value = ReadDataSet();
    if (value && value->kind == String) result.text = value->text;
  }
  return result;
}

}  // namespace cgp
