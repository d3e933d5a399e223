// The page grammar's node builders and the registry of one parse.
#include "cgp/wssp/builder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/threads.h"

namespace cgp {
namespace wssp {

namespace {

// Diagnostic lines share standard output with the filter protocol: a control byte in
// a name would break the line in two.
std::string printable(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

}  // namespace

int page_number(const std::string& digits) {
  errno = 0;
  const long value = std::strtol(digits.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

PageBuilder::~PageBuilder() { destroy_all(); }

int PageBuilder::add(WSSPPage* node) {
  // A node the registry cannot hold would be lost on the failure path: free it here.
  try {
    registry_.push_back(node);
  } catch (...) {
    delete node;
    throw;
  }
  ++live_;
  return static_cast<int>(registry_.size() - 1);
}

WSSPPage* PageBuilder::at(int handle) const {
  if (handle < 0 || static_cast<std::size_t>(handle) >= registry_.size()) return nullptr;
  return registry_[static_cast<std::size_t>(handle)];
}

WSSPPage* PageBuilder::part(int handle) {
  WSSPPage* node = at(handle);
  if (node != nullptr) return node;
  return at(add(new WSSPPage(WSSPPage::kEmpty)));
}

void PageBuilder::discard(int handle) {
  WSSPPage* node = at(handle);
  if (node == nullptr) return;
  registry_[static_cast<std::size_t>(handle)] = nullptr;
  --live_;
  // Children still here stay registered (as roots of their own) and are freed with
  // the rest of the parse's leftovers, never twice.
  for (WSSPPage* child : node->children) child->parent = nullptr;
  node->children.clear();
  delete node;
}

int PageBuilder::leaf(int kind, const std::string& text) {
  WSSPPage* node = nullptr;
  switch (kind) {
    case WSSPPage::kNumber:
      node = new WSSPPage(kind, page_number(text));
      break;
    case WSSPPage::kName:
    case WSSPPage::kArrayName: {
      hlb::string name(text);
      name.to_lower();
      node = new WSSPPage(kind, 0, std::move(name));
      break;
    }
    default:
      node = new WSSPPage(kind, 0, text);
  }
  return add(node);
}

int PageBuilder::node(int kind, int code, std::initializer_list<int> children) {
  const int handle = add(new WSSPPage(kind, code));
  WSSPPage* self = at(handle);
  for (int child : children) self->append(part(child));
  return handle;
}

int PageBuilder::array_name(int name) {
  WSSPPage* node = at(name);
  if (node != nullptr) node->kind = WSSPPage::kArrayName;
  return name;
}

int PageBuilder::append(int sequence, int element) {
  if (sequence < 0 || at(sequence) == nullptr) sequence = add(new WSSPPage(WSSPPage::kSequence));
  WSSPPage* list = at(sequence);
  WSSPPage* item = at(element);
  if (item == nullptr) return sequence;
  if (item->kind == WSSPPage::kText && !list->children.empty() && list->children.back()->kind == WSSPPage::kText) {
    // Adjacent text runs (a page's lines, text around an INCLUDE) become one node.
    list->children.back()->text += item->text;
    discard(element);
    return sequence;
  }
  list->append(item);
  return sequence;
}

int PageBuilder::format_list(int code, int list) {
  const int handle = add(new WSSPPage(WSSPPage::kOperation, code));
  WSSPPage* format = at(handle);
  WSSPPage* elements = at(list);
  if (elements != nullptr) {
    format->children.reserve(elements->children.size());
    for (WSSPPage* element : elements->children) format->append(element);
    elements->children.clear();
    discard(list);
  }
  return handle;
}

int PageBuilder::menu(int code, std::initializer_list<int> parts) {
  // As many children as the last part given needs; the gaps before it are empty nodes.
  std::size_t count = 0;
  std::size_t index = 0;
  for (int part_handle : parts) {
    ++index;
    if (part_handle >= 0) count = index;
  }
  const int handle = add(new WSSPPage(WSSPPage::kMenu, code));
  WSSPPage* self = at(handle);
  for (int part_handle : parts) {
    if (self->children.size() == count) break;
    self->append(part(part_handle));
  }
  return handle;
}

int PageBuilder::loop(int name1, int expr, int body, int name2, int empty_part, int name3) {
  const WSSPPage* first = at(name1);
  const WSSPPage* middle = at(name2);
  const WSSPPage* last = at(name3);
  const std::string text1 = first != nullptr ? std::string(first->text) : std::string();
  const std::string text2 = middle != nullptr ? std::string(middle->text) : std::string();
  const std::string text3 = last != nullptr ? std::string(last->text) : std::string();
  if (text1 != text3 || (middle != nullptr && text1 != text2)) {
    const std::string line = "* while parsing a wssp file: syntax error, mismatching scanner names (" +
                             printable(text1) + ", " + printable(text2) + ", " + printable(text3) + ")";
    hlb::lock_console() << line << hlb::unlock_console;
    return -1;
  }
  const int handle = add(new WSSPPage(WSSPPage::kLoop, 0, text1));
  WSSPPage* self = at(handle);
  self->append(part(expr));
  self->append(part(body));
  self->append(part(empty_part));
  discard(name1);
  discard(name2);
  discard(name3);
  return handle;
}

std::unique_ptr<WSSPPage> PageBuilder::take_tree(int handle) {
  WSSPPage* node = at(handle);
  if (node == nullptr) {
    destroy_all();
    return nullptr;
  }
  std::unique_ptr<WSSPPage> tree(node->root());
  // Anything registered that hangs off another root was built and never used: free
  // those trees, not the nodes one by one (each frees its own subtree).
  std::vector<WSSPPage*> leftovers;
  for (WSSPPage* registered : registry_) {
    if (registered != nullptr && registered->parent == nullptr && registered != tree.get()) {
      leftovers.push_back(registered);
    }
  }
  registry_.clear();
  live_ = 0;
  for (WSSPPage* leftover : leftovers) delete leftover;
  return tree;
}

void PageBuilder::destroy_all() {
  // Every child of a registered node is registered too: cut the links and free each
  // node on its own, so no tree is walked and nothing is freed twice.
  for (WSSPPage* node : registry_) {
    if (node != nullptr) node->children.clear();
  }
  for (WSSPPage* node : registry_) delete node;
  registry_.clear();
  live_ = 0;
}

std::size_t PageBuilder::registered() const { return live_; }

}  // namespace wssp
}  // namespace cgp
