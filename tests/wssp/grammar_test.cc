// The page language: each construct loads into the tree it stands for, and what is
// not a page fails to load.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wssp/page_helpers.h"

namespace {

using testing_support::TempDir;
using testing_wssp::tree_of_page;

// One expected load. `page` is the whole text written to page.wssp. `tree` is the exact text
// dump_tree must print: one node per line, each child indented two spaces deeper than its parent,
// and `text` values quoted with control and high bytes escaped.
struct Case {
  const char* page;
  const char* tree;
};

// Runs every case in one scratch directory, and each call rewrites the same page.wssp. EXPECT_EQ
// (not ASSERT) lets a failing case print its page and the remaining cases still run.
void expect_trees(const std::vector<Case>& cases) {
  TempDir dir;
  for (const Case& c : cases) EXPECT_EQ(tree_of_page(dir, c.page), c.tree) << "page: " << c.page;
}

// Plain text and %%...%% substitutions. In every case here a substitution node has two children:
// the format, printed as `empty` when none is written, and then the expression. Bare names print
// lowercased ("ABC" becomes abc), and `[]` turns a name into an array-name.
TEST(WsspGrammar, TextAndSubstitutions) {
  // Whitespace, line breaks included, may stand around the colon and the dot of a substitution, as
  // the "%%html: a .\n b%%" case shows: it gives the same tree as "%%HTML:a.b%%". Two
  // substitutions in a row give two nodes, while text runs merge.
  expect_trees({
      {"plain <b>50%</b> text", "sequence\n  text \"plain <b>50%</b> text\"\n"},
      // Line breaks are tokens of their own; the runs merge back into one node.
      {"a\nb\r\n<c\n", "sequence\n  text \"a\\nb\\r\\n<c\\n\"\n"},
      // A byte-order mark is template text like any other bytes.
      {"\xEF\xBB\xBFhi", "sequence\n  text \"\\xEF\\xBB\\xBFhi\"\n"},
      {"%%x%%", "sequence\n  substitution\n    empty\n    name x\n"},
      {"%%ABC%%", "sequence\n  substitution\n    empty\n    name abc\n"},
      {"%%list[]%%", "sequence\n  substitution\n    empty\n    array-name list\n"},
      {"%%\"quoted\ttext\"%%", "sequence\n  substitution\n    empty\n    text \"quoted\\ttext\"\n"},
      // Directive words are plain names inside a substitution.
      {"%%Default%%", "sequence\n  substitution\n    empty\n    name default\n"},
      {"%%HTML:a.b%%",
       "sequence\n  substitution\n    operation 330 HTML\n    operation 321 member\n      name a\n      name b\n"},
      {"%%html: a .\n b%%",
       "sequence\n  substitution\n    operation 330 HTML\n    operation 321 member\n      name a\n      name b\n"},
      {"x%%a%%%%b%%y",
       "sequence\n  text \"x\"\n  substitution\n    empty\n    name a\n  substitution\n    empty\n    name b\n"
       "  text \"y\"\n"},
  });
}

// Precedence: `.` binds tightest, then `&`, then `|`, and each groups to the left. So a|b|c is
// or(or(a,b),c) and a.b.c is member(member(a,b),c). Brackets override this, a quoted string may
// follow a dot, and an array name may start a chain.
TEST(WsspGrammar, OperatorsGroupLeftWithDotTightest) {
  expect_trees({
      {"%%a|b&c.d%%",
       "sequence\n  substitution\n    empty\n    operation 323 or\n      name a\n      operation 322 and\n"
       "        name b\n        operation 321 member\n          name c\n          name d\n"},
      {"%%a.b.c%%",
       "sequence\n  substitution\n    empty\n    operation 321 member\n      operation 321 member\n"
       "        name a\n        name b\n      name c\n"},
      {"%%a&b|c&d%%",
       "sequence\n  substitution\n    empty\n    operation 323 or\n      operation 322 and\n        name a\n"
       "        name b\n      operation 322 and\n        name c\n        name d\n"},
      {"%%a|b|c%%",
       "sequence\n  substitution\n    empty\n    operation 323 or\n      operation 323 or\n        name a\n"
       "        name b\n      name c\n"},
      {"%%(a|b).c%%",
       "sequence\n  substitution\n    empty\n    operation 321 member\n      operation 323 or\n        name a\n"
       "        name b\n      name c\n"},
      {"%%a.\"Key x\"%%",
       "sequence\n  substitution\n    empty\n    operation 321 member\n      name a\n      text \"Key x\"\n"},
      {"%%l[].x%%",
       "sequence\n  substitution\n    empty\n    operation 321 member\n      array-name l\n      name x\n"},
  });
}

// SESSION(...), Settings(...) and ACCOUNTSETTINGS(...) load as member access on the lowercased
// word. The word matches without regard to case.
TEST(WsspGrammar, SessionSettingsAndAccountSettingsAreMemberAccess) {
  TempDir dir;
  EXPECT_EQ(tree_of_page(dir, "%%SESSION(x)%%"), tree_of_page(dir, "%%session.x%%"));
  // The bracketed argument becomes the right child as one unit. Settings(a.b) is member(settings,
  // member(a,b)), not the left-grouped member(member(settings,a),b) that settings.a.b would give.
  EXPECT_EQ(tree_of_page(dir, "%%Settings(a.b)%%"),
            "sequence\n  substitution\n    empty\n    operation 321 member\n      name settings\n"
            "      operation 321 member\n        name a\n        name b\n");
  EXPECT_EQ(tree_of_page(dir, "%%ACCOUNTSETTINGS(k)%%"), tree_of_page(dir, "%%accountsettings.k%%"));
}

TEST(WsspGrammar, FunctionsOfOneArgument) {
  // Each word with the number its operation node must print. The word is printed exactly as listed
  // here.
  const std::vector<std::pair<const char*, int>> words = {
      {"EXISTS", 292},   {"DOESNOTEXIST", 293}, {"NOT", 294},      {"CHECKED", 300},
      {"HASPARENTMAILBOX", 301}, {"ISSTRING", 302}, {"ISARRAY", 303}, {"ISDICTIONARY", 304},
      {"ISDATE", 305},   {"ISDATA", 306},       {"STRING", 311},   {"DICTIONARY", 312},
      {"ARRAY", 313},    {"RANDOMELEMENT", 316},
  };
  TempDir dir;
  // Builds the page from the word: EXISTS gives "%%EXISTS(a.b)%%". It must load to an empty format
  // and one operation whose only child is member(a,b).
  for (const auto& word : words) {
    const std::string page = std::string("%%") + word.first + "(a.b)%%";
    // The streamed page names the failing word in the test output.
    EXPECT_EQ(tree_of_page(dir, page), "sequence\n  substitution\n    empty\n    operation " +
                                           std::to_string(word.second) + " " + word.first +
                                           "\n      operation 321 member\n        name a\n        name b\n")
        << page;
  }
}

// Functions whose argument is not one plain expression. ISFIRST and ISEVEN take a bare name, and
// the mixed-case word IsEven still prints as ISEVEN. Two-argument forms are separated by a keyword
// (AND, IN, USING), not a comma. TRANSLATE's first argument may be a name, an array name, a member
// chain or MONTHNAMES(), and WEEKDAYS takes zero or one argument.
TEST(WsspGrammar, FunctionsOfOtherShapes) {
  expect_trees({
      {"%%ISFIRST(i)%%", "sequence\n  substitution\n    empty\n    operation 298 ISFIRST\n      name i\n"},
      {"%%IsEven(I)%%", "sequence\n  substitution\n    empty\n    operation 299 ISEVEN\n      name i\n"},
      {"%%EQUALS(a AND \"b\")%%",
       "sequence\n  substitution\n    empty\n    operation 295 EQUALS\n      name a\n      text \"b\"\n"},
      {"%%EQUALSNOCASE(a.b AND c)%%",
       "sequence\n  substitution\n    empty\n    operation 296 EQUALSNOCASE\n      operation 321 member\n"
       "        name a\n        name b\n      name c\n"},
      {"%%CONTAINS(a IN b|c)%%",
       "sequence\n  substitution\n    empty\n    operation 315 CONTAINS\n      name a\n      operation 323 or\n"
       "        name b\n        name c\n"},
      {"%%ISINDEX(x IN i)%%",
       "sequence\n  substitution\n    empty\n    operation 297 ISINDEX\n      name x\n      name i\n"},
      {"%%TRANSLATE(a USING b)%%",
       "sequence\n  substitution\n    empty\n    operation 314 TRANSLATE\n      name a\n      name b\n"},
      {"%%TRANSLATE(a[] USING b)%%",
       "sequence\n  substitution\n    empty\n    operation 314 TRANSLATE\n      array-name a\n      name b\n"},
      {"%%TRANSLATE(a.b.c USING d)%%",
       "sequence\n  substitution\n    empty\n    operation 314 TRANSLATE\n      operation 321 member\n"
       "        operation 321 member\n          name a\n          name b\n        name c\n      name d\n"},
      {"%%TRANSLATE(MONTHNAMES() USING d)%%",
       "sequence\n  substitution\n    empty\n    operation 314 TRANSLATE\n      operation 317 MONTHNAMES\n"
       "      name d\n"},
      {"%%WEEKDAYS()%%", "sequence\n  substitution\n    empty\n    operation 318 WEEKDAYS\n"},
      {"%%WEEKDAYS(s)%%", "sequence\n  substitution\n    empty\n    operation 318 WEEKDAYS\n      name s\n"},
  });
  // Functions that take no argument. The pages write "( )" with a blank inside, so blanks between
  // the brackets are accepted. The node then has no children.
  const std::vector<std::pair<const char*, int>> nullary = {
      {"NULL", 307},       {"EMPTYSTRING", 308},  {"EMPTYARRAY", 309},     {"EMPTYDICTIONARY", 310},
      {"MONTHNAMES", 317}, {"KNOWNCHARSETS", 319}, {"KNOWNTIMEZONES", 320},
  };
  TempDir dir;
  for (const auto& word : nullary) {
    const std::string page = std::string("%%") + word.first + "( )%%";
    EXPECT_EQ(tree_of_page(dir, page), "sequence\n  substitution\n    empty\n    operation " +
                                           std::to_string(word.second) + " " + word.first + "\n")
        << page;
  }
}

// A format fills the substitution's first slot with an operation node, where a plain substitution
// has `empty`; the expression stays the second child.
TEST(WsspGrammar, Formats) {
  // Formats written as WORD:x, each with the number its node must print. The loop builds
  // "%%HTML:x%%" and so on.
  const std::vector<std::pair<const char*, int>> colon = {
      {"HTML", 330},           {"HTMLUTF8", 331},       {"URL", 332},           {"MAILBOXRAWNAME", 333},
      {"MAILBOXNAME", 334},    {"MAILBOXLASTNAME", 335}, {"URLMAILBOXPARENT", 336}, {"JAVASCRIPT", 337},
      {"SIZE", 338},           {"ROUNDSIZE", 339},      {"TIME", 340},          {"DATETIMESHORT", 341},
      {"DATETIME", 342},       {"LOCALDATETIMESHORT", 344}, {"LOCALDATETIME", 345}, {"LOCALDATE", 347},
      {"DATEWEEK", 348},       {"DATE", 349},           {"INDEX1", 354},        {"INDEX", 355},
  };
  TempDir dir;
  for (const auto& word : colon) {
    const std::string page = std::string("%%") + word.first + ":x%%";
    EXPECT_EQ(tree_of_page(dir, page), "sequence\n  substitution\n    operation " + std::to_string(word.second) +
                                           " " + word.first + "\n    name x\n")
        << page;
  }
  // Bracketed format arguments hang under the format node itself. HTMLTRUNCATED accepts a number
  // or an expression, DATETIME-style formats accept a name or a string, and the HTMLSUBST family
  // takes a comma-separated list.
  expect_trees({
      {"%%DATETIME(pic):t%%",
       "sequence\n  substitution\n    operation 342 DATETIME\n      name pic\n    name t\n"},
      {"%%LOCALDATETIME(\"%d\"):t%%",
       "sequence\n  substitution\n    operation 345 LOCALDATETIME\n      text \"%d\"\n    name t\n"},
      {"%%HTMLTRUNCATED(40):s%%",
       "sequence\n  substitution\n    operation 350 HTMLTRUNCATED\n      number 40\n    name s\n"},
      {"%%HTMLTRUNCATED(len.max):s%%",
       "sequence\n  substitution\n    operation 350 HTMLTRUNCATED\n      operation 321 member\n        name len\n"
       "        name max\n    name s\n"},
      {"%%HTMLSUBST(a, \"b\", c.d):x%%",
       "sequence\n  substitution\n    operation 351 HTMLSUBST\n      name a\n      text \"b\"\n"
       "      operation 321 member\n        name c\n        name d\n    name x\n"},
      // Adjacent strings in the list merge like template text.
      {"%%HTMLSUBST(\"a\",\"b\"):x%%", "sequence\n  substitution\n    operation 351 HTMLSUBST\n      text \"ab\"\n"
                                       "    name x\n"},
      {"%%HTMLSUBSTMAILBOX(m):x%%",
       "sequence\n  substitution\n    operation 352 HTMLSUBSTMAILBOX\n      name m\n    name x\n"},
      {"%%HTMLSUBSTROUNDSIZE(s, t):x%%",
       "sequence\n  substitution\n    operation 353 HTMLSUBSTROUNDSIZE\n      name s\n      name t\n    name x\n"},
  });
}

// A condition node has three children: the test, the then-branch and the else-branch. A missing or
// empty branch prints as `empty`: IF with nothing before ELSE gives `empty` and then the else
// sequence. Directive words match in any case, and a line break may sit inside a directive.
TEST(WsspGrammar, ConditionsAndLoops) {
  // A loop node is labelled with its lowercased variable. Its children are the collection, the
  // body and the EMPTYFOR branch, so ENDFOR ITEM closes FORALL Item. An EMPTYFOR with nothing
  // after it still leaves `empty`.
  expect_trees({
      {"a<!--%%IF x-->b<!--%%ENDIF-->c",
       "sequence\n  text \"a\"\n  condition\n    name x\n    sequence\n      text \"b\"\n    empty\n  text \"c\"\n"},
      {"<!--%%IF x--><!--%%ELSE-->no<!--%%ENDIF-->",
       "sequence\n  condition\n    name x\n    empty\n    sequence\n      text \"no\"\n"},
      {"<!--%%if\n  EXISTS(a)\n-->y<!--%%Else-->n<!--%%EndIf-->",
       "sequence\n  condition\n    operation 292 EXISTS\n      name a\n    sequence\n      text \"y\"\n"
       "    sequence\n      text \"n\"\n"},
      {"<!--%%IF a--><!--%%IF b-->x<!--%%ENDIF--><!--%%ENDIF-->",
       "sequence\n  condition\n    name a\n    sequence\n      condition\n        name b\n        sequence\n"
       "          text \"x\"\n        empty\n    empty\n"},
      {"<!--%%FORALL Item IN list-->%%item%%<!--%%EMPTYFOR item-->none<!--%%ENDFOR ITEM-->",
       "sequence\n  loop item\n    name list\n    sequence\n      substitution\n        empty\n        name item\n"
       "    sequence\n      text \"none\"\n"},
      {"<!--%%FORALL i IN l--><!--%%ENDFOR i-->", "sequence\n  loop i\n    name l\n    empty\n    empty\n"},
      {"<!--%%FORALL i IN l--><!--%%EMPTYFOR i--><!--%%ENDFOR i-->",
       "sequence\n  loop i\n    name l\n    empty\n    empty\n"},
  });
}

// Menu children sit in fixed slots, and trailing slots that were not given are dropped. An earlier
// slot that was not given becomes `empty` only when a later one is present, so "BOOLMENU x DISPLAY
// e" gives x, empty, empty, e.
TEST(WsspGrammar, MenusKeepPartsUpToTheLastGiven) {
  // Slots follow the menu kind, not the writing order. STRINGMENU with DEFAULT before IN still
  // stores the IN value second. DAYTIMEMENU puts PERIOD second and DEFAULT third, and
  // MAILBOXMENU's NOINBOX becomes text "NOINBOX" in the fourth slot. NUMERICMENU's list is a
  // sequence of numbers, while ENUMMENU's is an expression.
  expect_trees({
      {"<!--%%NUMERICMENU x IN (1, 2,3)-->",
       "sequence\n  menu 362 NUMERICMENU\n    name x\n    sequence\n      number 1\n      number 2\n"
       "      number 3\n"},
      {"<!--%%TIMEMENU t IN (60) DISPLAY labels-->",
       "sequence\n  menu 363 TIMEMENU\n    name t\n    sequence\n      number 60\n    empty\n    name labels\n"},
      {"<!--%%SIZEMENU s DEFAULT d IN (0,1024) DISPLAY e-->",
       "sequence\n  menu 364 SIZEMENU\n    name s\n    sequence\n      number 0\n      number 1024\n"
       "    name d\n    name e\n"},
      {"<!--%%ENUMMENU x IN list-->", "sequence\n  menu 365 ENUMMENU\n    name x\n    name list\n"},
      {"<!--%%STRINGMENU x DEFAULT \"d\" IN a.b DISPLAY e-->",
       "sequence\n  menu 371 STRINGMENU\n    name x\n    operation 321 member\n      name a\n      name b\n"
       "    text \"d\"\n    name e\n"},
      {"<!--%%BOOLMENU x-->", "sequence\n  menu 366 BOOLMENU\n    name x\n"},
      {"<!--%%BOOLMENU x DEFAULT d-->", "sequence\n  menu 366 BOOLMENU\n    name x\n    empty\n    name d\n"},
      {"<!--%%BOOLMENU x DISPLAY e-->",
       "sequence\n  menu 366 BOOLMENU\n    name x\n    empty\n    empty\n    name e\n"},
      {"<!--%%MAILBOXMENU m IN boxes-->", "sequence\n  menu 367 MAILBOXMENU\n    name m\n    name boxes\n"},
      {"<!--%%MAILBOXMENU m IN boxes NOINBOX-->",
       "sequence\n  menu 367 MAILBOXMENU\n    name m\n    name boxes\n    empty\n    text \"NOINBOX\"\n"},
      {"<!--%%MAILBOXMENU m DEFAULT d IN boxes-->",
       "sequence\n  menu 367 MAILBOXMENU\n    name m\n    name boxes\n    name d\n"},
      {"<!--%%DAYTIMEMENU t-->", "sequence\n  menu 368 DAYTIMEMENU\n    name t\n"},
      {"<!--%%DAYTIMEMENU t PERIOD 15-->", "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    number 15\n"},
      {"<!--%%DAYTIMEMENU t DEFAULT d-->", "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    empty\n    name d\n"},
      {"<!--%%DAYTIMEMENU t DEFAULT d PERIOD 30-->",
       "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    number 30\n    name d\n"},
      {"<!--%%CALENDARTIMEMENU c-->", "sequence\n  menu 369 CALENDARTIMEMENU\n    name c\n"},
      {"<!--%%LOCALCALENDARTIMEMENU c PERIOD 7-->",
       "sequence\n  menu 370 LOCALCALENDARTIMEMENU\n    name c\n    number 7\n"},
  });
}

// Numbers are read as decimal, and leading zeros vanish (007 gives 7). Values past 2147483647
// saturate: 2147483648 and a 23-digit number both load as 2147483647 instead of wrapping.
TEST(WsspGrammar, NumbersAreClampedToTheIntRange) {
  expect_trees({
      {"<!--%%DAYTIMEMENU t PERIOD 007-->", "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    number 7\n"},
      {"<!--%%DAYTIMEMENU t PERIOD 2147483647-->",
       "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    number 2147483647\n"},
      {"<!--%%DAYTIMEMENU t PERIOD 2147483648-->",
       "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    number 2147483647\n"},
      {"<!--%%DAYTIMEMENU t PERIOD 99999999999999999999999-->",
       "sequence\n  menu 368 DAYTIMEMENU\n    name t\n    number 2147483647\n"},
  });
}

// Each page must fail to load. The comment beside an entry states the rule that it and the entries
// after it (up to the next comment) break.
TEST(WsspGrammar, WhatIsNoPageFailsToLoad) {
  const std::vector<std::string> bad = {
      "%%x",                                    // substitution never closed
      "%%x%",                                   //
      "<!--%%IF x",                             // directive never closed
      "<!--%%IF x-->a",                         // block never closed
      "<!--%%IF x-->a<!--%%ENDFOR x-->",        //
      "<!--%%ENDIF-->",                         //
      "<!--%%ELSE-->",                          //
      "<!--%%IF x-->a<!--%%ELSE-->b<!--%%ELSE-->c<!--%%ENDIF-->",
      "<!--%%FORALL a IN b-->x<!--%%ENDFOR c-->",             // names differ
      "<!--%%FORALL a IN b--><!--%%EMPTYFOR c--><!--%%ENDFOR a-->",
      "<!--%%FORALL a b-->x<!--%%ENDFOR a-->",  // no IN
      "%%%%",                                   // nothing to substitute
      "%%a b%%",
      "%%a.%%",
      "%%a.(b)%%",                              // a member is a name or a string
      "%%a.b[]%%",
      "%%5%%",                                  // a number is no expression
      "%%a#%%",                                 // bad character
      "%%a-->%%",
      "<!--%%IF a%%-->",
      "%%\"open%%",                             // string never closed
      "%%\"two\nlines\"%%",
      "%%a DEFAULT b%%",                        // directive words only in directives
      "%%EXISTS(a%%",
      "%%EXISTS (a)%%",                         // a function word takes its bracket at once
      "%%ISFIRST(\"x\")%%",                     // a name, not an expression
      "%%ISINDEX(a IN b.c)%%",
      "%%EQUALS(a, b)%%",
      "%%TRANSLATE(\"x\" USING y)%%",           // not a reference
      "%%NULL(a)%%",
      "%%HTML:%%",
      "%%HTMLSUBST():x%%",
      "%%HTMLSUBST(a,):x%%",
      "%%HTMLSUBST(a)x%%",
      "%%DATETIME(a)x%%",
      "<!--%%NUMERICMENU x IN (a)-->",          // numbers only
      "<!--%%NUMERICMENU x IN ()-->",
      "<!--%%NUMERICMENU x-->",
      "<!--%%BOOLMENU x IN y-->",
      "<!--%%ENUMMENU x IN y NOINBOX-->",
      "<!--%%CALENDARTIMEMENU x DEFAULT y-->",
      "<!--%%DAYTIMEMENU x PERIOD y-->",
      "<!--%%MAILBOXMENU x IN y DISPLAY z-->",
      "<!--%%MAILBOXMENU x IN y",
      "<!--%%INCLUDE -->",                      // INCLUDE without a name
      "<!--%%INCLUDE \"x\"",                     // INCLUDE never closed
      "<!--%%INCLUDE \"x\" junk-->",
  };
  TempDir dir;
  // File "x" exists and holds text. So the INCLUDE "x" entries fail only because the directive is
  // never closed or has trailing junk, not because the file is missing.
  dir.write("x", "fine");
  // Every bad page overwrites the same page.wssp before it is loaded.
  for (const std::string& page : bad) EXPECT_EQ(tree_of_page(dir, page), "<none>") << "page: " << page;
}

// A syntax error prints the quoted file path, the token near the error and (line:column), with
// lines counted from 0. "b" sits at offset 4 of the second line and prints as 1:5.
TEST(WsspGrammar, ErrorsNameFileLineAndToken) {
  TempDir dir;
  // Every tree_of_page call that is handed `said` overwrites it, so each check sees only its own
  // load's output.
  std::string said;
  EXPECT_EQ(tree_of_page(dir, "line one\n%%a b%%", &said), "<none>");
  // The path is built from the scratch directory, so the message carries the full path that was
  // loaded.
  EXPECT_EQ(said, "* while parsing \"" + (dir / "page.wssp") + "\" file: syntax error : near \"b\" (1:5)\n");

  // A control byte near the error would split the line: it shows as a blank.
  EXPECT_EQ(tree_of_page(dir, "%%a\x01%%", &said), "<none>");
  // The \x01 at offset 3 of the first line prints as 0:4, matching the column rule above.
  EXPECT_EQ(said, "* while parsing \"" + (dir / "page.wssp") + "\" file: syntax error : near \" \" (0:4)\n");

  // The loop check says which names differ, and nothing else.
  EXPECT_EQ(tree_of_page(dir, "<!--%%FORALL a IN b-->x<!--%%ENDFOR C-->", &said), "<none>");
  // The mismatch message names no file. It lists the FORALL, EMPTYFOR and ENDFOR names in that
  // order, lowercased (C becomes c), and leaves the middle blank when there is no EMPTYFOR.
  EXPECT_EQ(said, "* while parsing a wssp file: syntax error, mismatching scanner names (a, , c)\n");
  EXPECT_EQ(tree_of_page(dir, "<!--%%FORALL a IN b--><!--%%EMPTYFOR b--><!--%%ENDFOR a-->", &said), "<none>");
  // A different EMPTYFOR name alone fails the load, even though FORALL and ENDFOR agree.
  EXPECT_EQ(said, "* while parsing a wssp file: syntax error, mismatching scanner names (a, b, a)\n");
}

// Twenty thousand nested brackets around one name are more than the parser's depth allows. The
// load must fail with "memory exhausted" in its output, and the test process must go on.
TEST(WsspGrammar, DeepBracketsFailWithoutCrashing) {
  TempDir dir;
  std::string said;
  // The brackets are balanced and hold a valid name, so the depth alone makes this page fail.
  EXPECT_EQ(tree_of_page(dir, "%%" + std::string(20000, '(') + "a" + std::string(20000, ')') + "%%", &said),
            "<none>");
  EXPECT_NE(said.find("memory exhausted"), std::string::npos) << said;
}

}  // namespace
