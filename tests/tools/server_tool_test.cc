// tarnwick-admin server and route, end to end through the built binary against the
// fixture base directory (and the scripted administration port for --cli).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/fake_cli_server.h"
#include "server/fixture.h"
#include "tools/admin_runner.h"

namespace {

using server_testing::Fixture;
using testing_support::AdminRun;
using testing_support::CliStep;
using testing_support::FakeCliOptions;
using testing_support::FakeCliServer;
using testing_support::run_admin;

// Ends every line with a newline, so {"a", "b"} gives "a\nb\n" and an empty vector gives "",
// matching the tool's newline-terminated records.
std::string tabs(std::vector<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Lines of `text` that begin with "* ", and those that do not.
std::vector<std::string> split_lines(const std::string& text, bool starred) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line without a newline is still taken, and a trailing newline adds no empty line
  // because start then equals the size; for "* x\ny\n", starred true gives {"* x"} and false gives
  // {"y"}.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A line shorter than two characters, including an empty one from "\n\n", never matches "* "
    // and so counts as unstarred.
    if ((line.compare(0, 2, "* ") == 0) == starred) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class ServerTool : public ::testing::Test {
 protected:
  // Stops each test before it runs the tool if the fixture base directory could not be built.
  void SetUp() override { ASSERT_TRUE(fixture_.ok()); }
  AdminRun run(std::vector<std::string> args, const std::string& input = "",
               const std::vector<std::string>& env = {}) {
    // Puts -C and the fixture base in front of the caller's arguments, so every run works on the
    // fixture; tests that need another directory or option order call run_admin directly.
    args.insert(args.begin(), {"-C", fixture_.base()});
    return run_admin(args, input, env);
  }
  Fixture fixture_;
};

TEST_F(ServerTool, Tables) {
  // The rows run in a fixed order: main, all-ip, domains, domain aliases, account aliases, group,
  // forwarder, lists, then ip rows; any change in that order fails the comparison.
  const AdminRun r = run({"server", "tables"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = {
      "main\texample.com",
      "all-ip\tother.example.org",
      "domain\tdir.example.com\tdirectory\tDirectoryDomains/dir.example.com",
      "domain\tempty.example.net\tdomain\tDomains/empty.example.net",
      "domain\texample.com\tmain\tAccounts",
      "domain\tother.example.org\tdomain\tDomains/other.example.org",
      "domain\tsales.example.com\tdomain\tDomains/Sales.Example.com",
      "domain-alias\tex.example.com\texample.com",
      "domain-alias\texample.org\texample.com",
      "domain-alias\tshop.example.net\tsales.example.com",
      "account-alias\tdir.example.com\tzed\tzoe",
      "account-alias\texample.com\tbobby\tbob",
      "account-alias\texample.com\tbobcat\tbob",
      "account-alias\texample.com\tcc\tcarol",
      "account-alias\texample.com\trobert\tbob",
      "account-alias\tsales.example.com\ta.smith\tann",
      "account-alias\tsales.example.com\tannie\tann",
      "group\texample.com\tstaff",
      "forwarder\texample.com\tfwd",
  };
  // Each of the two lists gives thirteen rows: the bare name plus twelve suffixed names, so 26
  // list rows in all.
  for (const char* domain : {"example.com\tteam", "sales.example.com\tmy-team"}) {
    for (const char* suffix : {"", "-admin", "-confirm", "-digest", "-feed", "-index", "-null", "-off", "-on",
                               "-report", "-request", "-subscribe", "-unsubscribe"}) {
      expected.push_back(std::string("list\t") + domain + suffix);
    }
  }
  // Each ip row names the domain served at that address; two addresses share other.example.org.
  for (const char* ip : {"ip\t192.0.2.1\texample.com", "ip\t192.0.2.10\tother.example.org",
                         "ip\t192.0.2.11\tsales.example.com", "ip\t192.0.2.20\tother.example.org"}) {
    expected.push_back(ip);
  }
  EXPECT_EQ(r.out, tabs(expected));
}

TEST_F(ServerTool, Lookups) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // Unknown domains come back unchanged with status 0, while negative or failed lookups print
  // nothing (or "no") and exit 1; a domain with "../" is refused. The counts fit the tables: 33
  // with --lists is 7 plus the 26 list rows, and adding groups and forwarders gives 35.
  const Case cases[] = {
      {{"server", "real-domain", "EX.Example.com"}, "example.com\n", 0},
      {{"server", "real-domain", "Elsewhere.NET"}, "Elsewhere.NET\n", 0},
      {{"server", "real-address", "Annie@shop.example.net"}, "ann@sales.example.com\n", 0},
      {{"server", "is-list", "my-team-digest@Sales.Example.com"}, "yes\n", 0},
      {{"server", "is-list", "bob@example.com"}, "no\n", 1},
      {{"server", "mailbox", "bob@example.com", "Projects/Alpha"}, "Accounts/bob.macnt/Projects.folder/Alpha.mdir\n", 0},
      {{"server", "mailbox", "bob@Example.COM"}, "Accounts/bob.macnt/INBOX.mbox\n", 0},
      {{"server", "mailbox", "evil@../../outside"}, "", 1},
      {{"server", "mailbox", "bob@example.com", "Nothing/Here"}, "", 1},
      {{"server", "find-account", "Accounts", "frank"}, "Accounts/grp.sub/deep.sub/frank.mbox\n", 0},
      {{"server", "find-account", "Accounts", "nobody"}, "", 1},
      {{"server", "count"}, "7\n", 0},
      {{"server", "count", "--groups", "--forwarders", "--lists"}, "35\n", 0},
      {{"server", "count", "--lists"}, "33\n", 0},
  };
  // Each case runs the binary afresh, and failures are labelled with the subcommand in c.args[1].
  for (const Case& c : cases) {
    const AdminRun r = run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
  }
}

TEST_F(ServerTool, UsageAndDirectoryErrors) {
  // Each entry is a misuse: a missing or unknown subcommand, surplus or unknown arguments, route
  // options that clash, a --cli value with no port or an out-of-range one, a zero timeout, --cli
  // with no value, and --trace before the data group.
  const std::vector<std::vector<std::string>> usage = {
      {"-C", fixture_.base(), "server"},
      {"-C", fixture_.base(), "server", "bogus"},
      {"-C", fixture_.base(), "server", "tables", "extra"},
      {"-C", fixture_.base(), "server", "real-domain"},
      {"-C", fixture_.base(), "server", "is-list", "--groups", "a@b"},
      {"-C", fixture_.base(), "server", "count", "--bogus"},
      {"-C", fixture_.base(), "route"},
      {"-C", fixture_.base(), "route", "--batch", "a@b"},
      {"-C", fixture_.base(), "route", "--batch", "--table"},
      {"--cli", "nohost", "-C", fixture_.base(), "server", "tables"},
      {"--cli", "host:99999", "server", "tables"},
      {"--timeout", "0", "server", "tables"},
      {"server", "tables", "--cli"},
      {"--trace", "data", "check", "x"},
  };
  // Every misuse must exit 2 and print nothing on standard output.
  for (const auto& args : usage) {
    const AdminRun r = run_admin(args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A base directory that does not exist makes server and route exit 3 and name the path on
  // standard error.
  const AdminRun gone = run_admin({"-C", fixture_.root() + "/missing", "server", "tables"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.err.find("missing"), std::string::npos);
  EXPECT_EQ(run_admin({"-C", fixture_.root() + "/missing", "route", "a@b"}).status, 3);
  // Other groups keep their own status for it.
  EXPECT_EQ(run_admin({"-C", fixture_.root() + "/missing", "data", "check", "x"}).status, 1);
  // Help goes to standard output with status 0 and lists the subcommands.
  const AdminRun help = run_admin({"server", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("find-account"), std::string::npos);
  EXPECT_EQ(run_admin({"route", "--help"}).status, 0);
}

TEST_F(ServerTool, Route) {
  const AdminRun r = run({"route", "postmaster@example.com", "u@[192.0.2.11]", "fax@example.com", "ping@example.com"});
  EXPECT_EQ(r.status, 4) << r.err;
  // Each input gives an input line, then numbered step lines (kind, matched key, rule value,
  // rewritten address), then a result line with the final address and its outcome; a literal IP
  // address gives an ip line instead of steps.
  std::vector<std::string> expected = {
      "input\tpostmaster@example.com",
      "step\t1\taddress\tpostmaster@example.com\tadmin\tadmin@example.com",
      "step\t2\taddress\tadmin@example.com\tbob\tbob@example.com",
      "result\tbob@example.com\tno-match",
      "input\tu@[192.0.2.11]",
      "ip\t[192.0.2.11]\tsales.example.com",
      "result\tu@sales.example.com\tno-match",
      "input\tfax@example.com",
      "step\t1\taddress\tfax@example.com\tfax@fax-gw.smtp\tfax@fax-gw.smtp",
      "result\tfax@fax-gw.smtp\tspecial",
      "input\tping@example.com",
  };
  for (int depth = 1; depth <= 20; ++depth) {
    const bool odd = depth % 2 == 1;
    expected.push_back("step\t" + std::to_string(depth) + "\taddress\t" + (odd ? "ping" : "pong") + "@example.com\t" +
                       (odd ? "pong" : "ping") + "\t" + (odd ? "pong" : "ping") + "@example.com");
  }
  expected.push_back("result\tping@example.com\tloop");
  EXPECT_EQ(r.out, tabs(expected));
  // The loop message is the library's: on standard error without --trace.
  EXPECT_NE(r.err.find("* Internal loop into filter's router."), std::string::npos);

  const AdminRun domain = run({"route", "u@old-domain.com", "x@mail.foo.org"});
  EXPECT_EQ(domain.status, 0);
  EXPECT_EQ(domain.out, tabs({"input\tu@old-domain.com", "step\t1\tdomain\told-domain.com\texample.com\tu@example.com",
                              "result\tu@example.com\tno-match", "input\tx@mail.foo.org",
                              "step\t1\tdomain\tmail.*\t*.example.net\tx@foo.org.example.net",
                              "result\tx@foo.org.example.net\tno-match"}));
}

TEST_F(ServerTool, RouteBatchAndTable) {
  const AdminRun batch = run({"route", "--batch"}, "abuse@example.com\r\n\nBoss@Example.COM\nnobody@elsewhere.net\n");
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.out, tabs({"abuse@example.com\tbob@example.com\tno-match", "Boss@Example.COM\tbob@example.com\tno-match",
                             "nobody@elsewhere.net\tnobody@elsewhere.net\tno-match"}));
  // The last line has no newline and is still routed; one looping line sets status 4 while later
  // lines are still printed.
  const AdminRun loops = run({"route", "--batch"}, "pong@example.com\nsales@example.com");
  EXPECT_EQ(loops.status, 4);
  EXPECT_EQ(loops.out, tabs({"pong@example.com\tpong@example.com\tloop", "sales@example.com\tann@sales.example.com\tno-match"}));

  // The table dump starts with the loaded flag and the qualifier, then address rules; the wildcard
  // and domain rules are looked up by content because their place is not fixed.
  const AdminRun table = run({"route", "--table"});
  EXPECT_EQ(table.status, 0);
  const std::string start = tabs({"loaded\tyes", "qualifier\texample.com",
                                  "address\tabuse@example.com\tpostmaster@example.com",
                                  "address\thostmaster@example.com\tadmin@example.com",
                                  "address\tpostmaster@example.com\tadmin"});
  EXPECT_EQ(table.out.substr(0, start.size()), start);
  EXPECT_NE(table.out.find("\naddress\t*-owner@example.com\t*-request\n"), std::string::npos);
  EXPECT_NE(table.out.find("\ndomain\tlegacy.example.com\texample.com\n"), std::string::npos);

  // With the router data removed, the dump reports loaded no and an empty qualifier, still with
  // status output rather than an error.
  fixture_.shell("rm Settings/Router.data");
  EXPECT_EQ(run({"route", "--table"}).out, tabs({"loaded\tno", "qualifier\t"}));
}

TEST_F(ServerTool, TraceLinesOnStandardOutput) {
  // With --trace, the library's trace lines, each starting with "* ", go to standard output among
  // the result lines, and standard error stays empty.
  const AdminRun r = run({"--trace", "route", "postmaster@example.com"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> trace = split_lines(r.out, true);
  EXPECT_NE(std::find(trace.begin(), trace.end(), "* Found local domain example.com at Accounts"), trace.end());
  EXPECT_NE(std::find(trace.begin(), trace.end(), "* Trying to route postmaster@example.com"), trace.end());
  EXPECT_EQ(split_lines(r.out, false).front(), "input\tpostmaster@example.com");
  // The first "* Trying" is the one for this address, so no other route attempt is traced before
  // it.
  EXPECT_EQ(r.out.find("* Trying"), r.out.find("* Trying to route postmaster@example.com"));
  // The route's trace comes before its result lines, the refresh's before both.
  EXPECT_LT(r.out.find("* Found local domain"), r.out.find("* Entering Router Loop 1"));
  EXPECT_LT(r.out.find("* Entering Router Loop 1"), r.out.find("input\t"));
  EXPECT_EQ(r.err, "");

  // Without --trace no starred line appears.
  const AdminRun quiet = run({"server", "mailbox", "bob@example.com"});
  EXPECT_TRUE(split_lines(quiet.out, true).empty());
}

TEST_F(ServerTool, DirectoryDomainsThroughThePort) {
  FakeCliOptions options;
  // The fake port checks each command the tool sends against the script in order: the plain login
  // first, then these steps; mismatches() being empty means the tool sent exactly that sequence.
  options.script = testing_support::cli_plain_login("admin", "Sekr1t-pass");
  // The alias reply Alias.Dir.Example differs in case from the asked alias.dir.example, yet
  // real-domain resolves it to dir.example.com.
  for (const CliStep& step : std::vector<CliStep>{{"GetDomainAliases dir.example.com", "201 (Alias.Dir.Example)\r\n"},
                                                  {"getDomainSettings dir.example.com", "201 {}\r\n"},
                                                  {"ListForwarders dir.example.com", "201 ()\r\n"},
                                                  {"ListGroups dir.example.com", "201 ()\r\n"},
                                                  {"ListLists dir.example.com", "201 (Dirlist)\r\n"},
                                                  {"Quit", "200 bye\r\n"}}) {
    options.script.push_back(step);
  }
  FakeCliServer server(options);
  const std::string port = std::string(server.address()) + ":" + std::to_string(server.port());
  // Credentials come only from the environment, and the checks below make sure the password
  // appears in neither stream, even with --trace.
  const std::vector<std::string> env = {"TARNWICK_USER=admin", "TARNWICK_PASSWORD=Sekr1t-pass"};
  const AdminRun r = run({"--trace", "--cli", port, "server", "real-domain", "alias.dir.example"}, "", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(split_lines(r.out, false), std::vector<std::string>{"dir.example.com"});
  EXPECT_TRUE(server.mismatches().empty());
  EXPECT_EQ(r.out.find("Sekr1t"), std::string::npos);
  EXPECT_EQ(r.err.find("Sekr1t"), std::string::npos);

  // Without --cli the port is never asked.
  const AdminRun off = run({"server", "is-list", "dirlist@dir.example.com"}, "", env);
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(server.connections(), 1);

  // A port that accepts and never answers costs one time-out, not the command.
  FakeCliOptions mute;
  // An empty greeting makes the server accept and send nothing; with a one-second timeout the
  // count still comes from the files as 7 with status 0.
  mute.greeting = "";
  FakeCliServer stalled(mute);
  const std::string stalledPort = std::string(stalled.address()) + ":" + std::to_string(stalled.port());
  const AdminRun slow = run({"--cli", stalledPort, "--timeout", "1", "server", "count"}, "", env);
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(slow.out, "7\n");
}

}  // namespace
