/*
 * Builds the server's routing tables and rewrites addresses with them. Load reads the settings
 * file (domain qualifier and global aliases) and the router data file through the shared parser
 * into two entry lists, one for address entries and one for domain entries. It rebuilds them only
 * when either file's modification time or size changes. route applies the first matching address
 * entry, else the first matching domain entry, again and again until nothing matches, a special
 * domain is reached, the address is empty or 20 passes are used. Load, route and Table all hold
 * lock_, so a reload never runs while an address is being routed.
 */
#include "cgp/server/router.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "cgp/data/router_grammar.h"
#include "cgp/data/scanner.h"

namespace cgp {

// When set, every route writes each pass, each entry tested and each replacement to the console.
std::atomic<bool> routerTrace{false};

namespace {

// A route that still matches after 20 passes is ended as a loop.
const int kMaxDepth = 20;
const char kDataFile[] = "Settings/Router.data";
const char kSettingsFile[] = "Settings/Router.settings";

// The ending must already be lower case: only the text's characters are lowered before comparing.
bool ends_with_nocase(const hlb::string& text, const char* ending) {
  const std::size_t n = std::char_traits<char>::length(ending);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (hlb::lower_case(static_cast<unsigned char>(text[text.size() - n + i])) !=
        static_cast<unsigned char>(ending[i])) {
      return false;
    }
  }
  return true;
}

// Where the server stops routing: another mail system, local delivery or a program.
bool special_domain(const hlb::string& domain) {
  // Example: "list.pipe", "Host.SMTP" and "x@y" are special; "mail.example" is not.
  return domain.find('@') != std::string::npos || ends_with_nocase(domain, ".smtp") ||
         ends_with_nocase(domain, ".local") || ends_with_nocase(domain, ".pipe");
}

bool starts_with_nocase(const hlb::string& text, const hlb::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (hlb::lower_case(static_cast<unsigned char>(text[i])) != hlb::lower_case(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Writes the line to the console whether tracing is on or not.
void always(const std::string& line) { hlb::lock_console() << line << hlb::unlock_console; }

void trace(const std::string& line) {
  if (routerTrace.load()) always(line);
}

// The text an entry turns `text` into when its left side matches; false otherwise.
// A wildcard is anchored at both ends: the text must begin with the pattern, end with
// the suffix, and hold both without overlap.
bool entry_replacement(const RouterEntry& entry, const hlb::string& text, hlb::string& replacement) {
  const RouterElement& left = entry.left;
  const RouterElement& right = entry.right;
  if (!left.wildcard) {
    if (text != left.pattern) return false;
    // An exact left side with a wildcard right side has no middle to fill in, so the right side is
    // used literally, star and all, and reported.
    if (right.wildcard) {
      always("* Invalid router entry (<" + left.pattern + "> = " + right.pattern + "*" + right.suffix +
             "), check the Router webadmin page of CGPro");
      replacement = right.pattern + "*" + right.suffix;
    } else {
      replacement = right.pattern;
    }
    return true;
  }
  // Ensures the prefix and suffix cannot overlap: for pattern "ab" and suffix "bc", the text "abc"
  // is too short and does not match.
  if (text.size() < left.pattern.size() + left.suffix.size()) return false;
  if (!starts_with_nocase(text, left.pattern)) return false;
  // The prefix is compared ignoring case, the suffix exactly.
  if (text.compare(text.size() - left.suffix.size(), left.suffix.size(), left.suffix) != 0) return false;
  if (right.wildcard) {
    const hlb::string middle =
        text.substr(left.pattern.size(), text.size() - left.pattern.size() - left.suffix.size());
    replacement = right.pattern + middle + right.suffix;
  } else {
    replacement = right.pattern;
  }
  return true;
}

// Collects the lines of one parse into entries.
class TableBuilder : public parser::RouterLineSink {
 public:
  // Bracketed lines become address entries, all others domain entries; a line without a right side
  // maps to the main domain.
  TableBuilder(const hlb::string& qualifier, const hlb::string& mainDomain,
               std::vector<RouterEntry>& addressEntries, std::vector<RouterEntry>& domainEntries)
      : qualifier_(qualifier), main_(mainDomain), address_(addressEntries), domain_(domainEntries) {}

  void line(const parser::RouterSide& left, const parser::RouterSide* right) override {
    RouterEntry entry;
    entry.left = Router::MakeElement(left.text, left.bracketed, qualifier_);
    entry.right = Router::MakeElement(right != nullptr ? right->text : main_, false, qualifier_);
    (left.bracketed ? address_ : domain_).push_back(entry);
  }

 private:
  const hlb::string qualifier_;
  const hlb::string main_;
  std::vector<RouterEntry>& address_;
  std::vector<RouterEntry>& domain_;
};

}  // namespace

// Names a RouteEnd value; any value outside the enum gets "no-match".
const char* route_end_name(RouteEnd end) {
  switch (end) {
    case RouteEnd::NoMatch:
      return "no-match";
    case RouteEnd::Special:
      return "special";
    case RouteEnd::Loop:
      return "loop";
    case RouteEnd::Empty:
      return "empty";
  }
  return "no-match";
}

void Router::EntryList::clear() {
  entries.clear();
  exact.clear();
  wildcards.clear();
}

// wildcards stays in ascending index order because indices are appended as entries are added;
// match relies on that to stop early.
void Router::EntryList::add(const RouterEntry& entry) {
  const std::size_t index = entries.size();
  entries.push_back(entry);
  if (entry.left.wildcard) {
    wildcards.push_back(index);
  } else {
    exact.emplace(entry.left.pattern, index);  // the first of equal patterns wins
  }
}

// Both paths give the same result, the first entry in file order that matches; the indexed path
// only avoids testing every entry.
bool Router::EntryList::match(const hlb::string& text, bool tracing, const char* kind, std::size_t& index,
                              hlb::string& replacement) const {
  if (tracing) {
    // Every entry tested, in order, as the trace tells it.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      trace(std::string("* Testing ") + kind + " entry " + entries[i].left.pattern + entries[i].left.suffix);
      if (entry_replacement(entries[i], text, replacement)) {
        index = i;
        return true;
      }
    }
    return false;
  }
  // best is the index of the first exact entry for this text, or entries.size() when there is
  // none.
  std::size_t best = entries.size();
  auto found = exact.find(text);
  if (found != exact.end()) best = found->second;
  // Only a wildcard entry standing before the exact one can take precedence.
  for (std::size_t i : wildcards) {
    // Wildcards after the exact entry cannot win, so the scan stops at it.
    if (i >= best) break;
    hlb::string candidate;
    if (entry_replacement(entries[i], text, candidate)) {
      index = i;
      replacement = candidate;
      return true;
    }
  }
  // No exact entry and no wildcard before the end matched, so nothing matches.
  if (best == entries.size()) return false;
  index = best;
  return entry_replacement(entries[best], text, replacement);
}

Router::Router(ServerData& data) : data_(data) {}

// Created on first use and never destroyed.
Router& Router::global() {
  static Router* const instance = new Router(ServerData::global());
  return *instance;
}

// With an empty base the path stays relative to the current directory.
hlb::string Router::at(const hlb::string& relative) const {
  if (data_.base().empty()) return relative;
  return data_.base() + "/" + relative;
}

// A file that cannot be stat'ed gives a key with exists false; two such keys compare equal only if
// the FileKey comparison says so.
Router::FileKey Router::key_of(const hlb::string& relative) const {
  FileKey key;
  struct stat st;
  if (::stat(at(relative).c_str(), &st) != 0) return key;
  key.exists = true;
  key.seconds = static_cast<long long>(st.st_mtim.tv_sec);
  key.nanoseconds = st.st_mtim.tv_nsec;
  key.size = static_cast<long long>(st.st_size);
  return key;
}

RouterElement Router::MakeElement(const hlb::string& text, bool bracketed, const hlb::string& qualifier) {
  RouterElement element;
  element.bracketed = bracketed;
  hlb::string pattern = lowered(text);
  // The qualifier is added before the star is looked for, so "<*>" becomes pattern "" with suffix
  // "@" plus the qualifier.
  if (bracketed && pattern.find('@') == std::string::npos) pattern += "@" + qualifier;
  const std::size_t star = pattern.find('*');
  if (star != std::string::npos) {
    element.wildcard = true;
    element.suffix = pattern.substr(star + 1);
    pattern.erase(star);
  }
  element.pattern = pattern;
  return element;
}

// Drops the first and last character when there are at least two, then adds "@pipe": "xabcx"
// becomes "abc@pipe".
RouterElement Router::PipeElement(const hlb::string& text) {
  hlb::string target = text;
  if (target.size() >= 2) target = target.substr(1, target.size() - 2);
  return MakeElement(target + "@pipe", false, hlb::string());
}

// "@" is looked for first and "%" only when there is none: "bob%host" gives bob at host, but
// "a%b@c" gives local "a%b" and domain "c".
Address Router::Split(const hlb::string& text, const hlb::string& qualifier) {
  Address address;
  std::size_t at = text.find('@');
  if (at == std::string::npos) at = text.find('%');
  if (at != std::string::npos) {
    address.local = text.substr(0, at);
    address.domain = text.substr(at + 1);
  } else {
    address.local = text;
    // An empty text stays an empty address, which route then ends as Empty.
    if (!text.empty()) address.domain = qualifier;
  }
  address.local.to_lower();
  address.domain.to_lower();
  return address;
}

// Returns true only when the tables were rebuilt; a missing data file or unchanged files leave the
// current tables as they are.
bool Router::Load() {
  hlb::ScopedLock hold(lock_);
  const FileKey dataKey = key_of(kDataFile);
  if (!dataKey.exists) return false;
  const FileKey settingsKey = key_of(kSettingsFile);
  // Both keys must match the remembered ones, so a change to either file alone causes a reload.
  if (loaded_ && dataKey == dataKey_ && settingsKey == settingsKey_) return false;

  // Read before the parse lock is taken: the server data comes earlier in the lock order.
  const hlb::string mainDomain = data_.MainDomainName();
  // The old tables are cleared before the settings are read, so a failure below leaves them empty
  // rather than stale.
  address_.clear();
  domain_.clear();
  qualifier_.clear();
  loaded_ = false;

  // A server left at its defaults may never have written Router.settings.
  DataSet settings = settingsKey.exists ? DataSet::load(at(kSettingsFile)) : DataSet(Dictionary);
  if (settings->kind == Null) {
    // Unreadable (perhaps caught mid-rewrite): the table stays empty, and the keys are
    // not remembered, so the next call tries again.
    return false;
  }
  // The main domain qualifies bare names unless the settings switch this on and name a non-empty
  // qualifier.
  qualifier_ = mainDomain;
  if (settings->kind == Dictionary) {
    auto extend = settings->entries.find("ExtendNonQualifiedDomains");
    auto qualifier = settings->entries.find("DomainQualifier");
    if (extend != settings->entries.end() && extend->second && lowered(extend->second->text) == "yes" &&
        qualifier != settings->entries.end() && qualifier->second && !qualifier->second->text.empty()) {
      qualifier_ = lowered(qualifier->second->text);
    }
    auto aliases = settings->entries.find("GlobalAliases");
    if (aliases != settings->entries.end() && aliases->second && aliases->second->kind == Dictionary) {
      std::vector<hlb::string> keys;
      for (const auto& entry : aliases->second->entries) keys.push_back(entry.first);
      // Aliases are added in sorted key order and before any data file line, so among address
      // entries they are tested first.
      std::sort(keys.begin(), keys.end());
      for (const hlb::string& key : keys) {
        const DataSet& value = aliases->second->entries[key];
        RouterEntry entry;
        entry.left.pattern = Split(key, qualifier_).text();
        entry.right.pattern = Split(value ? value->text : hlb::string(), qualifier_).text();
        address_.add(entry);
      }
    }
  }

  // The parser fills these local lists, and the tables take them only after the parse lock is
  // released.
  std::vector<RouterEntry> addressLines, domainLines;
  {
    // The parser's input and sink are shared state, so only one parse may run at a time.
    hlb::ScopedLock parse(parser::parse_lock());
    parser::InputFile file(at(kDataFile));
    if (file.get() != nullptr) {
      TableBuilder builder(qualifier_, mainDomain, addressLines, domainLines);
      parser::set_input(file.get(), kDataFile);
      parser::enter_router_mode();
      parser::set_router_sink(&builder);
      try {
        parser::parse();
      } catch (const std::bad_alloc&) {
        // What was read before stays, as after a syntax error.
      }
      parser::set_router_sink(nullptr);
      parser::release_input();
    }
  }
  // Address lines come after the global aliases, so an alias wins over a data file line with the
  // same left side.
  for (const RouterEntry& entry : addressLines) address_.add(entry);
  for (const RouterEntry& entry : domainLines) domain_.add(entry);
  dataKey_ = dataKey;
  settingsKey_ = settingsKey;
  loaded_ = true;
  return true;
}

RouteExplanation Router::route(const Address& address, bool explain) {
  hlb::ScopedLock hold(lock_);
  const bool tracing = routerTrace.load();
  RouteExplanation out;
  out.input = address;
  Address given = address;
  // A domain in square brackets is an address literal; if the server data resolves it, the
  // resolved form is recorded.
  if (!given.domain.empty() && given.domain[0] == '[') {
    out.literal = given.domain;
    out.literalReplaced = data_.ResolveAddressLiteral(given.domain);
    if (out.literalReplaced) out.literalDomain = given.domain;
  }
  // Lowered here because exact entries are compared exactly with the lowered patterns.
  Address current(lowered(given.local), lowered(given.domain));
  int depth = 0;  // a local of this call: routes on other threads keep their own
  bool matched = false;
  for (;;) {
    ++depth;
    // A domain entry that maps a domain to itself matches on every pass and ends here after pass
    // 20.
    if (depth > kMaxDepth) {
      always("* Internal loop into filter's router. If there's no internal loop into Communigate Pro router, "
             "please contact Hollenby.");
      out.end = RouteEnd::Loop;
      break;
    }
    // Reached when a replacement splits to nothing, or when the given address was empty.
    if (current.local.empty() && current.domain.empty()) {
      trace("* Router: Empty address");
      out.end = RouteEnd::Empty;
      break;
    }
    if (tracing) {
      always("* Entering Router Loop " + std::to_string(depth));
      hlb::lock_console() << "* Trying to route " << EMail(current) << hlb::unlock_console;
    }
    std::size_t index = 0;
    hlb::string replacement;
    // Address entries are tried before domain entries on each pass; after a match the whole
    // address is split again with the qualifier.
    if (address_.match(current.text(), tracing, "address", index, replacement)) {
      current = Split(replacement, qualifier_);
      matched = true;
      if (tracing) hlb::lock_console() << "* Matched. Replacing by " << EMail(current) << hlb::unlock_console;
      if (explain) {
        const RouterEntry& entry = address_.entries[index];
        out.steps.push_back({depth, false, entry.left.text(), entry.right.text(), current});
      }
      // Only address matches are checked for a special domain; a domain match always goes on to
      // another pass.
      if (special_domain(current.domain)) {
        out.end = RouteEnd::Special;
        break;
      }
      continue;
    }
    // A domain entry replaces only the domain; the local part is kept.
    if (domain_.match(current.domain, tracing, "domain", index, replacement)) {
      current.domain = replacement;
      matched = true;
      trace("* Matched. Replacing by " + current.domain);
      if (explain) {
        const RouterEntry& entry = domain_.entries[index];
        out.steps.push_back({depth, true, entry.left.text(), entry.right.text(), current});
      }
      continue;
    }
    // The normal end: a pass in which no entry matches.
    out.end = RouteEnd::NoMatch;
    break;
  }
  // Nothing matched: the address comes back as it was given.
  out.result = matched ? current : given;
  return out;
}

// The routed address without the list of steps.
Address Router::Route(const Address& address) { return route(address, false).result; }

// The full explanation, with one step for each matched entry.
RouteExplanation Router::Explain(const Address& address) { return route(address, true); }

// Copies both lists under lock_, so the caller gets a consistent snapshot even while Load runs on
// another thread.
RouterTable Router::Table() {
  hlb::ScopedLock hold(lock_);
  RouterTable table;
  table.loaded = loaded_;
  table.qualifier = qualifier_;
  table.addressEntries = address_.entries;
  table.domainEntries = domain_.entries;
  return table;
}

}  // namespace cgp
