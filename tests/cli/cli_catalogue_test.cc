// The command catalogue: the line each family and variant sends, the argument
// checks, the result kinds, the composites and the second entry points.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgp/cli/catalogue.h"
#include "cgp/cli/cli.h"
#include "helpers/fake_cli_server.h"

namespace {

using cgp::CLI;
using cgp::CLIException;
using cgp::DataSet;
using testing_support::CliStep;
using testing_support::FakeCliOptions;
using testing_support::FakeCliServer;

// Builds a Dictionary DataSet with a text value under each key, as the settings, ACL and
// refused-argument cases need.
DataSet dict(std::initializer_list<std::pair<const char*, const char*>> entries) {
  DataSet value(cgp::Dictionary);
  for (const auto& entry : entries) value->entries[entry.first] = DataSet(entry.second);
  return value;
}

// Builds an Array DataSet of text elements in the given order. Order matters because sent lines
// are compared character by character.
DataSet list(std::initializer_list<const char*> elements) {
  DataSet value(cgp::Array);
  for (const char* element : elements) value->elements.push_back(DataSet(element));
  return value;
}

// Fake-server options: the script opens with the plain login for admin/secret, matching the
// credentials every CLI below is built with, and then the given steps follow in order. otherwise
// holds the reply for lines the script does not cover.
FakeCliOptions answering(const std::string& reply, std::vector<CliStep> steps = {}) {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  options.script.insert(options.script.end(), steps.begin(), steps.end());
  options.otherwise = reply;
  return options;
}

// One row of a table-driven test: a label for SCOPED_TRACE, a call on the shared CLI, and the
// exact line that call must send.
struct LineCase {
  const char* name;
  std::function<void(CLI&)> call;
  std::string line;
};

// Checks the catalogue's shape. Each row's pattern begins with its own word, and 219 rows share
// 212 distinct words, so seven rows reuse a word already in the table.
TEST(CliCatalogue, EveryCommandWordHasItsRow) {
  const auto& table = cgp::CommandTable();
  std::set<std::string> words;
  for (const auto& row : table) {
    words.insert(row.word);
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(row.pattern.rfind(row.word, 0), 0u) << row.id;
  }
  EXPECT_EQ(words.size(), 212u);
  EXPECT_EQ(table.size(), 219u);
  // Words are case-sensitive on the wire, so the lower-case ones stay as they are.
  for (const char* word : {"deleteList", "setMailboxAliases", "getDomainSettings", "getDomainEffectiveSettings",
                           "getAccountEffectiveSettings", "deleteDirectoryRecords", "insertDirectoryRecords"}) {
    EXPECT_TRUE(words.count(word)) << word;
  }
  // The capitalised spelling finds exactly one row, and that row's word is the lower-case
  // spelling, so this lookup matches across case.
  ASSERT_EQ(cgp::FindCommandWord("GetDomainSettings").size(), 1u);
  EXPECT_EQ(cgp::FindCommandWord("GetDomainSettings")[0]->word, "getDomainSettings");
  // One word can own several rows. DeleteMailbox has two, and both its MAILBOX and MAILBOXES lines
  // are checked in LinesSentByFamily.
  EXPECT_EQ(cgp::FindCommandWord("DeleteMailbox").size(), 2u);
}

TEST(CliCatalogue, LinesSentByFamily) {
  FakeCliServer server(answering("200 OK\r\n"));
  CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  const DataSet settings = dict({{"a", "b"}});
  const DataSet empty(cgp::Dictionary);
  // The rows pin down the encoding rules. A bare atom is sent as is, and text needing it is
  // quoted. An empty optional part, an empty dictionary or an empty handle is left out. A nonzero
  // limit forces FILTER "" before it. In free text, CR LF becomes \e, a quote becomes \" and a
  // backslash is doubled, while a mailbox name keeps its quote unescaped.
  const LineCase cases[] = {
      {"no argument", [](CLI& c) { c.Shutdown(); }, "Shutdown"},
      {"no argument, data", [](CLI& c) { c.ListDomains(); }, "ListDomains"},
      {"no argument, text", [](CLI& c) { c.MainDomainName(); }, "MainDomainName"},
      {"raw name", [](CLI& c) { c.GetAccountSettings("bob@x.com"); }, "GetAccountSettings bob@x.com"},
      {"raw name, not quoted", [](CLI& c) { c.GetAccountSettings("a b"); }, "GetAccountSettings a b"},
      {"lower-case word", [](CLI& c) { c.deleteList("l"); }, "deleteList l"},
      {"optional domain absent", [](CLI& c) { c.GetDomainLists(""); }, "GetDomainLists"},
      {"optional domain", [](CLI& c) { c.GetDomainLists("x.com"); }, "GetDomainLists x.com"},
      {"quoted when needed", [](CLI& c) { c.SetRouterTable("a b"); }, "SetRouterTable \"a b\""},
      {"atom when possible", [](CLI& c) { c.SetRouterTable("abc"); }, "SetRouterTable abc"},
      {"literal quotes", [](CLI& c) { c.SetClientIPs("1.2.3.4"); }, "SetClientIPs \"1.2.3.4\""},
      {"array", [](CLI& c) { c.SetServerRules(list({"r1", "r 2"})); }, "SetServerRules (r1,\"r 2\")"},
      {"optional domain and data", [&](CLI& c) { c.SetAccountTemplate("", settings); }, "SetAccountTemplate {a=b;}"},
      {"domain and data", [&](CLI& c) { c.SetAccountTemplate("x.com", settings); },
       "SetAccountTemplate x.com {a=b;}"},
      {"name and data", [&](CLI& c) { c.SetAccountSettings("bob", settings); }, "SetAccountSettings bob {a=b;}"},
      {"settings absent", [&](CLI& c) { c.CreateDomain("x.com", empty); }, "CreateDomain x.com"},
      {"settings empty handle", [](CLI& c) { c.CreateDomain("x.com", DataSet()); }, "CreateDomain x.com"},
      {"settings given", [&](CLI& c) { c.CreateSharedDomain("x.com", settings); }, "CreateSharedDomain x.com {a=b;}"},
      {"into", [](CLI& c) { c.RenameAccount("a", "b"); }, "RenameAccount a into b"},
      {"for", [](CLI& c) { c.CreateList("l", "bob"); }, "CreateList l for bob"},
      {"flag off", [](CLI& c) { c.DeleteDomain("x", false); }, "DeleteDomain x"},
      {"flag on", [](CLI& c) { c.DeleteDomain("x", true); }, "DeleteDomain x force"},
      {"keyword and quoted", [](CLI& c) { c.RemoveAccountSubset("a", "my set"); },
       "RemoveAccountSubset a SUBSET \"my set\""},
      {"optional quoted absent", [](CLI& c) { c.RejectQueueMessage("123", ""); }, "RejectQueueMessage 123"},
      {"optional quoted", [](CLI& c) { c.RejectQueueMessage("123", "go away"); },
       "RejectQueueMessage 123 \"go away\""},
      {"escaped free text", [](CLI& c) { c.WriteLog(3, "a\r\nb\"c\\"); }, "WriteLog 3 \"a\\eb\\\"c\\\\\""},
      {"route", [](CLI& c) { c.Route("a@b", true); }, "Route a@b mail"},
      {"key", [](CLI& c) { c.GetAccountInfo("bob", "LastLogin"); }, "GetAccountInfo bob Key LastLogin"},
      {"password", [](CLI& c) { c.SetAccountPassword("bob", "p w"); }, "SetAccountPassword bob TO \"p w\""},
      {"alert", [](CLI& c) { c.PostDomainAlert("x", "hi"); }, "PostDomainAlert x ALERT hi"},
      {"account, all parts", [&](CLI& c) { c.CreateAccount("bob", settings, "MultiMailbox", true); },
       "CreateAccount bob MultiMailbox external {a=b;}"},
      {"account, no parts", [&](CLI& c) { c.CreateAccount("bob", empty, "", false); }, "CreateAccount bob"},
      {"session", [](CLI& c) { c.CreateWebUserSession("bob", "1.2.3.4", "x"); },
       "CreateWebUserSession bob ADDRESS 1.2.3.4 SKIN \"x\""},
      {"bounce", [](CLI& c) { c.ProcessBounce("l", "a@b", true); }, "ProcessBounce l FATAL FOR a@b"},
      {"posting mode", [](CLI& c) { c.SetPostingMode("l", "a@b", "MODERATE"); }, "SetPostingMode l FOR a@b MODERATE"},
      {"subscribers, limit only", [](CLI& c) { c.ListSubscribers("l", "", 5); }, "ListSubscribers l FILTER \"\" 5"},
      {"subscribers, nothing", [](CLI& c) { c.ListSubscribers("l", "", 0); }, "ListSubscribers l"},
      {"subscribers, filter", [](CLI& c) { c.ListSubscribers("l", "a*", 0); }, "ListSubscribers l FILTER \"a*\""},
      {"list, both flags", [](CLI& c) { c.List("l", "subscribe", "a@b", true, true); },
       "List l subscribe silently confirm a@b"},
      {"list, confirm", [](CLI& c) { c.List("l", "subscribe", "a@b", true, false); }, "List l subscribe confirm a@b"},
      {"web interface", [](CLI& c) { c.PutWebUserInterface("x", "a.wssp", "[AAAA]"); },
       "PutWebUserInterface x FILE \"a.wssp\" DATA [AAAA]"},
      {"web interface path absent", [](CLI& c) { c.ListWebUserInterface("x", ""); }, "ListWebUserInterface x"},
      {"web file", [](CLI& c) { c.PutWebFile("bob", "f", "[AA]"); }, "PutWebFile bob FILE \"f\" DATA [AA]"},
      {"web file at offset", [](CLI& c) { c.PutWebFile("bob", "f", "[AA]", 10); },
       "PutWebFile bob FILE \"f\" OFFSET 10 DATA [AA]"},
      {"web file part", [](CLI& c) { c.GetWebFile("bob", "f", 0, 100); },
       "GetWebFile bob FILE \"f\" OFFSET 0 SIZE 100"},
      {"rename web file", [](CLI& c) { c.RenameWebFile("bob", "a", "b"); },
       "RenameWebFile bob FILE \"a\" INTO \"b\""},
      {"mailbox", [](CLI& c) { c.DeleteMailbox("bob", "INBOX/x", ""); }, "DeleteMailbox bob MAILBOX \"INBOX/x\""},
      {"mailbox quote unescaped", [](CLI& c) { c.CreateMailbox("bob", "a\"b", ""); },
       "CreateMailbox bob MAILBOX \"a\"b\""},
      {"mailboxes", [](CLI& c) { c.DeleteMailbox("bob", "x", "adm", true); }, "DeleteMailbox bob MAILBOXES \"x\" AUTH adm"},
      {"mailboxes flag off", [](CLI& c) { c.DeleteMailbox("bob", "x", "", false); }, "DeleteMailbox bob MAILBOX \"x\""},
      {"rename mailboxes", [](CLI& c) { c.RenameMailbox("bob", "x", "y", "", true); },
       "RenameMailbox bob MAILBOXES \"x\" INTO \"y\""},
      {"list mailboxes", [](CLI& c) { c.ListMailboxes("bob", "*", "adm"); },
       "ListMailboxes bob FILTER \"*\" AUTH adm"},
      {"acl", [](CLI& c) { c.SetMailboxACL("bob", "x", dict({{"u", "rw"}}), "adm"); },
       "SetMailboxACL bob MAILBOX \"x\" AUTH adm {u=rw;}"},
      {"rights", [](CLI& c) { c.GetMailboxRights("bob", "x", "adm"); }, "GetMailboxRights bob MAILBOX \"x\" AUTH adm"},
      {"class", [](CLI& c) { c.SetMailboxClass("bob", "x", "IMAP/Calendar", ""); },
       "SetMailboxClass bob MAILBOX \"x\" CLASS \"IMAP/Calendar\""},
      {"class with auth", [](CLI& c) { c.SetMailboxClass("bob", "x", "C", "adm"); },
       "SetMailboxClass bob MAILBOX \"x\" AUTH adm CLASS C"},
      {"skin", [](CLI& c) { c.RenameServerSkin("a", "b"); }, "RenameServerSkin \"a\" INTO \"b\""},
      {"skin file", [](CLI& c) { c.StoreClusterSkinFile("s", "f", "d"); },
       "StoreClusterSkinFile \"s\" FILE \"f\" DATA \"d\""},
      {"skin file delete", [](CLI& c) { c.StoreServerSkinFile("s", "f"); }, "StoreServerSkinFile \"s\" FILE \"f\" DELETE"},
      {"domain skin, no domain", [](CLI& c) { c.StoreDomainSkinFile("", "s", "f", "d"); },
       "StoreDomainSkinFile \"s\" FILE \"f\" DATA \"d\""},
      {"domain skin", [](CLI& c) { c.StoreDomainSkinFile("x.com", "s", "f"); },
       "StoreDomainSkinFile x.com SKIN \"s\" FILE \"f\" DELETE"},
      {"domain skin files", [](CLI& c) { c.ListDomainSkinFiles("x.com", "s"); },
       "ListDomainSkinFiles x.com SKIN \"s\""},
      {"second spelling", [](CLI& c) { c.GetDomainSettings("x.com"); }, "getDomainSettings x.com"},
      {"second spelling", [](CLI& c) { c.getAccountSettings("bob"); }, "GetAccountSettings bob"},
  };
  // All cases run in table order on one CLI. Each is checked against the server's last received
  // line.
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(cli);
    EXPECT_EQ(server.lines().back(), c.line);
    // cli.command must hold the same text as the wire, since exceptions and later checks rely on
    // it.
    EXPECT_EQ(cli.command, c.line);
  }
  // The copying overloads send the same, and leave the caller's value alone.
  DataSet mine = dict({{"k", "v"}});
  // mine is reused for a second command. If the first call had consumed or altered it, the second
  // line would not read {k=v;}.
  cli.SetAccountSettings("bob", mine);
  EXPECT_EQ(server.lines().back(), "SetAccountSettings bob {k=v;}");
  cli.UpdateDomainSettings("", mine);
  EXPECT_EQ(server.lines().back(), "UpdateDomainSettings {k=v;}");
  EXPECT_TRUE(server.mismatches().empty());
}

TEST(CliCatalogue, ArgumentsRefusedBeforeAnythingIsSent) {
  FakeCliServer server(answering("200 OK\r\n"));
  CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  DataSet loop(cgp::Dictionary);
  // A dictionary that contains itself has no finite text form, so the client must refuse it rather
  // than try to write it.
  loop->entries["self"] = loop;
  const std::pair<const char*, std::function<void(CLI&)>> cases[] = {
      {"empty dictionary", [](CLI& c) { c.SetAccountSettings("bob", DataSet(cgp::Dictionary)); }},
      {"array for a dictionary", [](CLI& c) { c.SetAccountSettings("bob", list({"a"})); }},
      {"dictionary for an array", [](CLI& c) { c.SetAccountRights("bob", dict({{"a", "b"}})); }},
      {"empty array", [](CLI& c) { c.SetClusterRules(DataSet(cgp::Array)); }},
      {"empty handle", [](CLI& c) { c.SetServerIntercept(DataSet()); }},
      {"missing name", [](CLI& c) { c.GetAccountSettings(""); }},
      {"missing second text", [](CLI& c) { c.RenameAccount("a", ""); }},
      {"auth required here", [](CLI& c) { c.GetMailboxRights("a", "b", ""); }},
      {"skin required", [](CLI& c) { c.StoreDomainSkinFile("x.com", "", "f", "d"); }},
      {"injected command", [](CLI& c) { c.GetAccountSettings("bob\r\nDeleteAccount alice"); }},
      {"line feed in quotes", [](CLI& c) { c.SetRouterTable("a\nb"); }},
      {"line feed in a value", [](CLI& c) { c.SetAccountSettings("bob", dict({{"a", "x\r\ny"}})); }},
      {"NUL in free text", [](CLI& c) { c.WriteLog(1, std::string("a\0b", 3)); }},
      {"raw line", [](CLI& c) { c.SendCommand("ListDomains\nShutdown"); }},
      {"self-containing value", [&](CLI& c) { c.SetAccountSettings("bob", loop); }},
  };
  // Every case must throw CLIException with code 0 and the fixed message. ADD_FAILURE is reached
  // only if a call returned normally.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    try {
      c.second(cli);
      ADD_FAILURE() << "sent";
    } catch (const CLIException& e) {
      EXPECT_EQ(e.message, "invalid or missing argument");
      EXPECT_EQ(e.code, 0);
    }
  }
  // Clears the self-reference so the dictionary no longer holds a handle to itself when loop goes
  // out of scope.
  loop->entries.clear();
  // Three lines is the login exchange, so none of the fifteen refused calls put anything on the
  // wire.
  EXPECT_EQ(server.lines().size(), 3u);  // the login only
}

// One command per result kind: a dictionary holding an array, plain text, a reply of the wrong
// shape for text, a bare 200 without data, and a reply that does not parse.
TEST(CliCatalogue, ResultKinds) {
  FakeCliServer server(answering("", {{"GetAccountSettings bob", "201 {a=(1,2);}\r\n"},
                                      {"MainDomainName", "201 main.com\r\n"},
                                      {"GetAccountLocation bob", "201 (not,text)\r\n"},
                                      {"GetDomainStat x", "200 OK\r\n"},
                                      {"GetAccountSettings bad", "201 {a b}\r\n"}}));
  CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  DataSet settings = cli.GetAccountSettings("bob");
  // Nested values are reached through entries and elements. Here "(1,2)" parses to an array whose
  // second element is the text "2".
  EXPECT_EQ(settings->entries.at("a")->elements.at(1)->text, "2");
  EXPECT_EQ(cli.MainDomainName(), "main.com");
  // An array reply where text is expected gives empty text rather than an exception.
  EXPECT_EQ(cli.GetAccountLocation("bob"), "");
  // A 200 reply with no data yields a DataSet of kind Null, not an empty dictionary.
  EXPECT_EQ(cli.GetDomainStat("x")->kind, cgp::Null);
  try {
    cli.GetAccountSettings("bad");
    ADD_FAILURE();
  } catch (const CLIException& e) {
    // A reply that does not parse throws. The message carries the parser's text and the unparsed
    // remainder with its CR LF, and command holds the line that was sent.
    EXPECT_EQ(e.message, "CGPro output format Error 2:b}\r\n");
    EXPECT_EQ(e.command, "GetAccountSettings bad");
  }
}

// VerifyAccountPassword returns true on 200 and false on 515. Other codes throw, and the password
// is masked wherever the command is recorded.
TEST(CliCatalogue, PasswordsAreCheckedAndNeverShown) {
  FakeCliServer server(answering("", {{"VerifyAccountPassword bob PASSWORD right", "200 OK\r\n"},
                                      {"VerifyAccountPassword bob PASSWORD wrong", "515 wrong password\r\n"},
                                      {"VerifyAccountPassword nobody PASSWORD x", "512 unknown account\r\n"},
                                      {"SetAccountPassword bob TO \"new one\"", "500 too short\r\n"},
                                      {"SendCommand515", "515 earlier\r\n"},
                                      {"VerifyAccountPassword bob PASSWORD late", "", CliStep::Drop}}));
  CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  EXPECT_TRUE(cli.VerifyAccountPassword("bob", "right"));
  EXPECT_FALSE(cli.VerifyAccountPassword("bob", "wrong"));
  try {
    // A 512 is not a wrong password: it throws with code 1, and the server's text is kept with its
    // CR LF.
    cli.VerifyAccountPassword("nobody", "x");
    ADD_FAILURE();
  } catch (const CLIException& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message, "unknown account\r\n");
    // The recorded command shows *** in place of the password, so the exception never carries it.
    EXPECT_EQ(e.command, "VerifyAccountPassword nobody PASSWORD ***");
  }
  try {
    cli.SetAccountPassword("bob", "new one");
    ADD_FAILURE();
  } catch (const CLIException& e) {
    // SetAccountPassword masks the quoted password the same way, with the word TO kept.
    EXPECT_EQ(e.command, "SetAccountPassword bob TO ***");
    EXPECT_EQ(e.command.find("new one"), std::string::npos);
  }
  // The line itself went out unchanged.
  EXPECT_NE(server.received().find("SetAccountPassword bob TO \"new one\"\r\n"), std::string::npos);
  // A 515 left over from an earlier command does not turn a lost connection into "wrong".
  EXPECT_THROW(cli.SendCommand("SendCommand515"), CLIException);
  // After the throw, cli.code still holds 515 from that earlier command, which is exactly the
  // value the next verify must not read as its own answer.
  EXPECT_EQ(cli.code, 515);
  try {
    // This line gets no reply, since its step is Drop. The call must therefore throw (code 3 here)
    // instead of returning false from the stale 515.
    cli.VerifyAccountPassword("bob", "late");
    ADD_FAILURE();
  } catch (const CLIException& e) {
    EXPECT_EQ(e.code, 3);
    // The masking also holds for connection failures, not only for server replies.
    EXPECT_EQ(e.command.find("late"), std::string::npos);
  }
}

// The composite reads the current ACL and then sends one SetMailboxACL. Keys in the given
// dictionary take its rights, and keys present only on the server are sent with empty rights.
TEST(CliCatalogue, ReplaceMailboxACL) {
  FakeCliServer server(answering("", {{"GetMailboxACL bob MAILBOX \"x\"", "201 {anyone=lr;old=rw;}\r\n"},
                                      {"*", "200 OK\r\n"}}));
  CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  cli.ReplaceMailboxACL("bob", "x", dict({{"old", "lrs"}, {"new", "l"}}), "");
  const std::string sent = server.lines().back();
  const std::string prefix = "SetMailboxACL bob MAILBOX \"x\" ";
  ASSERT_EQ(sent.rfind(prefix, 0), 0u) << sent;
  // The sent dictionary is parsed back rather than compared as text, so the check does not depend
  // on the order of keys.
  DataSet acl = cgp::ParseCLIData(sent.substr(prefix.size()));
  ASSERT_EQ(acl->entries.size(), 3u);
  EXPECT_EQ(acl->entries.at("anyone")->text, "");
  EXPECT_EQ(acl->entries.at("old")->text, "lrs");
  EXPECT_EQ(acl->entries.at("new")->text, "l");
}

// Three calls meet five scripted exchanges. The first only reads because "a" is present, and the
// second appends "c" after the server's order. The third merges d, c and a into b, a and sends the
// result sorted without duplicates.
TEST(CliCatalogue, AddAccountSubscription) {
  FakeCliServer server(answering("", {{"GetAccountSubscription bob", "201 (b,a)\r\n"},
                                      {"GetAccountSubscription bob", "201 (b,a)\r\n"},
                                      {"SetAccountSubscription bob (b,a,c)", "200 OK\r\n"},
                                      {"GetAccountSubscription bob", "201 (b,a)\r\n"},
                                      {"SetAccountSubscription bob (a,b,c,d)", "200 OK\r\n"}}));
  CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  cli.AddAccountSubscription("bob", DataSet("a"));  // already there: read only
  cli.AddAccountSubscription("bob", DataSet("c"));  // appended at the end
  cli.AddAccountSubscription("bob", list({"d", "c", "a"}));  // merged, sorted, unique
  // The streamed mismatches()[0] is evaluated only when the expectation fails, so it never indexes
  // an empty list.
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches()[0];
  // Three login lines plus the five scripted exchanges; any extra read or write would change this
  // count.
  EXPECT_EQ(server.lines().size(), 3u + 5u);
}

}  // namespace
