// Web skin page templates (WSSP): loading a page into a tree of nodes.
//
// A page is HTML text with substitutions (%%...%%) and directives (<!--%%...-->). The
// loader runs the shared scanner in page mode and the shared parser's page grammar and
// returns the tree; evaluating a tree against data is the renderer's business.
//
// Ownership: a node owns its children; the root of a loaded tree belongs to the caller
// (load returns it as a unique_ptr). Destroying a node frees its whole subtree without
// recursion, so trees hundreds of thousands of levels deep are safe to drop.
//
// Threads: load may be called on any thread; it holds the process-wide parse lock for
// its whole run (never call it holding the console lock). Trees carry no lock: a tree
// is used by one thread at a time. No node touches any shared state on its own.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "support/string.h"

namespace cgp {

struct WSSPPage {
  enum Kind {
    kEmpty = 0,         // an omitted optional part
    kText = 1,          // template text or a quoted string: text
    kNumber = 2,        // code = the value
    kName = 3,          // text = the lower-cased identifier
    kSubstitution = 4,  // [format or empty, expression]
    kOperation = 5,     // code = the operation; children = operands
    kArrayName = 6,     // name[]: text = the lower-cased identifier
    kMenu = 7,          // code = the menu's opener; children = its parts
    kCondition = 8,     // [condition, then-part, else-part]
    kLoop = 9,          // text = loop variable; [expression, loop part, empty part]
    kSequence = 10,     // children in order
  };

  // The operation code of member access ('.'); the other codes are the page-mode
  // token codes of the scanner (see code_word in cgp/wssp/tree.h).
  static const int kMember = 321;

  int kind;
  std::vector<WSSPPage*> children;  // owned
  int code;
  hlb::string text;
  WSSPPage* parent;  // the owner; null for a root

  explicit WSSPPage(int node_kind, int node_code = 0, hlb::string node_text = hlb::string());
  ~WSSPPage();
  WSSPPage(const WSSPPage&) = delete;
  WSSPPage& operator=(const WSSPPage&) = delete;

  // Takes ownership of `child` as the last child.
  void append(WSSPPage* child);
  // The topmost node above this one (itself for a root).
  WSSPPage* root();

  // Loads the page at `path` (relative to the working directory). None when the file
  // cannot be opened or read, is a directory, or does not parse (the parser has said
  // why on standard output); an empty file gives an empty sequence. `argument` is kept
  // for the renderer until the next load (see loader_argument).
  static std::unique_ptr<WSSPPage> load(const hlb::string& path, void* argument = nullptr);
  // The argument of the last load.
  static void* loader_argument();

  // Nodes in existence in the whole process; for tests and leak checks.
  static long live_nodes();
};

// When set, every load writes "* WSSPPage: Loading from file PATH" to standard output.
extern std::atomic<bool> wsspDebug;

}  // namespace cgp
