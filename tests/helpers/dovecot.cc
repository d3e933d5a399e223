/*
 * Runs a private Dovecot POP3 server for tests. A short temporary directory holds its
 * configuration, a plain-text password file, one Maildir per user owned by uid and gid 65534, its
 * log and its run state. The constructor makes the directory and calls start up to three times,
 * since the loopback port picked by free_port can be taken before Dovecot binds it. start checks
 * the configuration with doveconf, forks dovecot in the foreground and waits until it greets or
 * dies. Tests drop messages into a Maildir with add_message, read them back with messages and
 * watch the log; the destructor stops the master and deletes the tree.
 */
#include "dovecot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Dovecot refuses uid 0 for mail; 65534 (nobody) is unprivileged everywhere.
constexpr uid_t kMailUid = 65534;
constexpr gid_t kMailGid = 65534;

// nftw callback; with FTW_DEPTH a directory is visited after its contents, so remove finds it
// already empty.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Whole file as bytes; a missing file gives an empty string, so error texts can still be built
// from it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True only if writing and closing succeeded; the file is truncated first, so a rewrite keeps no
// old bytes.
bool spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

// A port of 127.0.0.1 that nobody listened on a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel pick an unused port, which getsockname reports; the socket
  // is closed right after, so the port is free only until someone else binds it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // 0 on any failure, which start treats as an error.
  return port;
}

// Runs `argv` with standard output and error into `output`; its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit 126 marks a failed redirection and 127 a failed exec, so the caller sees a nonzero
    // status either way.
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Retried when a signal interrupts the wait, so the child's status is not lost.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 for a failed fork or a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once the server on `port` sends a greeting line.
bool greets(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    pollfd entry{fd, POLLIN, 0};
    char buffer[256];
    // Ready means a first reply starting with '+', as a POP3 +OK greeting does, within 2 seconds;
    // QUIT then lets the server close the session.
    ok = ::poll(&entry, 1, 2000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0 && buffer[0] == '+';
    if (ok) ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

std::string configuration(const std::string& dir, std::uint16_t port) {
  std::ostringstream conf;
  conf << "protocols = pop3\n"
       << "listen = 127.0.0.1\n"
       << "ssl = no\n"
       << "disable_plaintext_auth = no\n"
       // With apop among the mechanisms the greeting carries the timestamp.
       << "auth_mechanisms = plain apop\n"
       << "auth_failure_delay = 0\n"
       << "base_dir = " << dir << "/run\n"
       << "state_dir = " << dir << "/state\n"
       << "log_path = " << dir << "/dovecot.log\n"
       << "info_log_path = " << dir << "/dovecot.log\n"
       << "default_login_user = dovenull\n"
       << "default_internal_user = dovecot\n"
       << "mail_location = maildir:~/Maildir\n"
       << "passdb {\n  driver = passwd-file\n  args = " << dir << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << kMailUid << " gid=" << kMailGid << " home=" << dir
       << "/home/%u\n}\n"
       << "service pop3-login {\n  inet_listener pop3 {\n    port = " << port
       << "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n"
       // Otherwise every failed login slows down the next ones from the same address.
       << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  return conf.str();
}

}  // namespace

// True only when the CI environment variable is exactly "true"; any other value, or none, gives
// false.
bool dovecot_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

DovecotServer::DovecotServer() : DovecotServer({{"alice", "secret"}, {"bob", "hunter2"}}) {}

DovecotServer::DovecotServer(std::vector<MailUser> users) {
  // Short: Dovecot's unix socket paths under base_dir must stay below 108 bytes.
  char pattern[] = "/tmp/twdc-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the created path.
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  // The login and mail processes run unprivileged and must reach their files here.
  ::chmod(dir_.c_str(), 0755);
  // The port is free only until someone else takes it: try again on a clash.
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    if (start(users)) break;
  }
}

DovecotServer::~DovecotServer() {
  stop();
  // FTW_PHYS keeps the walk from following symbolic links out of the tree; at most 16 descriptors
  // stay open during it.
  if (!dir_.empty()) ::nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The homes and Maildirs must exist and belong to the mail user before Dovecot starts. The
// configuration is checked before the fork, so a bad one shows doveconf's text rather than just an
// early exit.
bool DovecotServer::start(const std::vector<MailUser>& users) {
  std::string passwd;
  for (const MailUser& user : users) {
    // One passwd-file line per user, of the form name:{PLAIN}password.
    passwd += user.name + ":{PLAIN}" + user.password + "\n";
    const std::string home = dir_ + "/home/" + user.name;
    ::mkdir((dir_ + "/home").c_str(), 0755);
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/Maildir").c_str(), 0700);
    for (const char* sub : {"new", "cur", "tmp"}) {
      const std::string path = home + "/Maildir/" + sub;
      ::mkdir(path.c_str(), 0700);
      // A failing chown, for example without the privilege to give files to another user, ends
      // start with error_ set.
      if (::chown(path.c_str(), kMailUid, kMailGid) != 0) {
        error_ = "cannot give " + path + " to the mail user";
        return false;
      }
    }
    if (::chown((home + "/Maildir").c_str(), kMailUid, kMailGid) != 0 ||
        ::chown(home.c_str(), kMailUid, kMailGid) != 0) {
      error_ = "cannot give " + home + " to the mail user";
      return false;
    }
  }
  const std::string conf = dir_ + "/dovecot.conf";
  // A new port for each attempt, written into the configuration below.
  port_ = free_port();
  if (port_ == 0 || !spit(dir_ + "/passwd", passwd) || !spit(conf, configuration(dir_, port_))) {
    error_ = "cannot write the configuration";
    return false;
  }
  ::chmod((dir_ + "/passwd").c_str(), 0644);
  // doveconf -n fails on a configuration it cannot accept; its output then goes into error_.
  if (run_program({"doveconf", "-n", "-c", conf}, dir_ + "/doveconf.txt") != 0) {
    error_ = "doveconf refused the configuration: " + slurp(dir_ + "/doveconf.txt");
    return false;
  }

  const std::string output = dir_ + "/stdout.txt";
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    // Standard input from /dev/null, output and error into stdout.txt; -F below keeps the master
    // in this child, so pid_ is the master and waitpid sees its end.
    if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    ::execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Up to 15 seconds in steps of 50 ms: an exit of the child fails at once with its output and
  // log, a greeting succeeds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "dovecot ended at start: " + slurp(output) + slurp(dir_ + "/dovecot.log");
      return false;
    }
    if (greets(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "dovecot did not greet on port " + std::to_string(port_) + ": " + slurp(dir_ + "/dovecot.log");
  // A master that runs but never greets is stopped, so the next attempt does not find it holding
  // base_dir.
  stop();
  return false;
}

void DovecotServer::stop() {
  // pid_ is -1 when never started or already stopped.
  if (pid_ <= 0) return;
  // The master takes its children down with it; a new master on this base_dir
  // would refuse to start while this one lives, so wait for the end.
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Polls every 20 ms for up to 10 seconds; after that SIGKILL and a blocking wait reap the
  // master.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

bool DovecotServer::add_message(const std::string& user, const std::string& content) {
  char name[64];
  // Zero-padded numbers make names sort as text in delivery order, e.g. 00000009 before 00000010.
  std::snprintf(name, sizeof name, "%08d.tarnwick", ++sequence_);
  const std::string maildir = dir_ + "/home/" + user + "/Maildir/";
  // Written in tmp and renamed, as a delivery agent does, so the server never
  // sees half a message.
  const std::string temporary = maildir + "tmp/" + name;
  if (!spit(temporary, content) || ::chown(temporary.c_str(), kMailUid, kMailGid) != 0) return false;
  // false if the write, the chown or the rename fails; the message appears in new only through the
  // rename.
  return ::rename(temporary.c_str(), (maildir + "new/" + name).c_str()) == 0;
}

// Contents of every message in new and cur, names starting with '.' skipped.
std::vector<std::string> DovecotServer::messages(const std::string& user) const {
  std::vector<std::string> names;
  for (const char* sub : {"new", "cur"}) {
    const std::string path = dir_ + "/home/" + user + "/Maildir/" + sub;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(path + "/" + entry->d_name);
      }
      ::closedir(dir);
    }
  }
  // File names without the directory decide the order: cur's flag suffixes keep it.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Compares from the last slash on, so a message moved from new to cur keeps its place among
    // the rest.
    return a.substr(a.rfind('/')) < b.substr(b.rfind('/'));
  });
  std::vector<std::string> contents;
  for (const std::string& name : names) contents.push_back(slurp(name));
  return contents;
}

std::string DovecotServer::log() const { return slurp(dir_ + "/dovecot.log"); }

// Polls every 20 ms until `text` shows up at or after byte `from` of the log, or the timeout
// passes; `from` lets a caller ignore lines logged before its own action.
bool DovecotServer::wait_for_log(const std::string& text, std::size_t from, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string content = log();
    if (content.size() > from && content.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
