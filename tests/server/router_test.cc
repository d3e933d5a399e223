// Router emulation: the table's line shapes, loading and its change detection, routes
// through the fixture table, and the index agreeing with a plain scan.
#include "cgp/server/router.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <sstream>

#include "server/fixture.h"

namespace {

using cgp::Address;
using cgp::RouteEnd;
using cgp::Router;
using cgp::ServerData;
using server_testing::Fixture;
using server_testing::has_line;
using testing_support::CaptureOutput;

// Shared by every router test, so that a test which turns the process-wide routerTrace switch on,
// as TraceLines and IndexAgreesWithTheScan do, cannot leave trace output running into the tests
// after it.
class RouterTest : public ::testing::Test {
 protected:
  void TearDown() override { cgp::routerTrace = false; }
};

// "address LEFT RIGHT" / "domain LEFT RIGHT" per entry, global aliases first.
std::vector<std::string> entries(Router& router) {
  std::vector<std::string> lines;
  // Every address entry is listed before any domain entry, whatever the order in the file, so the
  // case that writes "x = y" first still expects its domain line last.
  const cgp::RouterTable table = router.Table();
  for (const auto& e : table.addressEntries) lines.push_back("address " + e.left.text() + " " + e.right.text());
  for (const auto& e : table.domainEntries) lines.push_back("domain " + e.left.text() + " " + e.right.text());
  return lines;
}

// A base directory holding only the main settings and the given table.
class SmallBase {
 public:
  // Main.settings names Main.Example, which is the domain added, lower-cased, to every unqualified
  // left side. No Router.settings is written, so the table has no global aliases.
  explicit SmallBase(const std::string& table) {
    ::mkdir((dir_ / "Settings").c_str(), 0755);
    dir_.write("Settings/Main.settings", "{ DomainName = Main.Example; }\n");
    dir_.write("Settings/Router.data", table);
  }
  std::string base() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
};

// Each table gets its own base, data and router, so no case sees another case's table. The
// expected entries show the parser's rules: both sides are lower-cased, quoted text included; only
// left sides gain the main domain; Relay: and Relay:Backup: prefixes are dropped; an empty right
// side, with or without a trailing comment, becomes the main domain; CR, blank and comment lines
// are ignored.
TEST_F(RouterTest, LineShapes) {
  struct Case {
    const char* table;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"<postmaster> = admin", {"address postmaster@main.example admin"}},
      {"<Boss> = Bob@Example.COM\n", {"address boss@main.example bob@example.com"}},
      {"<a@b.example> = c", {"address a@b.example c"}},
      {"Relay:<sales> = ann%sales.example", {"address sales@main.example ann%sales.example"}},
      {"Relay:Backup:<x> = y", {"address x@main.example y"}},
      {"<*@old.example> = *@new.example", {"address *@old.example *@new.example"}},
      {"<*-owner> = *-request", {"address *-owner@main.example *-request"}},
      {"<print> = \"lpr -Pdesk\"@print.pipe", {"address print@main.example \"lpr -pdesk\"@print.pipe"}},
      {"<nowhere> =", {"address nowhere@main.example main.example"}},
      {"old.example = new.example", {"domain old.example new.example"}},
      {"mail.* = *.example.net", {"domain mail.* *.example.net"}},
      {"legacy.example =  ; gone", {"domain legacy.example main.example"}},
      {"[10.0.0.1] = ten.example", {"domain [10.0.0.1] ten.example"}},
      {"\r\n; only a comment\r\n\r\n", {}},
      {"", {}},
      {"<a> = b\n\n\n<c> = d", {"address a@main.example b", "address c@main.example d"}},
      {"x = y\n<a> = b", {"address a@main.example b", "domain x y"}},
  };
  for (const Case& c : cases) {
    SmallBase base(c.table);
    ServerData data(base.base());
    Router router(data);
    // Load reports true on a first successful read even when the table is empty or holds only
    // comments, and the loaded flag below is set in those cases too.
    EXPECT_TRUE(router.Load()) << c.table;
    EXPECT_EQ(entries(router), c.entries) << c.table;
    EXPECT_TRUE(router.Table().loaded);
  }
}

// Each bad line sits between a good line before it and one after. Only the line before survives,
// so parsing stops at the first error and drops the rest of the file. Load still returns true, and
// the error goes to the output.
TEST_F(RouterTest, SyntaxErrorsKeepTheLinesBefore) {
  const char* const bad[] = {
      "two words = c", "<a> = <b>", "<a> c",       "= b",       "<a = b",      "a = b c",
      "a = \"q\"",     "<a> = b = c", "<a b> = c", "a = b ; x\n<", "Relay:", "<a> = b@c\"",
  };
  for (const char* line : bad) {
    SmallBase base(std::string("<before> = x\n") + line + "\n<after> = y\n");
    ServerData data(base.base());
    Router router(data);
    CaptureOutput output;
    EXPECT_TRUE(router.Load()) << line;
    std::vector<std::string> expected = {"address before@main.example x"};
    // Here the first of the two lines is a valid domain entry with a trailing comment, so it is
    // kept, and the lone "<" on the next line is the error.
    if (std::string(line) == "a = b ; x\n<") expected.push_back("domain a b");
    EXPECT_EQ(entries(router), expected) << line;
    // Only the start of the message is checked, because the quoted text after "near" differs with
    // each bad line.
    EXPECT_NE(output.out().find("* while parsing \"Settings/Router.data\" file: syntax error : near \""),
              std::string::npos)
        << line << ": " << output.out();
  }
}

// Split lower-cases both parts and cuts at the first "@", so a@b@c gives a and b@c. With no "@", a
// "%" takes its place. Only non-empty text with neither separator gains the default domain; empty
// text stays empty on both sides, and "a@" keeps an empty domain.
TEST_F(RouterTest, SplitAndPipeElement) {
  struct Split {
    const char* text;
    const char* local;
    const char* domain;
  };
  const Split splits[] = {
      {"A@B.Example", "a", "b.example"}, {"a%b", "a", "b"},   {"a%b@c", "a%b", "c"},  {"Local", "local", "q.example"},
      {"", "", ""},                      {"@x", "", "x"},     {"a@", "a", ""},        {"a@b@c", "a", "b@c"},
  };
  for (const Split& s : splits) {
    const Address a = Router::Split(s.text, "q.example");
    EXPECT_EQ(a, Address(s.local, s.domain)) << s.text;
  }
  struct Pipe {
    const char* text;
    const char* pattern;
  };
  // PipeElement strips the surrounding quotes, lower-cases the text and appends "@pipe". An
  // unmatched single quote is kept as text, and an empty input still yields "@pipe". A "*" makes
  // the element a wildcard whose pattern is the text before the star; the rest, plus "@pipe",
  // becomes its suffix.
  const Pipe pipes[] = {{"\"Prog -X\"", "prog -x@pipe"}, {"\"\"", "@pipe"}, {"\"", "\"@pipe"}, {"", "@pipe"},
                        {"\"a*b\"", "a"}};
  for (const Pipe& p : pipes) {
    const cgp::RouterElement e = Router::PipeElement(p.text);
    EXPECT_EQ(e.pattern, p.pattern) << p.text;
    EXPECT_FALSE(e.bracketed);
  }
  std::ostringstream printed;
  // Unlike Split, printing an EMail keeps the case it was given, and two empty parts still print
  // the "@" between them.
  printed << cgp::EMail(Address("Local", "Domain.Example")) << ' ' << cgp::EMail(hlb::string(), hlb::string());
  EXPECT_EQ(printed.str(), "Local@Domain.Example @");
  EXPECT_TRUE(Router::PipeElement("\"a*b\"").wildcard);
  EXPECT_EQ(Router::PipeElement("\"a*b\"").suffix, "b@pipe");
}

// One routing expectation: the input text for Address::parse, the text of the result, and the way
// the route ended.
struct RouteCase {
  const char* input;
  const char* result;
  RouteEnd end;
};

// Both Explain and Route are asked, so the explained path and the plain route must give the same
// result text for every case.
void check_routes(Router& router, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    const cgp::RouteExplanation route = router.Explain(Address::parse(c.input));
    EXPECT_EQ(route.result.text(), c.result) << c.input;
    EXPECT_EQ(route.end, c.end) << c.input;
    EXPECT_EQ(router.Route(Address::parse(c.input)).text(), c.result) << c.input;
  }
}

TEST_F(RouterTest, RoutesThroughTheFixtureTable) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  // The refresh runs before any route is asked; the address-literal cases depend on the IP owners
  // it reads.
  data.RefreshLocalDomains(true);
  Router router(data);
  ASSERT_TRUE(router.Load());
  // Captures the loop and invalid-entry messages that routing prints even with tracing off; they
  // are checked after the table of cases.
  CaptureOutput output;
  // Notable rows: a domain entry matches a whole domain only, so old.example.com.evil.net passes
  // through; "-owner" matches the wildcard with an empty star; an invalid right side is still
  // applied as text; "u@mail." fills mail.* with an empty star; a local part keeps its case when
  // only the domain is rewritten; and the empty address gives "@" with end Empty.
  check_routes(router, {
                           {"postmaster@example.com", "bob@example.com", RouteEnd::NoMatch},
                           {"abuse@example.com", "bob@example.com", RouteEnd::NoMatch},       // global alias
                           {"hostmaster@Example.COM", "bob@example.com", RouteEnd::NoMatch},  // global alias
                           {"Boss@Example.COM", "bob@example.com", RouteEnd::NoMatch},
                           {"sales@example.com", "ann@sales.example.com", RouteEnd::NoMatch},
                           {"user@old.example.com", "user@example.com", RouteEnd::NoMatch},
                           {"x@old.example.com.evil.net", "x@old.example.com.evil.net", RouteEnd::NoMatch},
                           {"list-owner@example.com", "list-request@example.com", RouteEnd::NoMatch},
                           {"-owner@example.com", "-request@example.com", RouteEnd::NoMatch},
                           {"fax@example.com", "fax@fax-gw.smtp", RouteEnd::Special},
                           {"print@example.com", "\"lpr -pdesk\"@print.pipe", RouteEnd::Special},
                           {"ping@example.com", "ping@example.com", RouteEnd::Loop},
                           {"pong@example.com", "pong@example.com", RouteEnd::Loop},
                           {"bad@example.com", "x*y@example.com", RouteEnd::NoMatch},
                           {"nowhere@example.com", "example.com@example.com", RouteEnd::NoMatch},
                           {"u@old-domain.com", "u@example.com", RouteEnd::NoMatch},
                           {"u@a.hosts.example.com", "u@a.example.net", RouteEnd::NoMatch},
                           {"u@hosts.example.com", "u@hosts.example.com", RouteEnd::NoMatch},
                           {"u@mail.foo.org", "u@foo.org.example.net", RouteEnd::NoMatch},
                           {"u@mail.", "u@.example.net", RouteEnd::NoMatch},
                           {"u@legacy.example.com", "u@example.com", RouteEnd::NoMatch},
                           {"last@example.com", "final@example.net", RouteEnd::NoMatch},
                           {"u@[192.0.2.11]", "u@sales.example.com", RouteEnd::NoMatch},
                           {"U@[198.51.100.1]", "U@other.example.org", RouteEnd::NoMatch},
                           {"Nobody@Elsewhere.NET", "Nobody@Elsewhere.NET", RouteEnd::NoMatch},
                           {"", "@", RouteEnd::Empty},
                       });
  // Messages written whether or not tracing is on.
  EXPECT_TRUE(has_line(output.out(),
                       "* Invalid router entry (<bad@example.com> = x*y), check the Router webadmin page of CGPro"));
  EXPECT_TRUE(has_line(output.out(), "* Internal loop into filter's router. If there's no internal loop into "
                                     "Communigate Pro router, please contact Hollenby."));

  const cgp::RouteExplanation loop = router.Explain(Address("ping", "example.com"));
  ASSERT_EQ(loop.steps.size(), 20u);
  EXPECT_EQ(loop.steps.back().depth, 20);
  const cgp::RouteExplanation chain = router.Explain(Address("abuse", "example.com"));
  ASSERT_EQ(chain.steps.size(), 3u);
  EXPECT_EQ(chain.steps[0].left, "abuse@example.com");
  EXPECT_EQ(chain.steps[0].after, Address("postmaster", "example.com"));
  EXPECT_EQ(chain.steps[2].after, Address("bob", "example.com"));
  // The address literal is replaced before any entry is tried, and the explanation keeps the
  // bracketed text it started from.
  const cgp::RouteExplanation literal = router.Explain(Address("u", "[192.0.2.11]"));
  EXPECT_TRUE(literal.literalReplaced);
  EXPECT_EQ(literal.literal, "[192.0.2.11]");
  // old-domain.com is rewritten by a single domain entry and no address entry, and the step is
  // marked as a domain entry.
  const cgp::RouteExplanation domain = router.Explain(Address("u", "old-domain.com"));
  ASSERT_EQ(domain.steps.size(), 1u);
  EXPECT_TRUE(domain.steps[0].domainEntry);
}

TEST_F(RouterTest, QualifierInForce) {
  Fixture fixture({"qualifier"});
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  Router router(data);
  ASSERT_TRUE(router.Load());
  EXPECT_EQ(router.Table().qualifier, "lan.example.com");
  CaptureOutput output;
  check_routes(router, {
                           {"postmaster@lan.example.com", "bob@lan.example.com", RouteEnd::NoMatch},
                           {"postmaster@example.com", "postmaster@example.com", RouteEnd::NoMatch},
                           {"abuse@lan.example.com", "bob@lan.example.com", RouteEnd::NoMatch},
                           {"boss@lan.example.com", "bob@example.com", RouteEnd::NoMatch},
                       });

  // The switch's text in any case; an empty qualifier keeps the main domain.
  std::string padding;
  for (const char* settings : {"{ ExtendNonQualifiedDomains = yes; DomainQualifier = Q.Example; }",
                               "{ ExtendNonQualifiedDomains = Yes; DomainQualifier = q.example; }",
                               "{ ExtendNonQualifiedDomains = No; DomainQualifier = q.example; }",
                               "{ ExtendNonQualifiedDomains = YES; DomainQualifier = \"\"; }",
                               "{ DomainQualifier = q.example; }"}) {
    // Each text another size: two writes may share a time stamp.
    padding += " ";
    fixture.write("Settings/Router.settings", std::string(settings) + padding);
    EXPECT_TRUE(router.Load()) << settings;
    // The qualifier is taken only when the switch is present, is not No, and the qualifier is not
    // empty. The first two texts give q.example (Q.Example is lower-cased). The third (No), the
    // fourth ("") and the fifth (no switch) fall back to example.com.
    const std::string expected = std::string(settings).find("= No") == std::string::npos &&
                                         std::string(settings).find("Extend") != std::string::npos &&
                                         std::string(settings).find("\"\"") == std::string::npos
                                     ? "q.example"
                                     : "example.com";
    EXPECT_EQ(router.Table().qualifier, expected) << settings;
  }
}

// Load returns true only when it read a changed table. False means either that nothing changed or
// that the read failed; the state of the table after each call tells the two apart.
TEST_F(RouterTest, ReloadsWhenEitherFileChanges) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  Router router(data);
  EXPECT_TRUE(router.Load());
  EXPECT_FALSE(router.Load());  // nothing changed
  const std::size_t full = entries(router).size();
  // The fixture's full table holds 19 entries, the baseline for the counts below.
  EXPECT_EQ(full, 2u + 13u + 4u);

  // Router.settings alone changed: the global aliases follow.
  fixture.write("Settings/Router.settings", "{ GlobalAliases = { a = b; }; }");
  EXPECT_TRUE(router.Load());
  // Deleting Router.settings later drops two entries, so the fixture's settings hold two global
  // aliases. This file holds one, hence full - 1, and the alias's right side gains the main
  // domain.
  EXPECT_EQ(entries(router).size(), full - 1);
  EXPECT_EQ(router.Route(Address("a", "example.com")), Address("b", "example.com"));

  // An unreadable settings file empties the table, and the next call tries again.
  // The rewrite is completed with the same size and time as the half-written file.
  fixture.write("Settings/Router.settings", "{ GlobalAliases = { a = b; }; ");
  // touch -d @1000 sets the modification time to 1000 seconds after the epoch. The completed text
  // below is also 30 bytes, so a stat of the file alone cannot show that it changed.
  fixture.shell("touch -d @1000 Settings/Router.settings");
  CaptureOutput output;
  // A parse failure empties the table and clears loaded, and Load reports false.
  EXPECT_FALSE(router.Load());
  EXPECT_TRUE(entries(router).empty());
  EXPECT_FALSE(router.Table().loaded);
  // The file is still unreadable: it is tried again and fails again, and the stamp of the failed
  // read is not kept as current.
  EXPECT_FALSE(router.Load());
  fixture.write("Settings/Router.settings", "{ GlobalAliases = { a = c; };}");
  fixture.shell("touch -d @1000 Settings/Router.settings");
  // The completed file matches the failed one in size and time, yet it is read. That only works if
  // a failed read leaves no stamp behind.
  EXPECT_TRUE(router.Load());
  EXPECT_EQ(router.Route(Address("a", "example.com")), Address("c", "example.com"));

  // No Router.settings: the defaults.
  fixture.shell("rm Settings/Router.settings");
  EXPECT_TRUE(router.Load());
  EXPECT_EQ(entries(router).size(), full - 2);
  // Without the settings file, the qualifier is the main domain.
  EXPECT_EQ(router.Table().qualifier, "example.com");

  // A missing Router.data keeps what was loaded.
  fixture.shell("mv Settings/Router.data Settings/Router.old");
  // A missing Router.data counts as no change: Load returns false, and the earlier entries stay in
  // force.
  EXPECT_FALSE(router.Load());
  EXPECT_EQ(entries(router).size(), full - 2);
  // Back with the same time but another size: a change.
  fixture.shell("mv Settings/Router.old Settings/Router.data && printf '\\n<new> = x\\n' >> Settings/Router.data");
  // The appended line adds one entry to the full - 2 left after the settings file went, giving
  // full - 1.
  EXPECT_TRUE(router.Load());
  EXPECT_EQ(entries(router).size(), full - 1);
}

TEST_F(RouterTest, GlobalAliasesInByteOrder) {
  SmallBase base("<abuse> = table\n");
  testing_support::write_file(base.base() + "/Settings/Router.settings",
                              "{ GlobalAliases = { abuse = second; Abuse = first; \"ABUSE@Main.Example\" = zero; }; }");
  ServerData data(base.base());
  Router router(data);
  ASSERT_TRUE(router.Load());
  EXPECT_EQ(entries(router), (std::vector<std::string>{"address abuse@main.example zero@main.example",
                                                       "address abuse@main.example first@main.example",
                                                       "address abuse@main.example second@main.example",
                                                       "address abuse@main.example table"}));
  EXPECT_EQ(router.Route(Address("abuse", "main.example")), Address("zero", "main.example"));
}

// The no-settings variant has no global aliases, so abuse passes through unchanged while the
// table's postmaster entry still works. In the syntax variant, the four entries ahead of the bad
// word survive, with the two global aliases first.
TEST_F(RouterTest, VariantsLoad) {
  {
    Fixture fixture({"epoch"});
    ASSERT_TRUE(fixture.ok());
    ServerData data(fixture.base());
    Router router(data);
    EXPECT_TRUE(router.Load());
    EXPECT_EQ(router.Route(Address("postmaster", "example.com")), Address("bob", "example.com"));
  }
  {
    Fixture fixture({"no-settings"});
    ASSERT_TRUE(fixture.ok());
    ServerData data(fixture.base());
    Router router(data);
    EXPECT_TRUE(router.Load());
    EXPECT_EQ(router.Route(Address("abuse", "example.com")), Address("abuse", "example.com"));
    EXPECT_EQ(router.Route(Address("postmaster", "example.com")), Address("bob", "example.com"));
  }
  {
    Fixture fixture({"syntax"});
    ASSERT_TRUE(fixture.ok());
    ServerData data(fixture.base());
    Router router(data);
    CaptureOutput output;
    EXPECT_TRUE(router.Load());
    EXPECT_EQ(entries(router),
              (std::vector<std::string>{"address abuse@example.com postmaster@example.com",
                                        "address hostmaster@example.com admin@example.com",
                                        "address postmaster@example.com admin", "address admin@example.com bob"}));
    EXPECT_TRUE(has_line(output.out(), "* while parsing \"Settings/Router.data\" file: syntax error : near \"bad\" (4:9)"))
        << output.out();
  }
}

// With tracing on, the first route lists every address entry it tests, in table order, up to the
// one that matches. postmaster's chain reaches a third loop. The domain route tests the address
// entries, wildcard ones included, before the domain entry. A domain match reports only the new
// domain, and the empty address ends the output.
TEST_F(RouterTest, TraceLines) {
  Fixture fixture;
  ASSERT_TRUE(fixture.ok());
  ServerData data(fixture.base());
  Router router(data);
  ASSERT_TRUE(router.Load());
  cgp::routerTrace = true;
  CaptureOutput output;
  router.Route(Address("postmaster", "example.com"));
  router.Route(Address("u", "old-domain.com"));
  router.Route(Address("", ""));
  const std::vector<std::string> lines = server_testing::star_lines(output.out());
  // The first six star lines all come from the postmaster route.
  const std::vector<std::string> start(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(start, (std::vector<std::string>{"* Entering Router Loop 1", "* Trying to route postmaster@example.com",
                                             "* Testing address entry abuse@example.com",
                                             "* Testing address entry hostmaster@example.com",
                                             "* Testing address entry postmaster@example.com",
                                             "* Matched. Replacing by admin@example.com"}));
  EXPECT_TRUE(has_line(output.out(), "* Entering Router Loop 3"));
  EXPECT_TRUE(has_line(output.out(), "* Testing address entry -owner@example.com"));
  EXPECT_TRUE(has_line(output.out(), "* Testing domain entry old-domain.com"));
  EXPECT_TRUE(has_line(output.out(), "* Matched. Replacing by example.com"));
  EXPECT_EQ(lines.back(), "* Router: Empty address");
}

// The exact-entry index must give what a scan of every entry in order gives (the
// traced route scans): random tables mixing exact and wildcard entries.
TEST_F(RouterTest, IndexAgreesWithTheScan) {
  // The seeded generator makes every run build the same 30 tables. Six short, overlapping words
  // make exact and wildcard entries collide often.
  std::mt19937 random(20261213);
  const char* const words[] = {"a", "b", "ab", "ba", "aa", "x"};
  auto word = [&] { return std::string(words[random() % 6]); };
  for (int round = 0; round < 30; ++round) {
    std::ostringstream table;
    for (int i = 0; i < 25; ++i) {
      // The five shapes are exact addresses, wildcard local parts with a domain, leading-wildcard
      // local parts without one, exact domains and trailing-wildcard domains.
      switch (random() % 5) {
        case 0: table << "<" << word() << "@" << word() << "> = " << word() << "@" << word() << "\n"; break;
        case 1: table << "<" << word() << "*@" << word() << "> = *" << word() << "@" << word() << "\n"; break;
        case 2: table << "<*" << word() << "> = " << word() << "\n"; break;
        case 3: table << word() << " = " << word() << "\n"; break;
        default: table << word() << "* = " << word() << "*\n"; break;
      }
    }
    SmallBase base(table.str());
    ServerData data(base.base());
    Router router(data);
    ASSERT_TRUE(router.Load());
    for (int i = 0; i < 40; ++i) {
      // Even inputs take a random domain and odd ones main.example, the domain that unqualified
      // left sides get, so both kinds of entry are hit.
      const Address input(word(), i % 2 == 0 ? word() : "main.example");
      CaptureOutput output;
      cgp::routerTrace = false;
      // With tracing off, Explain may use the exact-entry index; the traced call goes through
      // every entry in order. The output is captured so the trace does not print.
      const cgp::RouteExplanation fast = router.Explain(input);
      cgp::routerTrace = true;
      const cgp::RouteExplanation scanned = router.Explain(input);
      cgp::routerTrace = false;
      // The results, the step counts and each step's matched left side must all agree.
      ASSERT_EQ(fast.result, scanned.result) << table.str() << input.text();
      ASSERT_EQ(fast.steps.size(), scanned.steps.size()) << table.str() << input.text();
      for (std::size_t s = 0; s < fast.steps.size(); ++s) {
        ASSERT_EQ(fast.steps[s].left, scanned.steps[s].left) << table.str() << input.text();
      }
    }
  }
}

}  // namespace

namespace {

// A directory sits in place of Router.data. The result of Load is not checked, only that the table
// is empty and that routing passes the address through unchanged.
TEST_F(RouterTest, HostileTableFiles) {
  // A directory where the table should be: read fails, nothing crashes, nothing loads.
  {
    SmallBase base("");
    ::unlink((base.base() + "/Settings/Router.data").c_str());
    ::mkdir((base.base() + "/Settings/Router.data").c_str(), 0755);
    ServerData data(base.base());
    Router router(data);
    CaptureOutput output;
    router.Load();
    EXPECT_TRUE(entries(router).empty());
    EXPECT_EQ(router.Route(Address("a", "b")), Address("a", "b"));
  }
  // A NUL byte ends the line's use; the lines before stay.
  {
    // The explicit length keeps the NUL and the bytes after it in the file, which the plain
    // literal constructor would stop at. Only the first entry is checked.
    SmallBase base(std::string("<a> = b\n<c> = d\0e\n<f> = g\n", 24));
    ServerData data(base.base());
    Router router(data);
    CaptureOutput output;
    EXPECT_TRUE(router.Load());
    ASSERT_FALSE(entries(router).empty());
    EXPECT_EQ(entries(router)[0], "address a@main.example b");
  }
  // A word of several megabytes and a table of 10,000 lines ending in a hit.
  {
    // 3 << 20 makes a left word of 3,145,728 x characters. The 10,000 lines after it form the
    // chain u0 to u1, u1 to u2, and on up to u10000.
    std::string table = "<" + std::string(3 << 20, 'x') + "> = y\n";
    for (int i = 0; i < 10000; ++i) table += "<u" + std::to_string(i) + "> = u" + std::to_string(i + 1) + "\n";
    SmallBase base(table);
    ServerData data(base.base());
    Router router(data);
    CaptureOutput output;
    EXPECT_TRUE(router.Load());
    EXPECT_EQ(entries(router).size(), 10001u);
    // u9999 is replaced once; u10000 has no entry, so the route ends there.
    EXPECT_EQ(router.Route(Address("u9999", "main.example")), Address("u10000", "main.example"));
    // From u0 the chain is cut by the 20-round limit: twenty replacements reach u20, and the end
    // is Loop.
    const cgp::RouteExplanation chain = router.Explain(Address("u0", "main.example"));
    EXPECT_EQ(chain.end, RouteEnd::Loop);
    EXPECT_EQ(chain.result, Address("u20", "main.example"));
  }
}

}  // namespace
