// The node builders behind the page grammar's actions, and the live-node registry of
// one page parse.
//
// The shared parser's values are ints, so the grammar refers to nodes by handle: the
// handle is the node's place in this builder's registry, which records every node the
// grammar actions create during one parse (and nothing else). Nodes a builder discards
// (merged text, a loop's names, a format's list) leave the registry at once; after a
// failed parse every node still registered is freed, after a successful one the tree
// goes to the caller and the registry forgets it.
//
// One builder serves one parse, on the thread that holds the parse lock.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cgp/data/scanner.h"
#include "cgp/wssp/wssp.h"

namespace cgp {
namespace wssp {

class PageBuilder final : public parser::PageActions {
 public:
  PageBuilder() = default;
  ~PageBuilder() override;  // frees whatever is still registered
  PageBuilder(const PageBuilder&) = delete;
  PageBuilder& operator=(const PageBuilder&) = delete;

  int leaf(int kind, const std::string& text) override;
  int node(int kind, int code, std::initializer_list<int> children) override;
  int array_name(int name) override;
  int append(int sequence, int element) override;
  int format_list(int code, int list) override;
  int menu(int code, std::initializer_list<int> parts) override;
  int loop(int name1, int expr, int body, int name2, int empty_part, int name3) override;

  // The tree holding `handle`, taken out of the registry; every other registered node
  // is freed. Null when `handle` names no node.
  std::unique_ptr<WSSPPage> take_tree(int handle);
  // Frees every registered node (the failure path).
  void destroy_all();
  // Nodes registered now.
  std::size_t registered() const;

 private:
  int add(WSSPPage* node);
  WSSPPage* at(int handle) const;
  // The node of an optional part: the registered node, or a new empty one.
  WSSPPage* part(int handle);
  // Unregisters and frees a node that has no children left.
  void discard(int handle);

  std::vector<WSSPPage*> registry_;  // by handle; null once discarded or handed out
  std::size_t live_ = 0;
};

// Decimal digits as the page's number: values beyond the int range are clamped.
int page_number(const std::string& digits);

}  // namespace wssp
}  // namespace cgp
