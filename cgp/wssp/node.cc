// WSSPPage nodes: construction, ownership and iterative destruction.
#include <utility>

#include "cgp/wssp/wssp.h"

namespace cgp {

namespace {

std::atomic<long> liveNodes{0};

}  // namespace

WSSPPage::WSSPPage(int node_kind, int node_code, hlb::string node_text)
    : kind(node_kind), code(node_code), text(std::move(node_text)), parent(nullptr) {
  liveNodes.fetch_add(1, std::memory_order_relaxed);
}

WSSPPage::~WSSPPage() {
  // '.', '&' and '|' group to the left, so a long chain is a tree as deep as the chain
  // is long: freeing it recursively would run out of stack. Children are moved to a
  // work list and freed one at a time, each handing its own children over first.
  std::vector<WSSPPage*> work;
  work.swap(children);
  while (!work.empty()) {
    WSSPPage* node = work.back();
    work.pop_back();
    if (node == nullptr) continue;
    work.insert(work.end(), node->children.begin(), node->children.end());
    node->children.clear();
    delete node;
  }
  liveNodes.fetch_sub(1, std::memory_order_relaxed);
}

void WSSPPage::append(WSSPPage* child) {
  children.push_back(child);
  child->parent = this;
}

WSSPPage* WSSPPage::root() {
  WSSPPage* node = this;
  while (node->parent != nullptr) node = node->parent;
  return node;
}

long WSSPPage::live_nodes() { return liveNodes.load(std::memory_order_relaxed); }

}  // namespace cgp
