// The router-table language of the shared parser: what its grammar hands over.
//
// A router-mode parse (scanner.h: enter_router_mode, then parse) calls the sink once
// per table line, in file order, as soon as the line is complete; after a syntax
// error the lines before it have been delivered. The sink only receives the sides as
// written: making elements of them is the router's business.
//
// Process-wide like the rest of the parser: set the sink and parse under parse_lock().
#pragma once

#include <string>

namespace cgp {
namespace parser {

struct RouterSide {
  std::string text;        // the word as written (a quoted target keeps its quotes)
  bool bracketed = false;  // written between "<" and ">"
};

class RouterLineSink {
 public:
  virtual ~RouterLineSink() = default;
  // `right` is null for a line with nothing after "=".
  virtual void line(const RouterSide& left, const RouterSide* right) = 0;
};

// The sink of the next router-mode parse (not owned); null drops the lines.
void set_router_sink(RouterLineSink* sink);

}  // namespace parser
}  // namespace cgp
