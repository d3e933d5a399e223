// The CLI's value reader and writer on strings: no socket involved.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgp/cli/cli.h"
#include "cgp/data/escape.h"

namespace {

using cgp::DataSet;

// A compact picture of a value, independent of the reader: "s:text", "[a,b]", "{k:v}".
// Dictionaries are printed sorted so the picture does not depend on hash order.
std::string show(const DataSet& value) {
  if (!value) return "<empty>";
  switch (value->kind) {
    case cgp::String:
      return "s:" + value->text;
    case cgp::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value->elements.size(); ++i) out += (i ? "," : "") + show(value->elements[i]);
      return out + "]";
    }
    case cgp::Dictionary: {
      std::vector<std::string> items;
      for (const auto& entry : value->entries) items.push_back(entry.first + "=" + show(entry.second));
      std::sort(items.begin(), items.end());
      std::string out = "{";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ";" : "") + items[i];
      return out + "}";
    }
    default:
      return "null";
  }
}

struct ParseCase {
  const char* text;
  const char* picture;
};

TEST(CliParse, ReadsTheServersNotation) {
  const ParseCase cases[] = {
      {"{a=b;}", "{a=s:b}"},
      {"( a , \"b c\" , [1.2.3.4] )", "[s:a,s:b c,s:[1.2.3.4]]"},
      {"{x=1;x=2;}", "{x=s:1}"},  // the first of two equal keys stays
      {"\"a\\\"b\"", "s:a\\\"b"},  // backslash and quote both kept
      {"\"a\\\\\"tail", "s:a\\\\"},  // an escaped backslash does not escape the closing quote
      {"\"x\\ey\"", "s:x\\ey"},     // escapes are not translated
      {"\"open", "s:open"},         // the end of the text ends a quoted token
      {"[no close", "s:[no close"},
      {"abc;rest", "s:abc"},        // what follows a value is ignored
      {"", "s:"},
      {"()", "[]"},
      {"{}", "{}"},
      {"{a=(1,{b=c;});", "{a=[s:1,{b=s:c}]}"},  // a missing closing brace at the end is tolerated
      {"(1,2", "[s:1,s:2]"},
      {"(a,)", "[s:a]"},
      {"#T01-01-2000_00:00:00", "s:#T01-01-2000_00:00:00"},
      {"{d=#T31-12-1999_23:59:59;}", "{d=s:#T31-12-1999_23:59:59}"},
      {"#I[1.2.3.4]:25", "s:#I"},   // only date items take colons
      {"a:b", "s:a"},
      {"\x01\x7f", "s:"},           // control bytes are blanks
      {"\xC3\xA9x", "s:x"},         // so are 8-bit bytes outside quotes
      {"\"\xC3\xA9\"", "s:\xC3\xA9"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(cgp::ParseCLIData(c.text)), c.picture);
  }
}

struct BadCase {
  std::string text;
  std::string message;
};

TEST(CliParse, RefusesMalformedValuesWithTheRest) {
  const BadCase cases[] = {
      {"{a b}", "CGPro output format Error 2:b}"},
      {"(a;b)", "CGPro output format Error 1:;b)"},
      {"{a=b c}", "CGPro output format Error 3:c}"},
      {"{(=b;}", "CGPro output format Error 2:(=b;}"},
      {"{a", "CGPro output format Error 2:"},
      {"((a b))", "CGPro output format Error 1:b))"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      cgp::ParseCLIData(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const cgp::CLIException& e) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.code, 3);
    }
  }
}

TEST(CliParse, NestingIsBoundedNotTheStack) {
  // A thousand levels are fine; one more is a format error, not a crash.
  std::string fine = std::string(1000, '(') + "x" + std::string(1000, ')');
  DataSet value = cgp::ParseCLIData(fine);
  int depth = 0;
  while (value && value->kind == cgp::Array) {
    ++depth;
    value = value->elements.empty() ? DataSet() : value->elements[0];
  }
  EXPECT_EQ(depth, 1000);

  std::string dictionaries;
  for (int i = 0; i < 300000; ++i) dictionaries += "{a=";
  for (const std::string& deep :
       {std::string(1001, '(') + "x" + std::string(1001, ')'), std::string(1000000, '('), dictionaries}) {
    try {
      cgp::ParseCLIData(deep);
      ADD_FAILURE() << "parsed";
    } catch (const cgp::CLIException& e) {
      EXPECT_EQ(e.message.rfind("CGPro output format Error 1:", 0), 0u);
      EXPECT_EQ(e.code, 3);
    }
  }
}

TEST(CliParse, LongTokensComeThroughWhole) {
  const std::string bulk(20 * 1000 * 1000, 'x');
  EXPECT_EQ(cgp::ParseCLIData("\"" + bulk + "\"")->text, bulk);
  EXPECT_EQ(cgp::ParseCLIData(bulk)->text, bulk);
}

TEST(CliRender, WhatNeedsQuotes) {
  EXPECT_FALSE(cgp::NeedsQuoting("abcXYZ019_@.-"));
  for (const char* text : {"", "a b", "a\"b", "a;b", "\xC3\xA9", "a:b", "a,b"}) {
    EXPECT_TRUE(cgp::NeedsQuoting(text)) << text;
  }
}

TEST(CliRender, EscapeAndUnescapeMeetTheReader) {
  // The only escaping the client does (WriteLog) must survive the server's reading.
  const std::string text = "a\\b\"c\nd\te";
  const std::string escaped = cgp::EscapeText(text);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(cgp::UnescapeText(escaped), text);
  // The reader keeps escapes as they are.
  EXPECT_EQ(cgp::ParseCLIData("\"" + escaped + "\"")->text, escaped);
}

}  // namespace
