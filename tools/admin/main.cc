// tarnwick-admin: global options and the group table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include "tools/admin/admin.h"

#ifndef TARNWICK_VERSION
// When the build defines no TARNWICK_VERSION, --version prints "tarnwick-admin unknown".
#define TARNWICK_VERSION "unknown"
#endif

namespace admin {

// The server's tables and its Router (server_command.cc).
int server_command(const Args& args);
// Unlike the other groups, these two also receive the --trace, --cli and --timeout words given
// before the group name, placed ahead of their own arguments.
int route_command(const Args& args);

namespace {

// The name must equal the command-line word exactly, and run receives only the words after the
// group name.
struct Group {
  const char* name;
  int (*run)(const Args& args);
  const char* help;
};

// One line per group.
const Group kGroups[] = {
    {"data", data_command, "check, format, query and convert the mail server's data files"},
    {"pop3", pop3_command, "check a mailbox login; count, retrieve, delete and fetch messages"},
    {"cli", cli_command, "run the mail server's administration commands over its CLI port"},
    {"server", server_command, "the mail server's domains, aliases, lists, mailbox paths and account counts"},
    {"route", route_command, "where the mail server's Router sends an address"},
    {"wssp", wssp_command, "check web skin pages and show the tree the loader builds"},
};

void print_usage(std::ostream& out) {
  out << "usage: tarnwick-admin [-C DIR] GROUP SUB ...\n"
         "       tarnwick-admin --help | --version\n"
         "\n"
         "  -C DIR     change to DIR first\n"
         "  --help     this text; GROUP --help describes a group\n"
         "  --version  the version\n"
         "\n"
         "groups:\n";
  for (const Group& group : kGroups) {
    std::string name = group.name;
    // Pads each name to ten columns so the help texts line up; resize would also cut a longer
    // name, and every name shown here is six characters or fewer.
    name.resize(10, ' ');
    out << "  " << name << " " << group.help << "\n";
  }
  out << "\nSee tarnwick-admin(1).\n";
}

// A standard descriptor the tool was started without would be handed to the next
// file or socket it opens: answers meant for standard output would then go to a POP3
// or CLI server as commands, or into a file being written. Each one missing is held by
// /dev/null opened the wrong way round, so that using it still fails as on a closed
// descriptor.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor is replaced only when fcntl reports EBADF; an open descriptor, or any other
    // failure, leaves it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // open returns the lowest free descriptor, so a missing fd usually comes back as itself and
    // needs no dup2; for example, with 0 closed, open yields 0.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

// Flushes stdio and cerr first so text they still hold comes out before this line. Because main
// points cout at cerr's buffer, this also covers the library's reports. The line then goes
// straight to descriptor 2, retried on EINTR and on partial writes, and is silently dropped on any
// other failure.
void diagnostic(const std::string& subject, const std::string& reason) {
  std::string line = "tarnwick-admin: " + subject + ": " + reason + "\n";
  std::fflush(stderr);
  std::cerr.flush();
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Returns false on a write error or a zero-byte write. Part of the text may already have been
// written by then.
bool write_stdout(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// "-" reads standard input, which is left open afterwards. A name holding NUL is refused because
// c_str would cut it short and open another file. On a read error the result is false, but bytes
// keeps what arrived before it.
bool read_input(const std::string& name, std::string& bytes) {
  bytes.clear();
  int fd = 0;
  if (name != "-") {
    if (name.find('\0') != std::string::npos) return false;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd != 0) ::close(fd);
  return ok;
}

// Splits on LF, drops one CR at each line end and skips empty lines. For example, "a\r\n\nb" gives
// "a" and "b": the first line loses its CR, the empty second line is dropped, and the last line
// needs no LF.
std::vector<std::string> input_lines(const std::string& input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// A non-empty file option wins and may be "-" for standard input. Otherwise the environment
// variable is used, and a set but empty value is accepted. Only one line end is removed, LF and
// then CR: "pw\r\n" becomes "pw", but "pw\n\n" keeps one LF.
bool read_secret(const std::string& file_option, std::string& secret, std::string& error) {
  secret.clear();
  if (!file_option.empty()) {
    if (!read_input(file_option, secret)) {
      error = file_option + ": cannot read the password file";
      return false;
    }
  } else {
    const char* value = std::getenv("TARNWICK_PASSWORD");
    if (value == nullptr) {
      error = "no password: set TARNWICK_PASSWORD or give --password-file";
      return false;
    }
    secret = value;
  }
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return true;
}

// Returns the first match, or an empty string when the option is absent. A flag's value is also
// empty, so only has() tells the two apart.
std::string ParsedArgs::option(const std::string& name) const {
  for (const auto& o : options) {
    if (o.first == name) return o.second;
  }
  return std::string();
}

bool ParsedArgs::has(const std::string& name) const {
  for (const auto& o : options) {
    if (o.first == name) return true;
  }
  return false;
}

ParsedArgs parse_args(const Args& args, const std::vector<std::string>& with_value,
                      const std::vector<std::string>& flags) {
  ParsedArgs parsed;
  bool only_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", an empty word and anything not starting with '-' are positional; after "--"
    // every word is.
    if (only_positional || arg == "-" || arg.empty() || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    bool known = false;
    for (const std::string& name : with_value) {
      if (arg != name) continue;
      // The value is the next word whatever it looks like, so "--user --plain" takes "--plain" as
      // the user. A spelling such as "--host=x" matches no name and is reported as unknown.
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      if (parsed.has(arg)) throw UsageError(arg + " given twice");
      parsed.options.emplace_back(arg, args[++i]);
      known = true;
    }
    for (const std::string& name : flags) {
      if (arg != name) continue;
      // A flag may repeat and adds one entry each time; only value options refuse a second use.
      parsed.options.emplace_back(arg, std::string());
      known = true;
    }
    if (!known) throw UsageError("unknown option " + arg);
  }
  return parsed;
}

}  // namespace admin

int main(int argc, char** argv) {
  using namespace admin;
  hold_standard_descriptors();
  // The library reports on standard output, where a helper of the mail server must;
  // here standard output carries results, so its lines go to standard error unchanged.
  std::cout.rdbuf(std::cerr.rdbuf());

  Args args(argv + 1, argv + argc);
  std::size_t at = 0;
  // server and route: options of theirs given before the group, and a base directory
  // that could not be entered (their exit status 3).
  Args carried;
  std::string unusableDirectory;
  try {
    while (at < args.size() && !args[at].empty() && args[at][0] == '-') {
      const std::string& option = args[at];
      if (option == "--help" || option == "-h") {
        std::string text;
        {
          std::ostringstream out;
          print_usage(out);
          text = out.str();
        }
        // The text is built in memory first so that a failed write to standard output turns into
        // kExitRefused.
        return write_stdout(text) ? kExitOk : kExitRefused;
      }
      if (option == "--version") {
        return write_stdout(std::string("tarnwick-admin ") + TARNWICK_VERSION + "\n") ? kExitOk : kExitRefused;
      }
      if (option == "-C") {
        if (at + 1 >= args.size()) throw UsageError("-C needs a directory");
        const std::string& directory = args[at + 1];
        // A failed chdir is reported, but parsing goes on, so later usage errors are still found.
        // The exit status is chosen once the group is known.
        if (::chdir(directory.c_str()) != 0) {
          diagnostic(directory, std::strerror(errno));
          unusableDirectory = directory;
        }
        at += 2;
        continue;
      }
      if (option == "--trace" || option == "--cli" || option == "--timeout") {
        // --trace carries one word and the others carry two, copied verbatim. For example,
        // "--timeout 5 route x" gives the route group {"--timeout","5","x"}.
        const std::size_t words = option == "--trace" ? 1 : 2;
        if (at + words > args.size()) throw UsageError(option + " needs a value");
        carried.insert(carried.end(), args.begin() + static_cast<long>(at), args.begin() + static_cast<long>(at + words));
        at += words;
        continue;
      }
      throw UsageError("unknown option " + option);
    }
    if (at >= args.size()) throw UsageError("no group given");
    const std::string name = args[at];
    const bool serverGroup = name == "server" || name == "route";
    // This is tested before the carried-option check, so a bad directory ends the run with 3 or
    // kExitRefused rather than a usage error.
    if (!unusableDirectory.empty()) return serverGroup ? 3 : kExitRefused;
    if (!carried.empty() && !serverGroup) throw UsageError(carried[0] + " belongs to the server and route groups");
    if (serverGroup) {
      carried.insert(carried.end(), args.begin() + static_cast<long>(at) + 1, args.end());
      return name == "server" ? server_command(carried) : route_command(carried);
    }
    // The server and route entries are never reached here, because the branch above returns first.
    // They sit in the table for the usage listing.
    for (const Group& group : kGroups) {
      if (name == group.name) return group.run(Args(args.begin() + static_cast<long>(at) + 1, args.end()));
    }
    throw UsageError("unknown group " + name);
  } catch (const UsageError& error) {
    diagnostic("usage", std::string(error.what()) + " (tarnwick-admin --help)");
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    diagnostic("error", "out of memory");
    return kExitRefused;
  } catch (const std::exception& error) {
    // A group lets nothing else escape; should one, it is still a diagnostic, not an abort.
    diagnostic("error", error.what());
    return kExitRefused;
  }
}
