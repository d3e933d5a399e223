// tarnwick-admin server and route: what the mail server's own files say about its
// domains, accounts and addresses, and where its Router sends an address.
//
// Both groups run in the server's base directory (the global -C option) and refresh
// the tables before anything else. Results are TAB-separated lines on standard output.
// With --trace the library's "* " lines go to standard output too, in the order the
// library writes them between the results; without it the library's own messages go
// to standard error. --cli turns on the administration port for directory-based
// domains, with the user and password from TARNWICK_USER and TARNWICK_PASSWORD.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

#include "cgp/cli/cli.h"
#include "cgp/data/dataset.h"
#include "cgp/server/router.h"
#include "cgp/server/server_data.h"
#include "tools/admin/admin.h"

namespace admin {

namespace {

constexpr int kExitLoop = 4;  // route: an address ran into a routing loop

const char kServerHelp[] =
    "usage: tarnwick-admin [-C BASEDIR] [--trace] [--cli HOST:PORT] [--timeout SECONDS] server SUB ...\n"
    "\n"
    "  tables                        every table: main, all-ip, domain, domain-alias,\n"
    "                                account-alias, group, forwarder, list, ip\n"
    "  real-domain NAME              the domain an alias stands for\n"
    "  real-address ADDRESS          the account an address stands for\n"
    "  is-list ADDRESS               yes (exit 0) or no (exit 1)\n"
    "  mailbox ADDRESS [MAILBOX]     the mailbox's path (exit 1 when there is none)\n"
    "  find-account DIR NAME         the account's entry under DIR (exit 1 when none)\n"
    "  count [--groups] [--forwarders] [--lists]\n"
    "                                the number of accounts, with those names if asked\n"
    "\n"
    "  --trace            the library's \"* \" lines on standard output\n"
    "  --cli HOST:PORT    ask the administration port about directory-based domains;\n"
    "                     user and password from TARNWICK_USER and TARNWICK_PASSWORD\n"
    "  --timeout SECONDS  limit on each wait for the port (default 60)\n"
    "\n"
    "Exit status: 0 done, 1 not found or refused, 2 usage, 3 BASEDIR unusable.\n";

const char kRouteHelp[] =
    "usage: tarnwick-admin [-C BASEDIR] [--trace] [--cli HOST:PORT] [--timeout SECONDS] route ADDRESS...\n"
    "       tarnwick-admin [-C BASEDIR] route --batch < ADDRESSES\n"
    "       tarnwick-admin [-C BASEDIR] route --table\n"
    "\n"
    "  ADDRESS...   per address: input, ip (an address literal replaced), one step per\n"
    "               rewrite, and result with how it ended: no-match, special, loop, empty\n"
    "  --batch      one address per line of standard input: INPUT RESULT END\n"
    "  --table      the loaded table: loaded, qualifier, then address and domain entries\n"
    "\n"
    "Exit status: 0 done, 1 unusable input, 2 usage, 3 BASEDIR unusable, 4 an address\n"
    "ran into a routing loop.\n";

// Standard output as a stream buffer, flushed whenever the library ends a line, so its
// lines and the tool's own keep their order.
class StdoutBuffer : public std::streambuf {
 public:
  // The whole of buffer_ is the put area; once its 4096 bytes are full, overflow empties it
  // through sync before taking the next character.
  StdoutBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  // Writes whatever is still buffered, so output that was never flushed is not lost when the
  // buffer goes away.
  ~StdoutBuffer() override { sync(); }
  StdoutBuffer(const StdoutBuffer&) = delete;
  StdoutBuffer& operator=(const StdoutBuffer&) = delete;

 protected:
  // Hands the pending bytes to write_stdout in one call and resets the put area whether or not
  // that worked, so bytes of a failed write are not offered again; -1 tells the stream the write
  // failed.
  int sync() override {
    const bool ok = write_stdout(std::string(pbase(), static_cast<std::size_t>(pptr() - pbase())));
    setp(buffer_, buffer_ + sizeof buffer_);
    return ok ? 0 : -1;
  }
  // Called when the put area is full: it is emptied first and only then is c stored, so a
  // character never lands on unwritten ones; eof as c only flushes.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

 private:
  char buffer_[4096];
};

// Puts std::cout back on standard output for as long as it lives.
class TraceToStdout {
 public:
  // buffer_ is declared before old_, so it is already constructed when its address is handed to
  // std::cout here.
  TraceToStdout() : old_(std::cout.rdbuf(&buffer_)) {}
  // The earlier buffer is reinstalled in the body, before the members are destroyed, so std::cout
  // never points at a destroyed buffer_.
  ~TraceToStdout() {
    std::cout.flush();
    std::cout.rdbuf(old_);
  }
  TraceToStdout(const TraceToStdout&) = delete;
  TraceToStdout& operator=(const TraceToStdout&) = delete;

 private:
  StdoutBuffer buffer_;
  std::streambuf* old_;
};

// A field of a result line: a TAB or line break inside it would shift every column.
std::string field(const std::string& text) {
  // Every control character and DEL becomes '?'; bytes from 0x80 up are kept, so UTF-8 text passes
  // unchanged. Example: "a\tb\n" becomes "a?b?".
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string join(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& f : fields) {
    // A TAB goes before every field but the first; the address test is needed because an empty
    // first field leaves line empty. Example: {"", "x"} gives "\tx\n", not "x\n".
    if (!line.empty() || &f != fields.begin()) line += '\t';
    line += field(f);
  }
  return line + "\n";
}

// What setup leaves for the groups: whether --trace was given, and every argument it did not
// consume, in their order.
struct Common {
  bool trace = false;
  std::vector<std::string> rest;
};

bool parse_port(const std::string& text, std::uint16_t& port) {
  // At most five digits keep value far inside long, so the loop cannot overflow, and 99999 is
  // caught by the range check. Example: "8080" gives 8080; "0", "65536" and "123456" are refused.
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Takes --trace, --cli and --timeout wherever they stand and sets the library up.
Common setup(const Args& args) {
  Common common;
  bool cli = false;
  // Options count anywhere, also after the sub-command; when one is repeated the last value wins,
  // and the value after --cli or --timeout is never kept as a positional argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--trace") {
      common.trace = true;
    } else if (arg == "--cli" || arg == "--timeout") {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--cli") {
        // The last colon splits HOST from PORT, so a host with colons of its own keeps them:
        // "::1:106" gives host "::1" and port 106, while ":106" (empty host) is refused.
        const std::size_t colon = value.rfind(':');
        std::uint16_t port = 0;
        if (colon == std::string::npos || colon == 0 || !parse_port(value.substr(colon + 1), port)) {
          throw UsageError("--cli needs HOST:PORT");
        }
        cgp::CLI::defaultHost = value.substr(0, colon);
        cgp::CLI::defaultPort = port;
        cli = true;
      } else {
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // end must reach the terminator, so "30s" fails; value.empty() is tested because strtol on
        // "" leaves end on the terminator. The cap INT_MAX/1000 is 2147483 where int has 32 bits.
        if (value.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > INT_MAX / 1000) {
          throw UsageError("--timeout needs a positive number");
        }
        cgp::CLI::defaultTimeout = static_cast<int>(seconds);
      }
    } else {
      common.rest.push_back(arg);
    }
  }
  // Set on every call, so it is false whenever --cli is absent.
  cgp::cliForDirectoryDomains = cli;
  if (cli) {
    const char* user = std::getenv("TARNWICK_USER");
    const char* password = std::getenv("TARNWICK_PASSWORD");
    cgp::CLI::defaultUser = user != nullptr ? user : "";
    cgp::CLI::defaultPassword = password != nullptr ? password : "";
    if (cgp::CLI::defaultUser.empty() || cgp::CLI::defaultPassword.empty()) {
      diagnostic("cli", "TARNWICK_USER and TARNWICK_PASSWORD are needed for the administration port; not used");
    }
  }
  // The one --trace flag turns on the traces of all three library parts together.
  cgp::serverDataTrace = common.trace;
  cgp::routerTrace = common.trace;
  cgp::datasetTrace = common.trace;
  return common;
}

// Checked before setup, so --help or -h anywhere, even after a bad option or where an address
// would stand, prints the help instead of a usage error.
bool wants_help(const Args& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

int print_tables(cgp::ServerData& data) {
  // Every line is gathered into one string, in a fixed order of kinds, and written with a single
  // call; a failed write gives exit 1.
  const cgp::ServerTables t = data.Snapshot();
  std::string out;
  out += join({"main", t.mainDomain});
  out += join({"all-ip", t.allIPDomain});
  for (const auto& d : t.domains) out += join({"domain", d.name, d.kind, d.directory});
  for (const auto& a : t.domainAliases) out += join({"domain-alias", a.first, a.second});
  for (const auto& a : t.accountAliases) out += join({"account-alias", a.domain, a.alias, a.account});
  for (const auto& g : t.groups) out += join({"group", g.first, g.second});
  for (const auto& f : t.forwarders) out += join({"forwarder", f.first, f.second});
  for (const auto& l : t.lists) out += join({"list", l.first, l.second});
  for (const auto& i : t.ipOwners) out += join({"ip", i.first, i.second});
  return write_stdout(out) ? kExitOk : kExitRefused;
}

// positional[0] is the sub-command itself, hence the +1: need(p, 1, 2) for mailbox accepts two or
// three entries, "mailbox ADDRESS" and "mailbox ADDRESS MAILBOX".
void need(const std::vector<std::string>& positional, std::size_t least, std::size_t most, const char* sub) {
  if (positional.size() < least + 1 || positional.size() > most + 1) {
    throw UsageError(std::string("server ") + sub + ": wrong number of arguments");
  }
}

int run_server(const Common& common) {
  // Only count takes options; an unknown option or sub-command is refused before any trace
  // redirect or table refresh, so that usage error touches no server data.
  ParsedArgs parsed = parse_args(common.rest, {}, {"--groups", "--forwarders", "--lists"});
  const std::vector<std::string>& p = parsed.positional;
  if (p.empty()) throw UsageError("server: no sub-command given");
  const std::string& sub = p[0];
  if (sub != "count" && !parsed.options.empty()) throw UsageError("server " + sub + ": unknown option");
  static const char* const kSubs[] = {"tables", "real-domain", "real-address", "is-list", "mailbox", "find-account",
                                      "count"};
  bool known = false;
  for (const char* s : kSubs) known = known || sub == s;
  if (!known) throw UsageError("server: unknown sub-command " + sub);

  std::unique_ptr<TraceToStdout> trace;
  // From here until run_server returns, std::cout goes to standard output through StdoutBuffer.
  if (common.trace) trace.reset(new TraceToStdout);
  cgp::ServerData& data = cgp::ServerData::global();
  if (sub == "tables") {
    need(p, 0, 0, "tables");
    // Each branch checks its argument count before refreshing, so a wrong count never reaches the
    // server data.
    data.RefreshLocalDomains(true);
    return print_tables(data);
  }
  if (sub == "real-domain") {
    need(p, 1, 1, "real-domain");
    data.RefreshLocalDomains(true);
    hlb::string domain = p[1];
    data.RealDomainName(domain);
    return write_stdout(join({domain})) ? kExitOk : kExitRefused;
  }
  if (sub == "real-address") {
    need(p, 1, 1, "real-address");
    data.RefreshLocalDomains(true);
    return write_stdout(join({data.RealAddress(cgp::Address::parse(p[1]))})) ? kExitOk : kExitRefused;
  }
  if (sub == "is-list") {
    need(p, 1, 1, "is-list");
    data.RefreshLocalDomains(true);
    const bool list = data.IsListAddress(cgp::Address::parse(p[1]));
    // Both "no" and a failed write give exit 1; only a "yes" that was written gives 0.
    if (!write_stdout(list ? "yes\n" : "no\n")) return kExitRefused;
    return list ? kExitOk : kExitRefused;
  }
  if (sub == "mailbox" || sub == "find-account") {
    if (sub == "mailbox") need(p, 1, 2, "mailbox");
    if (sub == "find-account") need(p, 2, 2, "find-account");
    data.RefreshLocalDomains(true);
    // A missing MAILBOX is passed on as an empty string; an empty path is taken as not found,
    // giving exit 1 with nothing on standard output.
    const hlb::string path = sub == "mailbox" ? data.MailboxPath(cgp::Address::parse(p[1]), p.size() > 2 ? p[2] : "")
                                              : data.FindAccountEntry(p[1], p[2]);
    if (path.empty()) return kExitRefused;
    return write_stdout(join({path})) ? kExitOk : kExitRefused;
  }
  // Every other name in kSubs has returned above, so only count reaches here.
  need(p, 0, 0, "count");
  data.RefreshLocalDomains(true);
  const long count = data.CountAllAccounts(parsed.has("--groups"), parsed.has("--forwarders"), parsed.has("--lists"));
  // The number is printed bare, not through join.
  return write_stdout(std::to_string(count) + "\n") ? kExitOk : kExitRefused;
}

// The lines of one explained route.
std::string explain_lines(const cgp::RouteExplanation& route) {
  // Order: one input line, an ip line only when a literal was replaced, the steps in the order
  // taken, then one result line. Example step: "step\t1\taddress\tLEFT\tRIGHT\tAFTER".
  std::string out = join({"input", route.input.text()});
  if (route.literalReplaced) out += join({"ip", route.literal, route.literalDomain});
  for (const cgp::RouteStep& step : route.steps) {
    out += join({"step", std::to_string(step.depth), step.domainEntry ? "domain" : "address", step.left, step.right,
                 step.after.text()});
  }
  out += join({"result", route.result.text(), cgp::route_end_name(route.end)});
  return out;
}

int run_route(const Common& common) {
  ParsedArgs parsed = parse_args(common.rest, {}, {"--batch", "--table"});
  const bool batch = parsed.has("--batch");
  const bool table = parsed.has("--table");
  // All three checks come before the trace redirect and the refresh, so a usage error leaves the
  // server data untouched.
  if (batch && table) throw UsageError("route: --batch and --table exclude each other");
  if ((batch || table) && !parsed.positional.empty()) throw UsageError("route: no addresses with --batch or --table");
  if (!batch && !table && parsed.positional.empty()) throw UsageError("route: no address given");

  std::unique_ptr<TraceToStdout> trace;
  if (common.trace) trace.reset(new TraceToStdout);
  cgp::ServerData& data = cgp::ServerData::global();
  // The tables are refreshed before the Router loads, the order both groups keep.
  data.RefreshLocalDomains(true);
  cgp::Router& router = cgp::Router::global();
  router.Load();

  if (table) {
    const cgp::RouterTable t = router.Table();
    // --table returns here without explaining any address, so it never yields kExitLoop.
    std::string out = join({"loaded", t.loaded ? "yes" : "no"}) + join({"qualifier", t.qualifier});
    for (const auto& e : t.addressEntries) out += join({"address", e.left.text(), e.right.text()});
    for (const auto& e : t.domainEntries) out += join({"domain", e.left.text(), e.right.text()});
    return write_stdout(out) ? kExitOk : kExitRefused;
  }

  bool looped = false;
  if (!batch) {
    for (const std::string& text : parsed.positional) {
      const cgp::RouteExplanation route = router.Explain(cgp::Address::parse(text));
      // A loop end does not stop the run; the flag only changes the final status, while a failed
      // write returns 1 at once.
      looped = looped || route.end == cgp::RouteEnd::Loop;
      if (!write_stdout(explain_lines(route))) return kExitRefused;
    }
    return looped ? kExitLoop : kExitOk;
  }
  std::string input;
  // "-" names standard input; input that cannot be read gives exit 1 with a diagnostic.
  if (!read_input("-", input)) {
    diagnostic("route", "cannot read standard input");
    return kExitRefused;
  }
  for (const std::string& line : input_lines(input)) {
    const cgp::RouteExplanation route = router.Explain(cgp::Address::parse(line));
    looped = looped || route.end == cgp::RouteEnd::Loop;
    // One line per input line, written as it is explained; a failed write stops the remaining
    // addresses.
    if (!write_stdout(join({line, route.result.text(), cgp::route_end_name(route.end)}))) return kExitRefused;
  }
  return looped ? kExitLoop : kExitOk;
}

}  // namespace

int server_command(const Args& args) {
  if (wants_help(args)) return write_stdout(kServerHelp) ? kExitOk : kExitRefused;
  // setup runs only after the help check and sets the library's globals before run_server
  // validates the sub-command; its UsageError leaves this function for the caller.
  return run_server(setup(args));
}

int route_command(const Args& args) {
  if (wants_help(args)) return write_stdout(kRouteHelp) ? kExitOk : kExitRefused;
  return run_route(setup(args));
}

}  // namespace admin
