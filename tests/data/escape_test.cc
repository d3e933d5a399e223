#include "cgp/data/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cgp::EscapeText;
using cgp::UnescapeText;

struct EscapeCase {
  std::string text;
  std::string escaped;
};

TEST(EscapeText, Table) {
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"line\nnext", "line\\enext"},
      {"tab\there", "tab\\there"},
      {"cr\r\nlf", "cr\\elf"},
      {"\\\\", "\\\\\\\\"},
      {"\"\"", "\\\"\\\""},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeText(c.text), c.escaped) << c.text;
}

TEST(UnescapeText, PassesRunInOrder) {
  const EscapeCase cases[] = {
      // {escaped input, unescaped result}
      {"a\\eb", "a\nb"},
      {"a\\\"b", "a\"b"},
      {"a\\tb", "a\tb"},
      {"a\\\\b", "a\\b"},
      {"\\\\\\\\", "\\\\"},
      {"\\\\\\", "\\\\"},     // the odd backslash stays
      {"a\\nb", "a\\nb"},     // \n is not one of its escapes
      {"a\\Eb", "a\\Eb"},     // lower case only
      {"\\\\e", "\\\n"},      // the "\e" pass runs first: the mail server's own reading
      {"\\\\t", "\\\t"},
      {"\\\\\"", "\\\""},
      {"\\", "\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeText(c.text), c.escaped) << c.text;
}

TEST(UnescapeText, UndoesEscapeTextExceptCrAndBackslashLetter) {
  const std::string texts[] = {"", "abc", "a\\b", "C:\\dir\\file", "quote \" inside", "tabs\t\tand\nlines\n",
                               "\\\\\\", "\"\\\"", std::string("\0\x01\xff", 3)};
  for (const auto& text : texts) EXPECT_EQ(UnescapeText(EscapeText(text)), text) << text;
  // A CR is dropped on the way out.
  EXPECT_EQ(UnescapeText(EscapeText("a\r\nb")), "a\nb");
}

}  // namespace
