// tarnwick-admin pop3: check a mailbox login, count, retrieve, delete and fetch
// messages with the library's POP3 client.
//
// Connection options follow the sub-command; the password comes only from
// TARNWICK_PASSWORD or --password-file. Nothing here prints a password or a
// command line. Messages are written to their destination as they arrive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <streambuf>
#include <string>
#include <ostream>
#include <vector>

#include "pop3/pop_client.h"
#include "tools/admin/admin.h"

namespace admin {

namespace {

using hlb::EPopStatus;

constexpr int kExitCannotConnect = 3;
constexpr int kExitProtocol = 4;  // the connection failed, timed out, or the server broke the protocol
constexpr int kExitLoginRefused = 5;
constexpr int kExitOutput = 6;  // a result could not be written here

const char kHelp[] =
    "usage: tarnwick-admin pop3 SUB [OPTIONS] [ARGS]\n"
    "\n"
    "  check                      log in and out\n"
    "  stat                       print the number of messages\n"
    "  retr N [--out FILE]        write message N to standard output or FILE\n"
    "  dele N...                  delete messages (all are checked before any is deleted)\n"
    "  fetch --dir DIR [--delete] write every message to DIR/<n>.eml; with --delete,\n"
    "                             delete each one once its file is safely stored\n"
    "\n"
    "options:\n"
    "  --host A.B.C.D        server address (default 127.0.0.1)\n"
    "  --port N              server port (default 110)\n"
    "  --user NAME           mailbox user (required)\n"
    "  --timeout SECONDS     limit on connecting and on each wait for the server (default 60)\n"
    "  --plain               log in with USER/PASS, never APOP\n"
    "  --require-apop        refuse a server whose greeting offers no APOP\n"
    "  --password-file FILE  the password is the file's first line\n"
    "\n"
    "The password is read from TARNWICK_PASSWORD unless --password-file is given.\n"
    "Exit status: 0 done, 1 refused by the server or not found, 2 usage, 3 cannot\n"
    "connect, 4 connection or protocol failure, 5 login refused, 6 output not written.\n";

// Raised by the sub-commands for a failure with its own exit code.
struct Failure {
  int code;
  std::string message;
};

// An ostream over a descriptor the caller owns, remembering whether every write
// succeeded (a full disk, a closed pipe).
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~DescriptorBuffer() override { sync(); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  bool ok() const { return ok_; }
  int error() const { return error_; }

 protected:
  int sync() override {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && ok_) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        error_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return ok_ ? 0 : -1;
  }
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

 private:
  int fd_;
  bool ok_ = true;
  int error_ = 0;
  char buffer_[65536];
};

// A file written under a temporary name beside its final one and put in place
// only once its content is on disk; removed when not committed.
class StagedFile {
 public:
  explicit StagedFile(std::string path) : path_(std::move(path)) {
    const std::size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    temp_ = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + "." + name + ".XXXXXX";
    fd_ = ::mkostemp(&temp_[0], O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
    created_ = fd_ >= 0;
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !committed_) ::unlink(temp_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

  // Syncs the data and moves the file to its name. With `replace` false an
  // existing file of that name is kept and the commit fails with EEXIST.
  bool commit(bool replace) {
    if (fd_ < 0) return false;
    // mkostemp makes the file private; the final one gets what the umask allows,
    // as any file the user creates would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0 || ::fsync(fd_) != 0) return fail();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail();
    if (replace) {
      if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail();
    } else {
      // link refuses to replace what is there, where rename would not.
      if (::link(temp_.c_str(), path_.c_str()) != 0) return fail();
      ::unlink(temp_.c_str());
    }
    committed_ = true;
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail();
    const bool synced = ::fsync(dir) == 0;
    if (!synced) error_ = errno;
    ::close(dir);
    return synced;
  }

 private:
  bool fail() {
    error_ = errno;
    return false;
  }

  std::string path_;
  std::string dir_;
  std::string temp_;
  int fd_ = -1;
  int error_ = 0;
  bool created_ = false;
  bool committed_ = false;
};

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 110;
  std::string user;
  std::string password;
  bool apop = true;
  bool requireApop = false;
};

bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::strtoul(text.c_str(), nullptr, 10);
  return value >= 1 && value <= max;
}

bool fit_for_line(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// What a thrown client status means for the tool.
Failure failure_of(EPopStatus::Enum status, const hlb::PopClient& client) {
  switch (status) {
    case EPopStatus::ConnectFailed:
      return {kExitCannotConnect, "cannot connect"};
    case EPopStatus::BadGreeting:
      return {kExitProtocol, "server refused the connection: " + client.lastLine()};
    case EPopStatus::LoginFailed:
      return {kExitLoginRefused, "login refused: " + client.lastLine()};
    case EPopStatus::CommandFailed:
      return {kExitRefused, "server refused: " + client.lastLine()};
    case EPopStatus::SocketError:
      return {kExitProtocol, "connection failed or timed out"};
    default:
      return {kExitProtocol, std::string("unexpected client state ") + hlb::pop_status_name(status)};
  }
}

// Server texts end up on the terminal: keep them printable.
std::string printable(std::string text) {
  for (char& c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

void open_session(hlb::PopClient& client, const Settings& settings) {
  client.Connect(settings.host, settings.port);
  if (settings.requireApop) {
    try {
      hlb::ApopCommand(client.greeting(), settings.user, settings.password);
    } catch (const char*) {
      client.Quit();
      throw Failure{kExitLoginRefused, "the server offers no APOP login (--require-apop)"};
    }
  }
  client.Login(settings.user, settings.password, settings.apop);
}

std::string message_path(const std::string& dir, unsigned long number) {
  return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + std::to_string(number) + ".eml";
}

// The lowest n in 1..count for which DIR/<n>.eml exists (as any kind of entry),
// or 0. A directory that cannot be read takes nothing: the rename refuses a name
// already there in any case.
unsigned long first_taken_number(const std::string& dir, unsigned long count) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  unsigned long lowest = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
    const std::string digits = name.substr(0, name.size() - 4);
    // Only the spelling message_path writes: no sign, no leading zero.
    if (digits[0] == '0') continue;
    unsigned long number;
    if (!parse_number(digits, count, number)) continue;
    if (lowest == 0 || number < lowest) lowest = number;
  }
  ::closedir(listing);
  return lowest;
}

int run_check(hlb::PopClient& client, const Settings& settings) {
  open_session(client, settings);
  bool apop = false;
  if (settings.apop) {
    try {
      hlb::ApopCommand(client.greeting(), settings.user, settings.password);
      apop = true;
    } catch (const char*) {
    }
  }
  client.Quit();
  return write_stdout(std::string("login ok (") + (apop ? "APOP" : "USER/PASS") + ")\n") ? static_cast<int>(kExitOk) : kExitOutput;
}

int run_stat(hlb::PopClient& client, const Settings& settings) {
  open_session(client, settings);
  const unsigned long count = client.Stat();
  client.Quit();
  return write_stdout(std::to_string(count) + "\n") ? static_cast<int>(kExitOk) : kExitOutput;
}

int run_retr(hlb::PopClient& client, const Settings& settings, unsigned long number, const std::string& out) {
  if (out.empty()) {
    open_session(client, settings);
    DescriptorBuffer buffer(1);
    std::ostream stream(&buffer);
    client.Retrieve(number, stream);
    stream.flush();
    client.Quit();
    if (!buffer.ok()) throw Failure{kExitOutput, std::string("standard output: ") + std::strerror(buffer.error())};
    return kExitOk;
  }
  // Nothing is left at FILE unless the whole message is there.
  StagedFile file(out);
  if (file.fd() < 0) throw Failure{kExitOutput, out + ": " + std::strerror(file.error())};
  open_session(client, settings);
  {
    DescriptorBuffer buffer(file.fd());
    std::ostream stream(&buffer);
    client.Retrieve(number, stream);
    stream.flush();
    client.Quit();
    if (!buffer.ok()) throw Failure{kExitOutput, out + ": " + std::strerror(buffer.error())};
  }
  if (!file.commit(true)) throw Failure{kExitOutput, out + ": " + std::strerror(file.error())};
  return kExitOk;
}

int run_dele(hlb::PopClient& client, const Settings& settings, const std::vector<unsigned long>& numbers) {
  open_session(client, settings);
  // A refused DELE ends the session with QUIT, which commits the ones before it:
  // check every number first so that a typo deletes nothing.
  const unsigned long count = client.Stat();
  for (unsigned long number : numbers) {
    if (number > count) {
      throw Failure{kExitRefused, "no message " + std::to_string(number) + " (the mailbox holds " +
                                      std::to_string(count) + "); nothing deleted"};
    }
  }
  for (unsigned long number : numbers) client.Delete(number);
  client.Quit();
  return kExitOk;
}

int run_fetch(hlb::PopClient& client, const Settings& settings, const std::string& dir, bool remove) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw Failure{kExitOutput, dir + ": not a directory"};
  }
  open_session(client, settings);
  const unsigned long count = client.Stat();
  // Files are never replaced: a name already taken stops the fetch before any
  // message is retrieved. The directory is read once: the count is the server's
  // word and may be anything.
  const unsigned long taken = first_taken_number(dir, count);
  if (taken != 0) throw Failure{kExitOutput, message_path(dir, taken) + " exists; nothing fetched"};
  for (unsigned long number = 1; number <= count; ++number) {
    const std::string path = message_path(dir, number);
    StagedFile file(path);
    int error = file.error();
    if (file.fd() >= 0) {
      DescriptorBuffer buffer(file.fd());
      std::ostream stream(&buffer);
      client.Retrieve(number, stream);
      stream.flush();
      if (!buffer.ok()) error = buffer.error();
    }
    if (error == 0 && !file.commit(false)) error = file.error();
    if (error != 0) {
      // What is stored stays stored; QUIT commits the deletions of exactly those.
      client.Quit();
      throw Failure{kExitOutput, path + ": " + std::strerror(error)};
    }
    if (!write_stdout(path + "\n")) {
      client.Quit();
      throw Failure{kExitOutput, "standard output: cannot write"};
    }
    // The file is durable now, so the server's copy may go.
    if (remove) client.Delete(number);
  }
  client.Quit();
  return kExitOk;
}

}  // namespace

int pop3_command(const Args& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    return write_stdout(kHelp) ? kExitOk : kExitRefused;
  }
  const std::string sub = args[0];
  const std::string subject = "pop3 " + sub;
  for (const std::string& arg : args) {
    if (arg == "--password" || arg.compare(0, 11, "--password=") == 0 || arg == "--pass" || arg == "-p") {
      throw UsageError("a password is never given as an argument: set TARNWICK_PASSWORD or use --password-file");
    }
  }
  const ParsedArgs parsed =
      parse_args(Args(args.begin() + 1, args.end()),
                 {"--host", "--port", "--user", "--timeout", "--password-file", "--out", "--dir"},
                 {"--plain", "--require-apop", "--delete", "--help"});
  if (parsed.has("--help")) return write_stdout(kHelp) ? kExitOk : kExitRefused;

  Settings settings;
  if (parsed.has("--host")) settings.host = parsed.option("--host");
  {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(settings.host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255) {
      throw UsageError("--host needs a dotted IPv4 address");
    }
  }
  if (parsed.has("--port")) {
    unsigned long port;
    if (!parse_number(parsed.option("--port"), 65535, port)) throw UsageError("--port needs a number 1-65535");
    settings.port = static_cast<std::uint16_t>(port);
  }
  if (parsed.has("--timeout")) {
    unsigned long seconds;
    if (!parse_number(parsed.option("--timeout"), INT_MAX / 1000, seconds)) {
      throw UsageError("--timeout needs a positive number of seconds");
    }
    hlb::PopClient::defaultTimeout = static_cast<int>(seconds);
  }
  settings.user = parsed.option("--user");
  if (settings.user.empty()) throw UsageError("--user is required");
  if (!fit_for_line(settings.user)) throw UsageError("--user must not hold a line break");
  settings.apop = !parsed.has("--plain");
  settings.requireApop = parsed.has("--require-apop");
  if (settings.requireApop && !settings.apop) throw UsageError("--plain and --require-apop exclude each other");

  // Sub-command arguments.
  std::vector<unsigned long> numbers;
  const std::string out = parsed.option("--out");
  const std::string dir = parsed.option("--dir");
  const bool remove = parsed.has("--delete");
  auto only = [&](std::initializer_list<const char*> allowed) {
    for (const auto& option : parsed.options) {
      bool fine = option.first == "--host" || option.first == "--port" || option.first == "--user" ||
                  option.first == "--timeout" || option.first == "--password-file" || option.first == "--plain" ||
                  option.first == "--require-apop";
      for (const char* name : allowed) fine = fine || option.first == name;
      if (!fine) throw UsageError(option.first + " does not go with " + sub);
    }
  };
  if (sub == "check" || sub == "stat") {
    only({});
    if (!parsed.positional.empty()) throw UsageError(sub + " takes no arguments");
  } else if (sub == "retr" || sub == "dele") {
    only({"--out"});
    if (sub == "dele" && parsed.has("--out")) throw UsageError("--out does not go with dele");
    if (parsed.positional.empty() || (sub == "retr" && parsed.positional.size() != 1)) {
      throw UsageError(sub == "retr" ? "retr needs one message number" : "dele needs message numbers");
    }
    for (const std::string& text : parsed.positional) {
      unsigned long number;
      if (!parse_number(text, ULONG_MAX, number)) throw UsageError("not a message number: " + printable(text));
      // A second DELE of one message is refused, which would end the session.
      if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    }
  } else if (sub == "fetch") {
    only({"--dir", "--delete"});
    if (dir.empty()) throw UsageError("fetch needs --dir DIR");
    if (!parsed.positional.empty()) throw UsageError("fetch takes no arguments");
  } else {
    throw UsageError("unknown pop3 command " + printable(sub));
  }

  std::string error;
  if (!read_secret(parsed.option("--password-file"), settings.password, error)) {
    diagnostic(subject, error);
    return parsed.has("--password-file") ? kExitRefused : kExitUsage;
  }
  // The first line only; one trailing CR goes with its line end.
  const std::size_t lineEnd = settings.password.find('\n');
  if (lineEnd != std::string::npos) settings.password.resize(lineEnd);
  if (!settings.password.empty() && settings.password.back() == '\r') settings.password.pop_back();
  if (!fit_for_line(settings.password)) {
    diagnostic(subject, "the password holds a line break or NUL byte; nothing sent");
    return kExitUsage;
  }

  hlb::PopClient client;
  try {
    if (sub == "check") return run_check(client, settings);
    if (sub == "stat") return run_stat(client, settings);
    if (sub == "retr") return run_retr(client, settings, numbers[0], out);
    if (sub == "dele") return run_dele(client, settings, numbers);
    return run_fetch(client, settings, dir, remove);
  } catch (EPopStatus::Enum status) {
    const Failure failure = failure_of(status, client);
    diagnostic(subject, printable(failure.message));
    return failure.code;
  } catch (const Failure& failure) {
    diagnostic(subject, printable(failure.message));
    return failure.code;
  }
}

}  // namespace admin
