// Loading a page: the parse lock, the file, the parser run in page mode and the
// clean-up of a failed parse.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <new>

#include "cgp/data/scanner.h"
#include "cgp/wssp/builder.h"
#include "cgp/wssp/wssp.h"
#include "support/threads.h"

namespace cgp {

std::atomic<bool> wsspDebug{false};

namespace {

// What the last load was given; guarded by the parse lock.
struct LoaderState {
  hlb::string path;
  void* argument = nullptr;
};

LoaderState& loader_state() {
  static LoaderState* const state = new LoaderState;
  return *state;
}

std::string printable(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// The page grammar's actions are this builder's for the length of one parse.
class ActionsInstalled {
 public:
  explicit ActionsInstalled(parser::PageActions& actions) { parser::set_page_actions(&actions); }
  ~ActionsInstalled() { parser::set_page_actions(nullptr); }
  ActionsInstalled(const ActionsInstalled&) = delete;
  ActionsInstalled& operator=(const ActionsInstalled&) = delete;
};

std::unique_ptr<WSSPPage> parse_page(std::FILE* file, const hlb::string& path) {
  struct stat info;
  // A directory opens on some systems and reads as an error: it is no page.
  if (::fstat(::fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) return nullptr;
  // The 64-bit size: a page of exactly 4 GiB must not pass for an empty one.
  if (info.st_size == 0 && S_ISREG(info.st_mode)) return std::unique_ptr<WSSPPage>(new WSSPPage(WSSPPage::kSequence));

  wssp::PageBuilder builder;
  parser::set_input(file, path);
  parser::enter_page_mode();
  int result = 1;
  {
    ActionsInstalled installed(builder);
    try {
      result = parser::parse();
    } catch (const std::bad_alloc&) {
      // A page too large for memory fails to load; the process goes on.
      result = 2;
    }
  }
  // Closes every included file and drops the scanner's buffers, whatever happened.
  parser::release_input();
  if (result != 0) {
    builder.destroy_all();
    return nullptr;
  }
  return builder.take_tree(parser::page_result());
}

}  // namespace

std::unique_ptr<WSSPPage> WSSPPage::load(const hlb::string& path, void* argument) {
  hlb::ScopedLock hold(parser::parse_lock());
  LoaderState& state = loader_state();
  state.path = path;
  if (wsspDebug.load()) {
    hlb::lock_console() << "* WSSPPage: Loading from file " + printable(path) << hlb::unlock_console;
  }
  state.argument = argument;

  std::unique_ptr<WSSPPage> tree;
  // A NUL would cut the path short at the system call and open another file.
  if (path.find('\0') == std::string::npos) {
    parser::InputFile file(path);
    if (file.get() != nullptr) tree = parse_page(file.get(), path);
  }
  {
    hlb::ScopedLock console(hlb::console_lock());
    std::cout.flush();
  }
  return tree;
}

void* WSSPPage::loader_argument() {
  hlb::ScopedLock hold(parser::parse_lock());
  return loader_state().argument;
}

}  // namespace cgp
