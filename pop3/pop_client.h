// A POP3 client (RFC 1939): connect, log in with APOP or USER/PASS, count the
// messages, retrieve one into an output stream, delete, quit.
//
// Every failure is thrown as a plain `hlb::EPopStatus::Enum` value, which the
// client also keeps as its state; an operation called in the wrong state throws
// the current state unchanged and sends nothing. A client whose state is a
// failure value accepts only Quit. After any thrown failure other than a wrong
// state the connection is already closed. A reply without "+OK" closes it with
// QUIT, which makes the server commit the session's earlier DELEs: a caller that
// wants all or nothing checks message numbers against Stat() first.
//
// The client owns its socket: the destructor closes an open connection without
// sending QUIT, so deletions are committed only by an explicit Quit. Replies are
// framed by line, whatever way the network splits or joins them; every wait for
// the server (connect and each receive) is bounded by the client's time-out,
// taken from `PopClient::defaultTimeout` when the client is made.
//
// One client belongs to one thread at a time. `PopClient::defaultTimeout` may be
// set from any thread; it is read when a client is constructed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "pop3/apop.h"
#include "support/string.h"

namespace hlb {

struct EPopStatus {
  enum Enum : std::int32_t {
    Disconnected = 0,   // initial state; state after Quit
    Connected = 1,      // greeted with "+OK"; authorization pending
    ConnectFailed = 2,  // no TCP connection (or none within the time-out)
    BadGreeting = 3,    // the greeting did not begin with "+OK"
    CommandFailed = 4,  // STAT, RETR or DELE answered without "+OK"
    LoginFailed = 5,    // USER, PASS or APOP refused, or a credential unfit to send
    SocketError = 6,    // a send or receive failed, timed out, or a reply was over-long
    Authenticated = 7,  // logged in; message commands allowed
  };
};

// The name of a status value ("Disconnected", "SocketError", ...).
const char* pop_status_name(EPopStatus::Enum status);

// Longest status line accepted; a line without LF beyond this is a SocketError.
constexpr std::size_t kPopMaxStatusLine = 64 * 1024;

class PopClient {
 public:
  // Seconds a client waits for the connection and for each piece of a reply
  // before it gives up with ConnectFailed or SocketError; read by the
  // constructor. Initially 60; negative waits without limit.
  static std::atomic<int> defaultTimeout;

  PopClient();
  ~PopClient();
  PopClient(const PopClient&) = delete;
  PopClient& operator=(const PopClient&) = delete;

  // Opens a TCP connection to the dotted IPv4 address `host` (no name lookup) and
  // reads the greeting. Needs Disconnected.
  void Connect(const string& host, std::uint16_t port);
  // APOP when `useApop` and the greeting carries a timestamp, otherwise USER and
  // PASS. A user or password holding CR, LF or NUL is refused with LoginFailed
  // before anything is sent. Needs Connected.
  void Login(const string& user, const string& password, bool useApop);
  // Number of messages; 0 when the reply carries no plain decimal count. Needs
  // Authenticated.
  unsigned long Stat();
  // Writes message `number` to `out` as it arrives: LF line ends, dot-unstuffed,
  // without the status line and the terminator. A stream that fails on the way
  // does not stop the transfer (the session stays usable); check `out` after.
  // A stream that throws ends the session (state SocketError, connection closed)
  // and its exception is passed on. Needs Authenticated.
  void Retrieve(unsigned long number, std::ostream& out);
  // Marks message `number` deleted; the server removes it at Quit. Needs
  // Authenticated.
  bool Delete(unsigned long number);
  // Sends QUIT when the connection is open, reads (and ignores) the answer,
  // closes the connection. Always ends Disconnected; never throws.
  void Quit();

  const string& greeting() const { return greeting_; }
  // The descriptor while the connection is open, 0 otherwise.
  int socket() const { return open_ ? socket_ : 0; }
  bool is_open() const { return open_; }
  EPopStatus::Enum status() const { return status_; }
  const string& lastLine() const { return lastLine_; }

  // This client's time-out in milliseconds (negative: none).
  int timeout_ms() const { return timeoutMs_; }
  void set_timeout_ms(int timeout_ms) { timeoutMs_ = timeout_ms; }

 private:
  // Reads one reply line (through its LF) into `line`. True for "+OK" (any letter
  // case). Otherwise Quit() and false. A failed receive: SocketError thrown.
  bool ReadStatus(string& line, bool trim);
  // Receives more bytes onto pending_; false (connection closed) on failure.
  bool receive_more();
  void send_line(const std::string& line);
  void require(EPopStatus::Enum needed) const;
  [[noreturn]] void fail(EPopStatus::Enum status);
  // Closes without a word to the server.
  void drop_connection();

  string greeting_;
  int socket_ = 0;
  bool open_ = false;  // socket_ names a live descriptor of ours
  EPopStatus::Enum status_ = EPopStatus::Disconnected;
  string lastLine_;
  std::string pending_;  // received bytes not yet consumed
  int timeoutMs_;
};

}  // namespace hlb
