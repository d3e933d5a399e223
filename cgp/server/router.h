// Emulation of the mail server's Router: where an address really goes.
//
// A Router loads the server's router table ("Settings/Router.data") and global aliases
// ("Settings/Router.settings") from the base directory of its ServerData and rewrites
// addresses through them the way the server does: the first matching address entry
// rewrites the whole address, else the first matching domain entry rewrites the
// domain, and the result is routed again until nothing matches, a special target
// (".smtp", ".local", ".pipe" or a second "@") is reached, or 20 rounds pass.
//
// The table is parsed with the router grammar of the shared parser (cgp/data), under
// the process-wide parse lock. Exact entries are also kept in an index, so a lookup
// costs a hash probe plus a scan of the wildcard entries only; the first entry in file
// order still wins.
//
// Threads: every member may be called from any thread; one lock per Router serialises
// loading and routing. Lock order: router, server data, parse lock, console.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "cgp/server/email.h"
#include "cgp/server/server_data.h"
#include "support/string.h"
#include "support/threads.h"

namespace cgp {

// Router tracing: "* " lines on standard output. Off by default.
extern std::atomic<bool> routerTrace;

// One side of a router entry.
struct RouterElement {
  hlb::string pattern;  // lower-cased; for a wildcard side the text before the "*"
  hlb::string suffix;   // for a wildcard side the text after the "*"
  bool wildcard = false;
  bool bracketed = false;
  // The side as written, lower-cased: pattern, and "*" and suffix for a wildcard.
  hlb::string text() const { return wildcard ? hlb::string(pattern + "*" + suffix) : pattern; }
};

struct RouterEntry {
  RouterElement left, right;
};

// How a route ended.
enum class RouteEnd { NoMatch, Special, Loop, Empty };
const char* route_end_name(RouteEnd end);

// One rewrite of a route, for tools that explain it.
struct RouteStep {
  int depth = 0;
  bool domainEntry = false;
  hlb::string left, right;  // the entry's sides as written
  Address after;
};

struct RouteExplanation {
  Address input;
  bool literalReplaced = false;
  hlb::string literal;         // the "[...]" domain that was replaced
  hlb::string literalDomain;   // and the domain it became
  std::vector<RouteStep> steps;
  Address result;
  RouteEnd end = RouteEnd::NoMatch;
};

struct RouterTable {
  bool loaded = false;
  hlb::string qualifier;
  std::vector<RouterEntry> addressEntries;  // global aliases first
  std::vector<RouterEntry> domainEntries;
};

class Router {
 public:
  explicit Router(ServerData& data);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The router over ServerData::global(), made on first use.
  static Router& global();

  // Reloads when Router.data or Router.settings changed (or nothing is loaded yet);
  // true when it reloaded. A missing Router.data keeps the old table.
  bool Load();
  // The rewritten address; an address nothing matched comes back as given.
  Address Route(const Address& address);
  RouteExplanation Explain(const Address& address);
  RouterTable Table();

  // A quoted program target ("\"prog args\"") as the element prog args@pipe.
  static RouterElement PipeElement(const hlb::string& text);
  // Splits at the first "@", else the first "%"; with neither the domain is
  // `qualifier` (empty for an empty text). Both parts lower-cased.
  static Address Split(const hlb::string& text, const hlb::string& qualifier);
  // Element from a side's text: lower-cased; a bracketed side without "@" gets
  // "@" and `qualifier`; a "*" makes it a wildcard.
  static RouterElement MakeElement(const hlb::string& text, bool bracketed, const hlb::string& qualifier);

 private:
  struct FileKey {
    bool exists = false;
    long long seconds = 0;
    long nanoseconds = 0;
    long long size = 0;
    bool operator==(const FileKey& o) const {
      return exists == o.exists && seconds == o.seconds && nanoseconds == o.nanoseconds && size == o.size;
    }
  };
  // Entries of one kind with the index of their exact left sides.
  struct EntryList {
    std::vector<RouterEntry> entries;
    std::unordered_map<std::string, std::size_t> exact;  // left pattern -> first entry
    std::vector<std::size_t> wildcards;                  // entries with a wildcard left side
    void clear();
    void add(const RouterEntry& entry);
    // The first entry matching `text` and its replacement; false when none does.
    bool match(const hlb::string& text, bool tracing, const char* kind, std::size_t& index,
               hlb::string& replacement) const;
  };

  hlb::string at(const hlb::string& relative) const;
  FileKey key_of(const hlb::string& relative) const;
  RouteExplanation route(const Address& address, bool explain);

  ServerData& data_;
  hlb::SimpleMutex lock_;
  bool loaded_ = false;
  FileKey dataKey_, settingsKey_;
  hlb::string qualifier_;
  EntryList address_, domain_;
};

}  // namespace cgp
