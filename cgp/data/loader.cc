// Loading data files: the parse lock, the file, the parser run and its diagnostics.
#include <cstdio>
#include <new>

#include "cgp/data/dataset.h"
#include "cgp/data/scanner.h"
#include "support/threads.h"

namespace cgp {

namespace parser {

hlb::MutexInterface& parse_lock() {
  // Never destroyed: a load on a thread that outlives main must still find it.
  static hlb::SimpleMutex* const lock = new hlb::SimpleMutex;
  return *lock;
}

// Diagnostic lines share standard output with the filter protocol: a control byte
// (a raw line feed in a token, a path with a CR) would break the line in two.
static std::string printable(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

void report_error(const char* message, const std::string& near) {
  std::string text = "* while parsing \"" + printable(fileName) + "\" file: " + message + " : near \"" +
                     printable(near) + "\" (" + std::to_string(line) + ":" + std::to_string(column) + ")";
  hlb::lock_console() << text << hlb::unlock_console;
}

}  // namespace parser

namespace {

void trace(const std::string& line) {
  if (datasetTrace.load()) hlb::lock_console() << parser::printable(line) << hlb::unlock_console;
}

}  // namespace

DataSet DataSet::load(const hlb::string& path) { return load(path, DataSet(Null)); }

namespace {

// One parse of `path` under the parse lock; with `build`, `result` gets the value.
bool run_parse(const hlb::string& path, bool build, DataSet& result) {
  // A NUL would cut the path short at the system call and open another file.
  if (path.find('\0') != std::string::npos) return false;
  parser::InputFile file(path);
  if (file.get() == nullptr) return false;
  bool ok = false;
  parser::clear_pool();
  parser::set_input(file.get(), path);
  parser::enter_data_mode();
  try {
    ok = parser::parse(build) == 0;
    if (ok && build) result = parser::data_result();
  } catch (const std::bad_alloc&) {
    // A value too large for memory: the load fails, the process goes on.
    ok = false;
    result = DataSet(Null);
  }
  parser::release_input();
  parser::clear_pool();
  return ok;
}

}  // namespace

DataSet DataSet::load(const hlb::string& path, const DataSet& parent) {
  hlb::ScopedLock hold(parser::parse_lock());
  trace("* Dataset: Loading from file " + path);
  DataSet result(Null);
  run_parse(path, true, result);
  if (result->kind == Null) {
    trace("* Dataset: File " + path + " not found or can't be read");
  } else {
    result->parent = parent;
  }
  return result;
}

bool DataSet::check(const hlb::string& path) {
  hlb::ScopedLock hold(parser::parse_lock());
  DataSet unused;
  return run_parse(path, false, unused);
}

}  // namespace cgp
