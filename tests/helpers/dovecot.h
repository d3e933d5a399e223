// A private Dovecot POP3 server for end-to-end tests of the POP3 client and tool.
//
// DovecotServer writes a configuration of its own into a fresh directory under
// /tmp (never touching /etc/dovecot or a system instance): POP3 only, on a free
// port of 127.0.0.1, no TLS, plain and APOP logins against a passwd-file with
// clear-text passwords, Maildir homes for an unprivileged uid inside the
// directory, and every run, state and log file there too. It checks the file with
// `doveconf -n`, starts `dovecot -F` as its child and, in the destructor, stops
// that child by pid, waits for it and removes the directory.
//
// Messages are files put straight into a user's Maildir/new; Dovecot numbers
// them in file-name order, which is the order add_message was called in.
//
// When Dovecot cannot be started, tests skip locally and fail under CI
// (DOVECOT_START_OR_SKIP, for GoogleTest). The benchmarks use the same server, so
// this file does not depend on GoogleTest. Everything here is used from the
// thread that made the server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// True under CI: a Dovecot that will not start is then a failure, not a reason to skip.
bool dovecot_required();

struct MailUser {
  std::string name;
  std::string password;
};

class DovecotServer {
 public:
  // Users "alice" (password "secret") and "bob" (password "hunter2") unless given.
  DovecotServer();
  explicit DovecotServer(std::vector<MailUser> users);
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  bool running() const { return pid_ > 0; }
  // Why the server is not running.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // Delivers `content` (written as given, usually with LF line ends) as the user's
  // next message. False when the file cannot be written.
  bool add_message(const std::string& user, const std::string& content);
  // The contents of the user's message files (new and cur), in file-name order.
  std::vector<std::string> messages(const std::string& user) const;
  // Dovecot's log so far: it names the login method ("method=APOP", "method=PLAIN").
  std::string log() const;
  // Waits until the log holds `text` after its first `from` bytes. Dovecot's log
  // process writes lines some time after the event, even after the session ended.
  bool wait_for_log(const std::string& text, std::size_t from = 0, int timeout_ms = 10000) const;

 private:
  bool start(const std::vector<MailUser>& users);
  void stop();

  std::string dir_;
  std::string error_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int sequence_ = 0;
};

#define DOVECOT_START_OR_SKIP(server)                                                     \
  do {                                                                                    \
    if (!(server).running()) {                                                            \
      if (::testing_support::dovecot_required()) FAIL() << "Dovecot: " << (server).error(); \
      GTEST_SKIP() << "Dovecot not available: " << (server).error();                      \
    }                                                                                     \
  } while (0)

}  // namespace testing_support
