// Server data resolution against the fixture tree: tables, lookups, counts, trace
// lines, stale data, symlink loops and the administration port for directory-based
// domains.
#include "cgp/server/server_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cgp/cli/cli.h"
#include "helpers/fake_cli_server.h"
#include "server/fixture.h"

namespace {

using cgp::Address;
using cgp::ServerData;
using server_testing::Fixture;
using server_testing::has_line;
using testing_support::CaptureOutput;
using testing_support::CliStep;
using testing_support::FakeCliOptions;
using testing_support::FakeCliServer;

// The tables as lines, one table row each, fields separated by single spaces.
std::vector<std::string> render(const cgp::ServerTables& t) {
  // The main and all-IP rows come first, then each table in its own container order; the expected
  // rows below come out sorted.
  std::vector<std::string> lines = {"main " + t.mainDomain, "all-ip " + t.allIPDomain};
  for (const auto& d : t.domains) lines.push_back("domain " + d.name + " " + d.kind + " " + d.directory);
  for (const auto& a : t.domainAliases) lines.push_back("domain-alias " + a.first + " " + a.second);
  for (const auto& a : t.accountAliases) lines.push_back("account-alias " + a.domain + " " + a.alias + " " + a.account);
  for (const auto& g : t.groups) lines.push_back("group " + g.first + " " + g.second);
  for (const auto& f : t.forwarders) lines.push_back("forwarder " + f.first + " " + f.second);
  for (const auto& l : t.lists) lines.push_back("list " + l.first + " " + l.second);
  for (const auto& i : t.ipOwners) lines.push_back("ip " + i.first + " " + i.second);
  return lines;
}

// All 13 rows a list contributes: the bare name and each of its twelve suffixed forms, in byte
// order.
std::vector<std::string> list_lines(const std::string& domain, const std::string& name) {
  std::vector<std::string> lines;
  for (const char* suffix : {"", "-admin", "-confirm", "-digest", "-feed", "-index", "-null", "-off", "-on", "-report",
                             "-request", "-subscribe", "-unsubscribe"}) {
    lines.push_back("list " + domain + " " + name + suffix);
  }
  return lines;
}

// Restores the process-wide switches a test changes.
class ServerDataTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cgp::serverDataTrace = false;
    cgp::directoryDomainsEnabled = true;
    cgp::directoryFileReading = true;
    cgp::cliForDirectoryDomains = true;
    cgp::CLI::defaultUser.clear();
    cgp::CLI::defaultPassword.clear();
    cgp::CLI::defaultHost = "127.0.0.1";
    cgp::CLI::defaultPort = 106;
    cgp::CLI::defaultTimeout = 60;
    cgp::CLI::defaultSecureLogin = true;
  }
};

// Domain names are lower-cased, while a directory keeps its case on disk, as in
// Domains/Sales.Example.com. Each domain's kind tells main, ordinary and directory-based domains
// apart, and the directory-based one is counted among the local domains.
TEST_F(ServerDataTest, FixtureTablesAfterRefresh) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  std::vector<std::string> expected = {
      "main example.com",
      "all-ip other.example.org",
      "domain dir.example.com directory DirectoryDomains/dir.example.com",
      "domain empty.example.net domain Domains/empty.example.net",
      "domain example.com main Accounts",
      "domain other.example.org domain Domains/other.example.org",
      "domain sales.example.com domain Domains/Sales.Example.com",
      "domain-alias ex.example.com example.com",
      "domain-alias example.org example.com",
      "domain-alias shop.example.net sales.example.com",
      "account-alias dir.example.com zed zoe",
      "account-alias example.com bobby bob",
      "account-alias example.com bobcat bob",
      "account-alias example.com cc carol",
      "account-alias example.com robert bob",
      "account-alias sales.example.com a.smith ann",
      "account-alias sales.example.com annie ann",
      "group example.com staff",
      "forwarder example.com fwd",
  };
  for (const auto& l : list_lines("example.com", "team")) expected.push_back(l);
  for (const auto& l : list_lines("sales.example.com", "my-team")) expected.push_back(l);
  for (const char* ip : {"ip 192.0.2.1 example.com", "ip 192.0.2.10 other.example.org", "ip 192.0.2.11 sales.example.com",
                         "ip 192.0.2.20 other.example.org"}) {
    expected.push_back(ip);
  }
  EXPECT_EQ(render(data.Snapshot()), expected);
  EXPECT_EQ(data.LocalDomains(),
            (std::set<hlb::string>{"dir.example.com", "empty.example.net", "example.com", "other.example.org",
                                   "sales.example.com"}));
}

// RealDomainName rewrites its argument in place. Only an alias is replaced, by the lower-cased
// real name; a real or unknown domain keeps the case it was given.
TEST_F(ServerDataTest, DomainAndAddressLookups) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  struct Case {
    const char* given;
    const char* real;
  };
  const Case domains[] = {
      {"", "example.com"},                        // empty: the main domain
      {"EX.Example.COM", "example.com"},          // alias, any case
      {"shop.example.net", "sales.example.com"},  // alias written in upper case in its file
      {"Example.COM", "Example.COM"},             // a real domain is no alias: as given
      {"Unknown.NET", "Unknown.NET"},
  };
  for (const Case& c : domains) {
    hlb::string domain = c.given;
    data.RealDomainName(domain);
    EXPECT_EQ(domain, c.real) << c.given;
  }
  const Case addresses[] = {
      {"Bobby@EX.example.com", "bob@example.com"},       // both aliases, upper case
      {"cc@example.org", "carol@example.com"},           // a String where an array stands
      {"ROBERT@Example.COM", "bob@Example.COM"},         // quoted alias; the domain as given
      {"bobcat@example.com", "bob@example.com"},         // from the directory file
      {"zed@dir.example.com", "zoe@dir.example.com"},    // directory-based domain, directory file
      {"Annie@Shop.Example.NET", "ann@sales.example.com"},
      {"carol@example.com", "carol@example.com"},        // an account, no alias
      {"x@empty.example.net", "x@empty.example.net"},    // a domain without aliases
      {"x@unknown.net", "x@unknown.net"},
  };
  // The domain alias is resolved first, and the account alias is then looked up in the real
  // domain. When an alias does not apply, that part comes back in the case it was given.
  for (const Case& c : addresses) EXPECT_EQ(data.RealAddress(Address::parse(c.given)), c.real) << c.given;
}

// IsListAddress compares without case. It accepts a list's whole name, or any name that starts
// with a list name followed by "-". The domain must be the list's own, since aliases are not
// resolved.
TEST_F(ServerDataTest, ListAddresses) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  struct Case {
    const char* address;
    bool list;
  };
  const Case cases[] = {
      {"team@example.com", true},
      {"team-subscribe@Example.COM", true},
      {"TEAM-Report@example.com", true},
      {"team-anything@example.com", true},  // the name before the first "-" is a list
      {"teams@example.com", false},
      {"my-team@sales.example.com", true},  // a hyphenated list name
      {"my-team-unsubscribe@Sales.Example.com", true},
      {"my@sales.example.com", false},
      {"team@sales.example.com", false},
      {"team@ex.example.com", false},  // aliases are not resolved
      {"team@unknown.net", false},
  };
  for (const Case& c : cases) EXPECT_EQ(data.IsListAddress(Address::parse(c.address)), c.list) << c.address;
}

// Paths are relative to the base directory. "" and INBOX both mean the INBOX. Each folder level
// before the last becomes a .folder directory, and the last takes whichever .mbox or .mdir form is
// on disk. Empty segments from leading, doubled or trailing slashes are skipped. A missing folder,
// a bare "/", a NUL, an empty part or ".." gives "".
TEST_F(ServerDataTest, MailboxPaths) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  struct Case {
    const char* address;
    std::string mailbox;
    const char* path;
  };
  const Case cases[] = {
      {"bob@example.com", "", "Accounts/bob.macnt/INBOX.mbox"},
      {"bob@example.com", "INBOX", "Accounts/bob.macnt/INBOX.mbox"},
      {"Bob@Example.COM", "Sent", "Accounts/bob.macnt/Sent.mbox"},
      {"bob@example.com", "Projects/Alpha", "Accounts/bob.macnt/Projects.folder/Alpha.mdir"},
      {"bob@example.com", "/Projects//Beta/", "Accounts/bob.macnt/Projects.folder/Beta.mbox"},
      {"bob@example.com", "Missing/Beta", ""},
      {"bob@example.com", "/", ""},
      {"bob@example.com", std::string("Se\0nt", 5), ""},
      {"carol@example.com", "", "Accounts/carol.mbox"},
      {"carol@example.com", "Sent", ""},  // a one-mailbox account has only its INBOX
      {"dave@example.com", "INBOX", "Accounts/dave.mdir"},
      {"erin@example.com", "", "Accounts/grp.sub/erin.macnt/INBOX.mdir"},
      {"frank@example.com", "", "Accounts/grp.sub/deep.sub/frank.mbox"},
      {"ann@Sales.Example.COM", "", "Domains/Sales.Example.com/ann.macnt/INBOX.mbox"},
      {"zoe@dir.example.com", "", "DirectoryDomains/dir.example.com/zoe.macnt/INBOX.mbox"},
      {"nobody@example.com", "", ""},
      {"bobby@example.com", "", ""},  // aliases are not resolved
      {"evil@../../outside", "", ""},
      {"evil@..", "", ""},
      {"../outside/evil@example.com", "", ""},
      {"bob@", "", ""},
      {"@example.com", "", ""},
      {"bob@.", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data.MailboxPath(Address::parse(c.address), c.mailbox), c.path) << c.address << " " << c.mailbox;
  }
  // Built with push_back so that the NUL sits inside the name; a NUL in the local part or in the
  // domain gives "".
  hlb::string nul = "bob";
  nul.push_back('\0');
  EXPECT_EQ(data.MailboxPath(Address(nul + "x", "example.com"), ""), "");
  EXPECT_EQ(data.MailboxPath(Address("bob", hlb::string("example.com") + '\0' + "x"), ""), "");

  // FindAccountEntry searches the .sub directories below the one given and matches names with
  // case. It never returns a .sub directory itself, and it gives "" for a directory that does not
  // exist.
  EXPECT_EQ(data.FindAccountEntry("Accounts", "frank"), "Accounts/grp.sub/deep.sub/frank.mbox");
  EXPECT_EQ(data.FindAccountEntry("Accounts", "Frank"), "");
  EXPECT_EQ(data.FindAccountEntry("Accounts", "grp"), "");
  EXPECT_EQ(data.FindAccountEntry("NoSuchDir", "bob"), "");
}

TEST_F(ServerDataTest, MailboxPathBeforeAnyRefresh) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  // Before any refresh the main domain already maps to Accounts, whatever case it is given in.
  EXPECT_EQ(data.MailboxPath(Address("bob", "Example.COM"), ""), "Accounts/bob.macnt/INBOX.mbox");
  // Before the domain table is read, the domain directory is guessed from the name,
  // so a directory whose case differs is only found after a refresh.
  EXPECT_EQ(data.MailboxPath(Address("ann", "sales.example.com"), ""), "");
  // A refresh without the data reading is enough to learn each domain's directory.
  data.RefreshLocalDomains(false);
  EXPECT_EQ(data.MailboxPath(Address("ann", "sales.example.com"), ""), "Domains/Sales.Example.com/ann.macnt/INBOX.mbox");
}

TEST_F(ServerDataTest, CountsAndTheirCache) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  std::time_t now = 1000000;
  // The lambda captures now by reference, so changing now below moves the clock that the count
  // cache reads.
  data.SetClock([&now] { return now; });
  data.RefreshLocalDomains(true);
  EXPECT_EQ(data.CountAccountsInDirectory("Accounts"), 5);
  EXPECT_EQ(data.CountAllAccounts(false, false, false), 7);
  // Another question is another count, not the cached answer to the first.
  EXPECT_EQ(data.CountAllAccounts(true, true, true), 35);
  EXPECT_EQ(data.CountAllAccounts(true, false, false), 8);
  EXPECT_EQ(data.CountAccountsToFilter({"x", "y"}, {"Sales.Example.COM"}, false, false, true), 2 + 1 + 13);
  EXPECT_EQ(data.CountAccountsToFilter({"x"}, {"sales.example.com", "unknown.net"}, false, false, false), 2);

  // A second count within the day keeps the cached value, even with a new account.
  fixture.shell("mkdir Accounts/new.macnt");
  // new.macnt is on disk now, but the count made at second 1000000 is returned.
  EXPECT_EQ(data.CountAllAccounts(true, false, false), 8);
  now += 86399;
  EXPECT_EQ(data.CountAllAccounts(true, false, false), 8);
  // At exactly 86400 seconds the cached value counts as too old, so the directory is counted again
  // and the new account is found: 9.
  now += 1;
  EXPECT_EQ(data.CountAllAccounts(true, false, false), 9);
  // A refresh forgets the counts.
  fixture.shell("mkdir Accounts/newer.mbox");
  // RefreshDomainData drops every cached count, so with the clock unchanged the next call counts
  // at once and finds newer.mbox as well.
  data.RefreshDomainData();
  EXPECT_EQ(data.CountAllAccounts(true, false, false), 10);
}

TEST_F(ServerDataTest, SymlinkLoopsAreWalkedOnce) {
  // The loop variant adds symlink loops. Counts and searches give the same answers as the plain
  // fixture, so no directory is walked twice and a search for a missing account still ends.
  Fixture fixture({"loop"});
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  EXPECT_EQ(data.CountAccountsInDirectory("Accounts"), 5);
  EXPECT_EQ(data.CountAllAccounts(false, false, false), 7);
  EXPECT_EQ(data.FindAccountEntry("Accounts", "nobody"), "");
  EXPECT_EQ(data.FindAccountEntry("Accounts", "frank"), "Accounts/grp.sub/deep.sub/frank.mbox");
}

TEST_F(ServerDataTest, TraceLines) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  // Each message is written only while serverDataTrace is on; the first refresh reads every alias
  // file.
  cgp::serverDataTrace = true;
  CaptureOutput first;
  data.RefreshLocalDomains(true);
  const std::string out = first.out();
  for (const char* line : {
           "* Found local domain example.com at Accounts",
           "* Found local domain sales.example.com at Domains/Sales.Example.com",
           "* Found directory-based domain dir.example.com at DirectoryDomains/dir.example.com",
           "* Searching Aliases for domain sales.example.com in file Domains/Sales.Example.com/Settings/domainAliases.data",
           "* Found alias shop.example.net for domain sales.example.com",
           "* No alias for domain empty.example.net",
           "* Checking valid IPs for domain other.example.org",
           "* Found IP: 192.0.2.20",
           "* CLI is not available, unable to get information about directory-based domains",
       }) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  // The first refresh has nothing earlier to compare with, so no up-to-date line is expected, and
  // nothing in the trace names the notadir entry.
  EXPECT_FALSE(has_line(out, "* Domain alias data already up-to-date"));
  EXPECT_EQ(out.find("notadir"), std::string::npos);

  first.clear();
  // A second refresh with the files unchanged reports the alias data as current and reads no alias
  // again.
  data.RefreshLocalDomains(true);
  EXPECT_TRUE(has_line(first.out(), "* Domain alias data already up-to-date"));
  EXPECT_FALSE(has_line(first.out(), "* Found alias shop.example.net for domain sales.example.com"));

  first.clear();
  EXPECT_EQ(data.MailboxPath(Address("bob", "example.com"), "Sent"), "Accounts/bob.macnt/Sent.mbox");
  EXPECT_TRUE(has_line(first.out(), "* Searching for real mailbox path of Sentbob@example.com"));
  EXPECT_TRUE(has_line(first.out(), "* Mailbox path found: Accounts/bob.macnt/Sent.mbox"));

  first.clear();
  data.FindAccountEntry("Accounts", "frank");
  EXPECT_TRUE(has_line(first.out(), "* Searching for account frankpath in Accounts"));
  EXPECT_TRUE(has_line(first.out(), "* Account frank path found at Accounts/grp.sub/deep.sub/frank.mbox"));

  first.clear();
  Address alias("Bobby", "EX.example.com");
  // RealAccountName rewrites the Address in place, resolving the domain alias before the account
  // alias.
  data.RealAccountName(alias);
  EXPECT_EQ(cgp::Address("bob", "example.com"), alias);
  EXPECT_TRUE(has_line(first.out(), "* Searching real account name for Bobby@EX.example.com"));
  EXPECT_TRUE(has_line(first.out(), "* Domain found: example.com"));
  EXPECT_TRUE(has_line(first.out(), "* Account found: bob@example.com"));

  first.clear();
  // Counting reports each .sub subfolder it enters and each account it finds in it.
  data.CountAccountsInDirectory("Accounts");
  EXPECT_TRUE(has_line(first.out(), "* Found subfolder containing accounts: grp.sub"));
  EXPECT_TRUE(has_line(first.out(), "* (4) Found account: frank.mbox"));

  // Tracing off: not a line.
  cgp::serverDataTrace = false;
  first.clear();
  data.RefreshLocalDomains(true);
  data.MailboxPath(Address("bob", "example.com"), "");
  EXPECT_EQ(first.out(), "");
}

TEST_F(ServerDataTest, StaleDataGoesWithItsSource) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  ASSERT_EQ(data.RealAddress(Address("annie", "shop.example.net")), "ann@sales.example.com");
  ASSERT_EQ(data.RealAddress(Address("cc", "example.com")), "carol@example.com");

  // A deleted domain takes its aliases, account aliases, lists and IP addresses along.
  fixture.shell("rm -r Domains/Sales.Example.com");
  // An entry removed from aliases.data stops resolving.
  fixture.write("Accounts/Settings/aliases.data", "{ bob = (bobby); }\n");
  // A removed domain alias file empties the domain's aliases.
  fixture.shell("rm Accounts/Settings/domainAliases.data");
  // After this refresh, everything that came from the deleted domain, the rewritten aliases.data
  // and the removed domainAliases.data is gone, while what the rewrite kept still resolves.
  data.RefreshLocalDomains(true);
  EXPECT_EQ(data.RealAddress(Address("annie", "shop.example.net")), "annie@shop.example.net");
  EXPECT_EQ(data.RealAddress(Address("cc", "example.com")), "cc@example.com");
  // bobby stays because the rewritten file still lists it; cc was dropped.
  EXPECT_EQ(data.RealAddress(Address("bobby", "example.com")), "bob@example.com");
  // Without domainAliases.data, ex.example.com is no longer an alias of example.com.
  EXPECT_EQ(data.RealAddress(Address("bobby", "ex.example.com")), "bobby@ex.example.com");
  EXPECT_FALSE(data.IsListAddress(Address("my-team", "sales.example.com")));
  hlb::string literal = "[192.0.2.11]";
  // The literal is well formed, so the call still reports true; with no domain listing the
  // address, it falls to the all-IP domain.
  EXPECT_TRUE(data.ResolveAddressLiteral(literal));
  EXPECT_EQ(literal, "other.example.org");  // nobody lists it now: the all-IP domain
  const cgp::ServerTables tables = data.Snapshot();
  for (const auto& line : render(tables)) EXPECT_EQ(line.find("sales.example.com"), std::string::npos) << line;

  // Directory records removed from the file stop resolving too.
  fixture.write("Directory/Main.data", "");
  data.RefreshLocalDomains(true);
  // Emptying the directory file removes bobcat, which, as DomainAndAddressLookups notes, came from
  // that file.
  EXPECT_EQ(data.RealAddress(Address("bobcat", "example.com")), "bobcat@example.com");
}

TEST_F(ServerDataTest, UnreadableAliasFileIsReadAgainNextTime) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  fixture.write("Accounts/Settings/domainAliases.data", "( EX.example.com, ");
  // The half-written file and the completed one are both 18 bytes, and both take Main.settings'
  // time through touch -r.
  fixture.shell("touch -r Settings/Main.settings Accounts/Settings/domainAliases.data");
  data.RefreshLocalDomains(true);
  hlb::string domain = "ex.example.com";
  data.RealDomainName(domain);
  // The unparsable file gives no alias, so the name stays as given.
  EXPECT_EQ(domain, "ex.example.com");
  // Completed in the same second with the same size: only a re-read finds it.
  fixture.write("Accounts/Settings/domainAliases.data", "( EX.example.com )");
  fixture.shell("touch -r Settings/Main.settings Accounts/Settings/domainAliases.data");
  data.RefreshLocalDomains(true);
  data.RealDomainName(domain);
  // The stamps match the failed read, so only re-reading a file that failed to parse finds the
  // alias.
  EXPECT_EQ(domain, "example.com");
}

TEST_F(ServerDataTest, TiesGoToTheFirstInByteOrder) {
  // In the two-claims variant more than one domain claims SHOP.example.net, and other.example.org,
  // first in byte order, takes it. In aliases.data both carl and zed claim same, once written as
  // Same; carl, first in byte order, wins.
  Fixture fixture({"two-claims", "updates"});
  ASSERT_TRUE(fixture.ok());
  fixture.write("Accounts/Settings/aliases.data", "{ zed = (Same); carl = (same, x); }\n");
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  hlb::string domain = "SHOP.example.net";
  data.RealDomainName(domain);
  EXPECT_EQ(domain, "other.example.org");
  EXPECT_EQ(data.RealAddress(Address("same", "example.com")), "carl@example.com");
  // The directory updates file adds to a domain whose alias file says otherwise.
  EXPECT_EQ(data.RealAddress(Address("anne", "sales.example.com")), "ann@sales.example.com");
  // annie, from the domain's own alias file, still resolves next to the added anne.
  EXPECT_EQ(data.RealAddress(Address("annie", "sales.example.com")), "ann@sales.example.com");
}

// With both switches off, the directory-based domain is not local, bobcat from the directory file
// is unknown, and the count is one short of the 7 with the switches on.
TEST_F(ServerDataTest, SwitchesTurnPartsOff) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  cgp::directoryDomainsEnabled = false;
  cgp::directoryFileReading = false;
  data.RefreshLocalDomains(true);
  EXPECT_EQ(data.LocalDomains().count("dir.example.com"), 0u);
  EXPECT_EQ(data.RealAddress(Address("bobcat", "example.com")), "bobcat@example.com");
  EXPECT_EQ(data.CountAllAccounts(false, false, false), 6);
}

TEST_F(ServerDataTest, CollectNames) {
  std::set<hlb::string> names = {"old"};
  // Null leaves the set as it was, while a dictionary replaces the set's contents: "old" is gone
  // afterwards.
  ServerData::CollectNames(cgp::DataSet(cgp::Null), names);
  EXPECT_EQ(names, std::set<hlb::string>{"old"});
  cgp::DataSet dictionary(cgp::Dictionary);
  dictionary->entries["Keep"] = cgp::DataSet("x");
  dictionary->entries["empty"] = cgp::DataSet("");
  dictionary->entries["none"] = cgp::DataSet(cgp::Array);
  dictionary->entries["NONE"] = cgp::DataSet("y");  // the same name once lower-cased, then emptied
  ServerData::CollectNames(dictionary, names);
  EXPECT_EQ(names, std::set<hlb::string>{"keep"});
}

// Before any refresh, every well-formed literal maps to the main domain. After it, a literal maps
// to the domain that lists the address, or else to the all-IP domain. Empty brackets, an unclosed
// bracket and plain names return false and are left as they were.
TEST_F(ServerDataTest, AddressLiteralBeforeAndAfterRefresh) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  struct Case {
    const char* domain;
    bool literal;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"[192.0.2.11]", true, "example.com", "sales.example.com"},
      {"[192.0.2.10]", true, "example.com", "other.example.org"},
      {"[198.51.100.7]", true, "example.com", "other.example.org"},
      {"[]", false, "[]", "[]"},
      {"[", false, "[", "["},
      {"[1.2.3.4", false, "[1.2.3.4", "[1.2.3.4"},
      {"example.com", false, "example.com", "example.com"},
  };
  for (const Case& c : cases) {
    hlb::string domain = c.domain;
    EXPECT_EQ(data.ResolveAddressLiteral(domain), c.literal) << c.domain;
    EXPECT_EQ(domain, c.before) << c.domain;
  }
  data.RefreshLocalDomains(true);
  for (const Case& c : cases) {
    hlb::string domain = c.domain;
    data.ResolveAddressLiteral(domain);
    EXPECT_EQ(domain, c.after) << c.domain;
  }
}

// --- directory-based domains through the administration port ---

std::vector<CliStep> login() { return testing_support::cli_plain_login("admin", "secret"); }

// Points the CLI defaults at the fake server with a plain-text login and the given timeout;
// TearDown puts them back.
void use_port(const FakeCliServer& server, int timeout) {
  cgp::CLI::defaultHost = server.address();
  cgp::CLI::defaultPort = server.port();
  cgp::CLI::defaultUser = "admin";
  cgp::CLI::defaultPassword = "secret";
  cgp::CLI::defaultSecureLogin = false;
  cgp::CLI::defaultTimeout = timeout;
}

// The fake server checks every line it receives against the script, so no mismatches means the
// commands came in exactly this order. The refused ListGroups loses only the groups: ListLists and
// Quit still follow.
TEST_F(ServerDataTest, DirectoryDomainsFromThePort) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  FakeCliOptions options;
  options.script = login();
  for (CliStep step : std::vector<CliStep>{
           {"GetDomainAliases dir.example.com", "201 (Dir-Alias.example.com, other.example.net)\r\n"},
           {"getDomainSettings dir.example.com", "201 {IPAddresses = (192.0.2.1, 192.0.2.99); IPMode = Explicit;}\r\n"},
           {"ListForwarders dir.example.com", "201 (Fw1)\r\n"},
           {"ListGroups dir.example.com", "500 refused\r\n"},  // one refusal costs only its answer
           {"ListLists dir.example.com", "201 (news)\r\n"},
           {"Quit", "200 bye\r\n"}}) {
    options.script.push_back(step);
  }
  FakeCliServer server(options);
  use_port(server, 5);
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  // Aliases from the port are kept lower-cased and matched without case.
  hlb::string domain = "dir-alias.EXAMPLE.com";
  data.RealDomainName(domain);
  EXPECT_EQ(domain, "dir.example.com");
  EXPECT_TRUE(data.IsListAddress(Address("news-digest", "dir.example.com")));
  hlb::string literal = "[192.0.2.99]";
  data.ResolveAddressLiteral(literal);
  EXPECT_EQ(literal, "dir.example.com");
  literal = "[192.0.2.1]";  // an ordinary domain listed it first
  data.ResolveAddressLiteral(literal);
  EXPECT_EQ(literal, "example.com");
  EXPECT_EQ(data.CountAllAccounts(true, true, false), 7 + 1 + 1 + 1);  // staff, fwd, fw1
  const cgp::ServerTables tables = data.Snapshot();
  const std::vector<std::string> lines = render(tables);
  // Forwarder names from the port are lower-cased, Fw1 becoming fw1, and the account alias from
  // the directory file sits next to them.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "forwarder dir.example.com fw1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "account-alias dir.example.com zed zoe"), lines.end());
}

TEST_F(ServerDataTest, DirectoryDomainsAloneAreAskedAboutOnce) {
  // No main domain and no ordinary domain: the port is still asked, once per refresh.
  testing_support::TempDir dir;
  ASSERT_EQ(std::system(("mkdir -p '" + dir.path() + "/DirectoryDomains/only.example'").c_str()), 0);
  FakeCliOptions options;
  options.script = login();
  for (CliStep step : std::vector<CliStep>{{"GetDomainAliases only.example", "201 (alias.example)\r\n"},
                                           {"getDomainSettings only.example", "201 {}\r\n"},
                                           {"ListForwarders only.example", "201 ()\r\n"},
                                           {"ListGroups only.example", "201 ()\r\n"},
                                           {"ListLists only.example", "201 ()\r\n"},
                                           {"Quit", "200 bye\r\n"}}) {
    options.script.push_back(step);
  }
  FakeCliServer server(options);
  use_port(server, 5);
  ServerData data(dir.path());
  data.RefreshLocalDomains(true);
  // A single connection carries all five questions and the Quit.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(server.mismatches().empty());
  hlb::string domain = "Alias.Example";
  data.RealDomainName(domain);
  EXPECT_EQ(domain, "only.example");
}

// Neither an empty password nor cliForDirectoryDomains turned off lets a refresh or the cluster
// probe open a session; the server sees no connection at all.
TEST_F(ServerDataTest, NoSessionWithoutCredentialsOrWithCliOff) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  FakeCliOptions options;
  options.script = login();
  FakeCliServer server(options);
  use_port(server, 5);
  cgp::CLI::defaultPassword.clear();
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  EXPECT_FALSE(data.IsClusterMember());
  cgp::CLI::defaultPassword = "secret";
  cgp::cliForDirectoryDomains = false;
  data.RefreshLocalDomains(true);
  EXPECT_FALSE(data.IsClusterMember());
  EXPECT_EQ(server.connections(), 0);
  // The directory file is read all the same.
  EXPECT_EQ(data.RealAddress(Address("zed", "dir.example.com")), "zoe@dir.example.com");
}

// The script never answers GetDomainAliases, so the refresh thread waits out the timeout of 2
// while this thread asks its questions.
TEST_F(ServerDataTest, LookupsGoOnWhileThePortStalls) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  FakeCliOptions options;
  options.script = login();
  options.script.push_back({"GetDomainAliases dir.example.com", "", CliStep::Stall});
  FakeCliServer server(options);
  use_port(server, 2);
  ServerData data(fixture.base());
  data.RefreshLocalDomains(false);
  std::atomic<bool> done{false};
  std::thread refresh([&] {
    data.RefreshLocalDomains(true);
    done = true;
  });
  // Wait until the refresh is stuck on the port.
  for (int i = 0; i < 500 && server.lines().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Up to 500 waits of 10 ms; the assert makes sure the refresh really is inside the stalled
  // request before the lookups run.
  ASSERT_EQ(server.lines().size(), 4u);
  hlb::string domain = "";
  // The lookups are not held up by the stalled refresh: the main domain and a mailbox path come
  // back while done is still false.
  data.RealDomainName(domain);
  EXPECT_EQ(domain, "example.com");
  EXPECT_EQ(data.MailboxPath(Address("bob", "example.com"), ""), "Accounts/bob.macnt/INBOX.mbox");
  EXPECT_FALSE(done.load());  // answered while the refresh still waited
  refresh.join();
  // The stalled session ended the round; the files were still read.
  EXPECT_EQ(data.RealAddress(Address("bobby", "example.com")), "bob@example.com");
}

// A successful probe is remembered, so the second call opens no session. A failed login is
// reported once, and a new attempt waits until 20 seconds have passed on the injected clock: one
// connection at 5000, none more at 5000, and a second, silent one at 5020.
TEST_F(ServerDataTest, ClusterProbe) {
  {
    FakeCliOptions options;
    options.script = login();
    options.script.push_back({"GetClusterDomainDefaults", "201 {}\r\n"});
    options.script.push_back({"Quit", "200 bye\r\n"});
    FakeCliServer server(options);
    use_port(server, 5);
    ServerData data;
    EXPECT_TRUE(data.IsClusterMember());
    EXPECT_TRUE(data.IsClusterMember());  // remembered: one session only
    EXPECT_EQ(server.connections(), 1);
  }
  {
    FakeCliOptions options;
    options.script = {{"user admin", "500 no such user\r\n"}};
    FakeCliServer server(options);
    use_port(server, 5);
    ServerData data;
    std::time_t now = 5000;
    data.SetClock([&now] { return now; });
    CaptureOutput output;
    EXPECT_FALSE(data.IsClusterMember());
    EXPECT_TRUE(has_line(output.out(), "* Unable to use CLI, please verify your settings")) << output.out();
    EXPECT_FALSE(data.IsClusterMember());  // within 20 seconds: not tried
    EXPECT_EQ(server.connections(), 1);
    now += 20;
    output.clear();
    EXPECT_FALSE(data.IsClusterMember());
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(output.out(), "");  // the same failure is not reported twice
  }
}

}  // namespace

// RefreshLocalDomains(false) re-reads only the domain list. It keeps the IP owners that the full
// refresh found, yet still drops everything belonging to a domain whose directory has gone.
TEST_F(ServerDataTest, DomainListRefreshKeepsTheIPOwners) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  data.RefreshLocalDomains(true);
  auto owner = [&](const char* literal) {
    hlb::string domain = literal;
    data.ResolveAddressLiteral(domain);
    return std::string(domain);
  };
  ASSERT_EQ(owner("[192.0.2.11]"), "sales.example.com");
  // Re-reading only the list of domains must not forget who owns which address.
  data.RefreshLocalDomains(false);
  // The list-only refresh keeps both owners found by the full one.
  EXPECT_EQ(owner("[192.0.2.11]"), "sales.example.com");
  EXPECT_EQ(owner("[192.0.2.1]"), "example.com");
  // A domain that is gone takes its addresses, aliases and lists along, even before
  // the data is re-read.
  fixture.shell("rm -r Domains/Sales.Example.com");
  data.RefreshLocalDomains(false);
  // With sales.example.com gone, its address falls to the all-IP domain, while example.com keeps
  // its own.
  EXPECT_EQ(owner("[192.0.2.11]"), "other.example.org");
  EXPECT_EQ(owner("[192.0.2.1]"), "example.com");
  hlb::string domain = "shop.example.net";
  data.RealDomainName(domain);
  // shop.example.net was an alias of sales.example.com and is now just a name.
  EXPECT_EQ(domain, "shop.example.net");
  EXPECT_EQ(data.RealAddress(Address("annie", "sales.example.com")), "annie@sales.example.com");
  EXPECT_FALSE(data.IsListAddress(Address("my-team", "sales.example.com")));
  // The data of the domains still present is untouched.
  EXPECT_EQ(data.RealAddress(Address("cc", "example.com")), "carol@example.com");
  EXPECT_TRUE(data.IsListAddress(Address("team-on", "example.com")));
}

TEST_F(ServerDataTest, PortAnswersNeverOverwriteAnOrdinaryDomainOfTheSameName) {
  // "Both.Example" under Domains is an ordinary domain; a directory of that name under
  // DirectoryDomains loses to it, and so must whatever the port says about it.
  testing_support::TempDir dir;
  ASSERT_EQ(std::system(("cd '" + dir.path() +
                         "' && mkdir -p Domains/Both.Example/Settings DirectoryDomains/both.example && "
                         "echo '( file-alias.example )' > Domains/Both.Example/Settings/domainAliases.data && "
                         "echo '{ IPAddresses = (192.0.2.5); }' > Domains/Both.Example/Settings/domain.settings")
                            .c_str()),
            0);
  FakeCliOptions options;
  options.script = login();
  for (CliStep step : std::vector<CliStep>{
           {"GetDomainAliases both.example", "201 (port-alias.example)\r\n"},
           {"getDomainSettings both.example", "201 {IPAddresses=(192.0.2.5,192.0.2.6);IPMode=\"All Available\";}\r\n"},
           {"ListForwarders both.example", "201 (pf)\r\n"},
           {"ListGroups both.example", "201 (pg)\r\n"},
           {"ListLists both.example", "201 (pl)\r\n"},
           {"Quit", "200 bye\r\n"}}) {
    options.script.push_back(step);
  }
  FakeCliServer server(options);
  use_port(server, 5);
  ServerData data(dir.path());
  for (int round = 0; round < 2; ++round) {
    data.RefreshLocalDomains(true);
    hlb::string domain = "file-alias.example";
    data.RealDomainName(domain);
    EXPECT_EQ(domain, "both.example") << round;
    domain = "port-alias.example";
    data.RealDomainName(domain);
    EXPECT_EQ(domain, "port-alias.example") << round;
    EXPECT_FALSE(data.IsListAddress(Address("pl", "both.example"))) << round;
    const std::vector<std::string> lines = render(data.Snapshot());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "domain both.example domain Domains/Both.Example"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "forwarder both.example pf"), lines.end()) << round;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "ip 192.0.2.6 both.example"), lines.end()) << round;
  }
}
