// tarnwick-admin wssp: check web skin pages and show the tree the loader builds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cgp/wssp/tree.h"
#include "cgp/wssp/wssp.h"
#include "tools/admin/admin.h"

namespace admin {

namespace {

const char kWsspHelp[] =
    "usage: tarnwick-admin wssp check PAGE...\n"
    "       tarnwick-admin wssp tree PAGE\n"
    "\n"
    "  check  PAGE: ok | invalid | unreadable, one line per page\n"
    "  tree   the page's node tree, one node per line, two spaces per level\n"
    "INCLUDE names are looked up in the including page's directory. The loader's own\n"
    "messages go to standard error.\n";

enum class Loaded { kOk, kInvalid, kUnreadable };

// Can the page's bytes be read at all? The loader itself only says "no tree".
bool readable(const std::string& name) {
  // A name holding a NUL would be cut short by c_str and name another file, so it counts as
  // unreadable, as does the empty name.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  // Only a non-empty regular file is probed with a one-byte read, retried on EINTR; an empty file
  // or a device passes as readable without a read.
  if (ok && S_ISREG(info.st_mode) && info.st_size > 0) {
    char byte;
    ssize_t n;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    ok = n == 1;
  }
  ::close(fd);
  return ok;
}

Loaded load(const std::string& name, std::unique_ptr<cgp::WSSPPage>& page) {
  page.reset();
  // An unreadable page never reaches the loader, and page stays empty.
  if (!readable(name)) return Loaded::kUnreadable;
  page = cgp::WSSPPage::load(name);
  return page ? Loaded::kOk : Loaded::kInvalid;
}

int check(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {});
  if (parsed.positional.empty()) throw UsageError("wssp check needs at least one PAGE");
  std::string report;
  int status = kExitOk;
  for (const std::string& name : parsed.positional) {
    std::unique_ptr<cgp::WSSPPage> page;
    const Loaded result = load(name, page);
    const char* word = result == Loaded::kOk ? "ok" : result == Loaded::kInvalid ? "invalid" : "unreadable";
    // Every page is still reported after a failure; one bad page makes the exit status 1. Example
    // line: "a.wssp: invalid".
    if (result != Loaded::kOk) status = kExitRefused;
    report += name + ": " + word + "\n";
  }
  if (!write_stdout(report)) return kExitRefused;
  return status;
}

int tree(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {});
  if (parsed.positional.size() != 1) throw UsageError("wssp tree needs one PAGE");
  const std::string& name = parsed.positional[0];
  std::unique_ptr<cgp::WSSPPage> page;
  switch (load(name, page)) {
    case Loaded::kOk:
      break;
    case Loaded::kInvalid:
      diagnostic(name, "invalid");
      return kExitRefused;
    // Covers kUnreadable, the only value left.
    default:
      diagnostic(name, "unreadable");
      return kExitRefused;
  }
  if (!write_stdout(cgp::wssp::dump_tree(*page))) {
    diagnostic("-", "standard output cannot be written");
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace

int wssp_command(const Args& args) {
  if (args.empty()) throw UsageError("wssp needs a subcommand (check, tree)");
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  // Help is recognized only as the first argument; check and tree get the remaining arguments
  // without the subcommand.
  if (sub == "--help" || sub == "-h" || sub == "help") return write_stdout(kWsspHelp) ? kExitOk : kExitRefused;
  if (sub == "check") return check(rest);
  if (sub == "tree") return tree(rest);
  throw UsageError("unknown wssp subcommand " + sub);
}

}  // namespace admin
