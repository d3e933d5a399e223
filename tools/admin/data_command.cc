// tarnwick-admin data: check, format, query and convert data files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgp/data/base64.h"
#include "cgp/data/dataset.h"
#include "tools/admin/admin.h"
#include "tools/admin/json_mapping.h"

namespace admin {

namespace {

const char kDataHelp[] =
    "usage: tarnwick-admin data check FILE...\n"
    "       tarnwick-admin data fmt FILE [-o OUT]\n"
    "       tarnwick-admin data get FILE PATH\n"
    "       tarnwick-admin data to-json FILE\n"
    "       tarnwick-admin data from-json FILE [-o OUT]\n"
    "\n"
    "  check      FILE: ok | invalid | unreadable, one line per file\n"
    "  fmt        the file as the library writes it\n"
    "  get        the value at a dotted PATH (prefs.list.0)\n"
    "  to-json    the value as JSON (Data as {\"#data\": base64})\n"
    "  from-json  JSON back to the data format\n"
    "FILE may be - for standard input; -o writes OUT atomically, keeping its mode.\n";

enum class Loaded { kOk, kInvalid, kUnreadable };

// A copy of standard input in a file the loader can open, removed afterwards.
class StdinCopy {
 public:
  StdinCopy() = default;
  ~StdinCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StdinCopy(const StdinCopy&) = delete;
  StdinCopy& operator=(const StdinCopy&) = delete;

  bool make(const std::string& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwick-admin-XXXXXX";
    const int fd = ::mkstemp(&pattern[0]);
    if (fd < 0) return false;
    path_ = pattern;
    bool ok = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens and reads a first byte: a directory or a read error shows here.
bool readable(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n >= 0;
}

// Loads FILE ("-": standard input); tells a file that cannot be read from one that
// does not parse. Standard input is read once: a second "-" sees it empty.
Loaded load(const std::string& name, cgp::DataSet& value, bool build = true) {
  value = cgp::DataSet(cgp::Null);
  StdinCopy copy;
  std::string path = name;
  struct stat info;
  const bool regular = name != "-" && name.find('\0') == std::string::npos && ::stat(name.c_str(), &info) == 0 &&
                       S_ISREG(info.st_mode);
  if (!regular) {
    // Standard input, a pipe (/dev/stdin, <(...)), a FIFO: read exactly once. Opened
    // again by the loader, it would have lost what a first look took from it.
    std::string bytes;
    if (!read_input(name, bytes) || !copy.make(bytes)) return Loaded::kUnreadable;
    path = copy.path();
  } else {
    // Readable at all? The loader itself only says "no value".
    if (!readable(name)) return Loaded::kUnreadable;
  }
  if (!build) return cgp::DataSet::check(path) ? Loaded::kOk : Loaded::kInvalid;
  value = cgp::DataSet::load(path);
  return value->kind == cgp::Null ? Loaded::kInvalid : Loaded::kOk;
}

// Loads or says why not; false when the caller must exit with kExitRefused.
bool load_or_report(const std::string& name, cgp::DataSet& value) {
  switch (load(name, value)) {
    case Loaded::kOk: {
      // The process ends right after the command: tearing a large tree down value by
      // value would only cost time, so the one the command used is left to the exit.
      static cgp::DataSet* const kept = new cgp::DataSet;
      *kept = value;
      return true;
    }
    case Loaded::kInvalid:
      diagnostic(name, "invalid");
      return false;
    default:
      diagnostic(name, "unreadable");
      return false;
  }
}

// Results go out whole; an output that cannot be written is a failure.
int emit(const std::string& text, const std::string& out_path, const cgp::DataSet& value) {
  if (!out_path.empty()) {
    if (!cgp::DataSet::save(value, out_path)) {
      diagnostic(out_path, "cannot be written");
      return kExitRefused;
    }
    return kExitOk;
  }
  if (!write_stdout(text)) {
    diagnostic("-", "standard output cannot be written");
    return kExitRefused;
  }
  return kExitOk;
}

int check(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {});
  if (parsed.positional.empty()) throw UsageError("data check needs at least one FILE");
  std::string report;
  int status = kExitOk;
  for (const std::string& name : parsed.positional) {
    cgp::DataSet value;
    // Only whether it parses: no value is made.
    const Loaded result = load(name, value, false);
    const char* word = result == Loaded::kOk ? "ok" : result == Loaded::kInvalid ? "invalid" : "unreadable";
    if (result != Loaded::kOk) status = kExitRefused;
    report += name + ": " + word + "\n";
  }
  if (!write_stdout(report)) return kExitRefused;
  return status;
}

int fmt(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {"-o"});
  if (parsed.positional.size() != 1) throw UsageError("data fmt needs one FILE");
  cgp::DataSet value;
  if (!load_or_report(parsed.positional[0], value)) return kExitRefused;
  const std::string out_path = parsed.option("-o");
  if (!cgp::DataSet::fits_reader(value)) {
    // It loads, but written in the library's form (a ";" after every value) it would not.
    diagnostic(parsed.positional[0], "nested too deeply for the data format's reader");
    return kExitRefused;
  }
  std::string text;
  if (out_path.empty()) {
    // Rendered once into room of about the input's size, then written in one go.
    struct stat info;
    if (parsed.positional[0] != "-" && ::stat(parsed.positional[0].c_str(), &info) == 0) {
      text.reserve(static_cast<std::size_t>(info.st_size) + static_cast<std::size_t>(info.st_size) / 4 + 64);
    }
    cgp::DataSet::render(value, 0, text);
    text.push_back('\n');
  }
  return emit(text, out_path, value);
}

int get(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {});
  if (parsed.positional.size() != 2) throw UsageError("data get needs FILE and PATH");
  const std::string& name = parsed.positional[0];
  const std::string& path = parsed.positional[1];
  cgp::DataSet value;
  if (!load_or_report(name, value)) return kExitRefused;
  const cgp::DataSet found = cgp::DataSet::get(value, path, cgp::String, false);
  std::string text;
  switch (found->kind) {
    case cgp::String:
      text = found->text;
      break;
    case cgp::Data:
      text = cgp::base64_encode(found->text);
      break;
    case cgp::Array:
    case cgp::Dictionary:
      text = cgp::DataSet::render(found, 0);
      break;
    default:
      diagnostic(name, path + ": not found");
      return kExitRefused;
  }
  return emit(text + "\n", "", found);
}

int to_json(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {});
  if (parsed.positional.size() != 1) throw UsageError("data to-json needs one FILE");
  cgp::DataSet value;
  if (!load_or_report(parsed.positional[0], value)) return kExitRefused;
  std::string json, error;
  if (!data_to_json(value, json, error)) {
    diagnostic(parsed.positional[0], error);
    return kExitRefused;
  }
  return emit(json + "\n", "", value);
}

int from_json(const Args& args) {
  const ParsedArgs parsed = parse_args(args, {"-o"});
  if (parsed.positional.size() != 1) throw UsageError("data from-json needs one FILE");
  const std::string& name = parsed.positional[0];
  std::string text;
  if (!read_input(name, text)) {
    diagnostic(name, "unreadable");
    return kExitRefused;
  }
  cgp::DataSet value;
  std::string error;
  if (!json_to_data(text, value, error)) {
    diagnostic(name, error);
    return kExitRefused;
  }
  if (!cgp::DataSet::fits_reader(value)) {
    diagnostic(name, "nested too deeply for the data format's reader");
    return kExitRefused;
  }
  return emit(cgp::DataSet::render(value, 0) + "\n", parsed.option("-o"), value);
}

}  // namespace

int data_command(const Args& args) {
  if (args.empty()) throw UsageError("data needs a subcommand (check, fmt, get, to-json, from-json)");
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (sub == "--help" || sub == "-h" || sub == "help") return write_stdout(kDataHelp) ? kExitOk : kExitRefused;
  if (sub == "check") return check(rest);
  if (sub == "fmt") return fmt(rest);
  if (sub == "get") return get(rest);
  if (sub == "to-json") return to_json(rest);
  if (sub == "from-json") return from_json(rest);
  throw UsageError("unknown data subcommand " + sub);
}

}  // namespace admin
