/*
 * Exercises the hlb string helpers through table-driven gtest cases: splitting with an optional
 * token cap, in-place replace_all, decimal constructors, byte-wise lower-casing, a multiply-by-5
 * hash, a line reader that accepts CR, LF and two-character pairs of them, and the ChangeLine
 * indentation manipulator. Each table loop wraps its checks in SCOPED_TRACE so a failure names its
 * row. The getline tests check the stream's state bits after each read as well as the lines
 * returned. One test forks a child so std::cin reads from a pipe whose whole contents were written
 * beforehand.
 */
#include "support/string.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<hlb::string>;

// One row of the split table; max caps the number of tokens, and 0 means no cap, as the rows show.
struct SplitCase {
  const char* text;
  const char* separators;
  unsigned long max;
  Tokens expected;
};

TEST(StringSplit, Table) {
  // Edge rows: empty text gives one empty token even with a cap, while text made only of
  // separators gives none. With max 1 the text comes back untouched, leading separators included.
  // With max 2 leading separators are skipped before the first token and the last token keeps its
  // interior space, so '  a b c' gives 'a' and 'b c'. Empty separators return the whole text as
  // one token.
  const SplitCase cases[] = {
      {"1 INTF 3", " \r\n", 3, {"1", "INTF", "3"}},
      {"1 FILE a b  c ", " \r\n", 3, {"1", "FILE", "a b  c "}},
      {"  a  b ", " ", 0, {"a", "b"}},
      {"", " ", 0, {""}},
      {"", " ", 3, {""}},
      {"   ", " ", 0, {}},
      {"  a b ", " ", 1, {"  a b "}},
      {"  a b c", " ", 2, {"a", "b c"}},
      {"a,b;;c", ",;", 0, {"a", "b", "c"}},
      {"2 FILE x\r\n", " \r\n", 0, {"2", "FILE", "x"}},
      {"no separators", "", 0, {"no separators"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' max " + std::to_string(c.max));
    EXPECT_EQ(hlb::string(c.text).split(c.separators, c.max), c.expected);
  }
}

TEST(StringSplit, OutParameterIsEmptiedFirst) {
  Tokens out = {"stale", "tokens"};
  // The overload with an output vector must clear it first rather than append, so the stale tokens
  // vanish.
  hlb::string("x y").split(" ", out, 0);
  EXPECT_EQ(out, (Tokens{"x", "y"}));
}

TEST(StringReplaceAll, Table) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
    bool replaced;
  };
  // replace_all reports whether anything changed; an empty pattern leaves the text alone and
  // reports false. Matches do not overlap and scanning resumes after the inserted text, so 'aaaa'
  // with 'aa' -> 'a' gives 'aa', not 'a'.
  const Case cases[] = {
      {"a\\b", "\\", "\\\\", "a\\\\b", true},
      {"abc", "", "x", "abc", false},
      {"abc", "z", "x", "abc", false},
      {"aXa", "a", "aa", "aaXaa", true},  // inserted text is never searched again
      {"aaaa", "aa", "a", "aa", true},
      {"a b c", " ", "", "abc", true},
      {"", "a", "b", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' '" + c.from + "' -> '" + c.to + "'");
    hlb::string text(c.text);
    EXPECT_EQ(text.replace_all(c.from, c.to), c.replaced);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(StringNumbers, DecimalConstructors) {
  EXPECT_EQ(hlb::string(-5), "-5");
  EXPECT_EQ(hlb::string(0), "0");
  // INT_MIN cannot be negated within int, so this row checks that the sign and digits still come
  // out right; 4294967295UL is the largest 32-bit unsigned value.
  EXPECT_EQ(hlb::string(INT_MIN), "-2147483648");
  EXPECT_EQ(hlb::string(4294967295UL), "4294967295");
  EXPECT_EQ(hlb::string(0UL), "0");
}

TEST(StringToLower, AsciiText) {
  // '@[`{' are the bytes just outside 'A'-'Z' and 'a'-'z' in ASCII, so they catch off-by-one range
  // checks.
  const std::pair<const char*, const char*> cases[] = {
      {"INTF", "intf"}, {"Re: X-1", "re: x-1"}, {"@[`{", "@[`{"}, {"", ""}};
  for (const auto& c : cases) {
    hlb::string text(c.first);
    text.to_lower();
    EXPECT_EQ(text, c.second);
  }
}

// Builds the expected lower_case value for all 256 bytes: ASCII capitals shift by 'a' - 'A' (32),
// each byte listed in upper_half maps to its partner instead, and every other byte maps to itself.
// The string check after the loop shows that to_lower applies the same map to each byte, leaving
// 0xC0 as it is.
TEST(StringToLower, WholeMap) {
  const std::pair<unsigned char, unsigned char> upper_half[] = {
      {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}, {0xD7, 0xD0}, {0xF7, 0xF0}, {0xFF, 0xDF}};
  for (int byte = 0; byte < 256; ++byte) {
    unsigned char expected = static_cast<unsigned char>(byte);
    if (byte >= 'A' && byte <= 'Z') expected = static_cast<unsigned char>(byte + ('a' - 'A'));
    for (const auto& mapped : upper_half) {
      if (mapped.first == byte) expected = mapped.second;
    }
    EXPECT_EQ(hlb::lower_case(static_cast<unsigned char>(byte)), expected) << "byte " << byte;
  }
  hlb::string text("\x8A\xC0\xFF");
  text.to_lower();
  EXPECT_EQ(text, "\x9A\xC0\xDF");
}

// string_hash folds each byte, taken as a signed char, into h = h * 5 + byte with 32-bit unsigned
// wraparound, and stops at the first NUL, so 'a\0b' hashes like 'a'.
TEST(StringHash, SignedBytesUpToFirstNul) {
  EXPECT_EQ(hlb::string_hash(""), 0u);
  EXPECT_EQ(hlb::string_hash("a"), 97u);
  EXPECT_EQ(hlb::string_hash("ab"), 5u * 97u + 98u);
  EXPECT_EQ(hlb::string_hash("\xFF"), 0xFFFFFFFFu);     // -1
  EXPECT_EQ(hlb::string_hash("\xFF\xFF"), 0xFFFFFFFAu);  // 5 * -1 + -1
  EXPECT_EQ(hlb::string_hash(std::string("a\0b", 3)), 97u);
  // 5^14 * 'z' alone exceeds 32 bits: wraps, never traps.
  const std::string long_text(40, 'z');
  std::uint32_t h = 0;
  // Reference value computed the same way; unsigned arithmetic wraps modulo 2^32 by definition.
  for (int i = 0; i < 40; ++i) h = h * 5u + 'z';
  EXPECT_EQ(hlb::string_hash(long_text), h);
}

struct ReadResult {
  std::vector<std::string> lines;
  bool eof_after_last;  // the last successful read set eof (no line end)
};

// Reads until the stream fails, recording each line and whether its read hit eof.
ReadResult read_all(std::istream& in) {
  ReadResult result{{}, false};
  std::string line;
  while (hlb::getline(in, line)) {
    result.lines.push_back(line);
    // Overwritten on every line, so after the loop it reflects only the last successful read.
    result.eof_after_last = in.eof();
  }
  return result;
}

TEST(StringGetline, LineEndsOnStringStreams) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool eof_after_last;
  };
  // A line ends at LF, CR, CR LF or LF CR; a pair counts once, but a repeated character such as CR
  // CR ends two lines. A last line with no end is still returned, and its read sets eof; when the
  // input ends with a line end, eof only comes with the next, failing read.
  const Case cases[] = {
      {"a\r\nb\n\rc\n\nd", {"a", "b", "c", "", "d"}, true},
      {"a\nb\n", {"a", "b"}, false},
      {"a\rb\r", {"a", "b"}, false},
      {"a\r\n", {"a"}, false},
      {"a\n\r", {"a"}, false},
      {"a\r\r\n", {"a", ""}, false},     // CR CR: two line ends
      {"\n\n", {"", ""}, false},
      {"\r\n\r\n", {"", ""}, false},
      {"\n\r\r\n", {"", ""}, false},     // LF CR then CR LF
      {"last", {"last"}, true},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::istringstream in(c.input);
    const ReadResult result = read_all(in);
    EXPECT_EQ(result.lines, c.lines);
    // With no lines there is no last read whose eof could be checked.
    if (!c.lines.empty()) {
      EXPECT_EQ(result.eof_after_last, c.eof_after_last);
    }
    // The loop stops only on a failed read, which on a string stream must also set eof.
    EXPECT_TRUE(in.fail());
    EXPECT_TRUE(in.eof());
  }
}

TEST(StringGetline, ExhaustedStreamSetsEofAndFail) {
  std::istringstream in("");
  std::string line = "old";
  EXPECT_FALSE(hlb::getline(in, line));
  EXPECT_TRUE(in.eof());
  EXPECT_TRUE(in.fail());
  EXPECT_FALSE(in.bad());
}

TEST(StringGetline, LastLineWithoutEndSetsOnlyEof) {
  std::istringstream in("x\ntail");
  std::string line;
  ASSERT_TRUE(hlb::getline(in, line));
  ASSERT_TRUE(hlb::getline(in, line));
  EXPECT_EQ(line, "tail");
  EXPECT_TRUE(in.eof());
  // Running into the end of the data while reading the last line sets only eof, so that read still
  // succeeds; the following call then sets fail.
  EXPECT_FALSE(in.fail());
  EXPECT_FALSE(hlb::getline(in, line));
  EXPECT_TRUE(in.fail());
}

TEST(StringGetline, StreamNotGoodFailsWithoutReading) {
  std::istringstream in("data\n");
  // Any state bit already set makes getline fail at once without consuming input; after clear()
  // the same data is still there to read.
  in.setstate(std::ios_base::eofbit);
  std::string line = "kept";
  EXPECT_FALSE(hlb::getline(in, line));
  EXPECT_TRUE(in.fail());
  in.clear();
  ASSERT_TRUE(hlb::getline(in, line));
  EXPECT_EQ(line, "data");
}

// Runs hlb::getline on std::cin in a child whose standard input is a pipe holding
// `input`; returns the lines read, one per line of the child's report.
std::vector<std::string> read_stdin_in_child(const std::string& input) {
  // data carries the input to the child's standard input; report carries the child's text back to
  // the parent.
  int data[2];
  int report[2];
  if (::pipe(data) != 0 || ::pipe(report) != 0) return {"pipe failed"};
  // The whole input is already in the pipe before the child reads, so a reader that
  // peeked for the second byte of a pair would find it; ours must not look.
  if (::write(data[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {"write failed"};
  ::close(data[1]);

  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::dup2(data[0], STDIN_FILENO);
    ::close(data[0]);
    // Each line is bracketed so empty lines stay visible, and a final line tells whether cin ended
    // at eof; _exit skips atexit handlers and gtest's teardown in the child.
    std::string out;
    std::string line;
    while (hlb::getline(std::cin, line)) out += "[" + line + "]\n";
    out += std::cin.eof() ? "eof\n" : "no eof\n";
    ssize_t written = ::write(report[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(data[0]);
  ::close(report[1]);
  // The parent closed its copy of report's write end, so read returns 0 once the child has exited
  // and closed its own.
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An abnormal exit, including a short write of the report, returns a sentinel that cannot match
  // any expected list.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

TEST(StringGetline, StandardInputNeverWaitsForTheSecondByteOfAPair) {
  // 'a\r\nb\n' yields a, an empty line, then b: on standard input a CR ends the line without
  // looking ahead, so the following LF ends an empty line. LF then CR behaves the same way, unlike
  // on string streams, where such a pair counts once.
  EXPECT_EQ(read_stdin_in_child("a\r\nb\n"), (std::vector<std::string>{"[a]", "[]", "[b]", "eof"}));
  EXPECT_EQ(read_stdin_in_child("a\n\rb"), (std::vector<std::string>{"[a]", "[]", "[b]", "eof"}));
  EXPECT_EQ(read_stdin_in_child("x\ny\n"), (std::vector<std::string>{"[x]", "[y]", "eof"}));
}

// Counts flushes that reach the buffer.
class SyncCounter : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  // Called on every flush that reaches the buffer, so the test can count flushes.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

TEST(ChangeLine, WritesFlushedLineEndThenTwoSpacesPerLevel) {
  // ChangeLine writes a newline, flushes once, then two spaces per level: level 2 gives 'x\n'
  // followed by four spaces.
  const std::pair<int, const char*> cases[] = {{0, "x\n"}, {1, "x\n  "}, {2, "x\n    "}};
  for (const auto& c : cases) {
    SyncCounter buffer;
    std::ostream os(&buffer);
    os << "x" << hlb::ChangeLine(c.first);
    EXPECT_EQ(buffer.str(), c.second);
    EXPECT_EQ(buffer.syncs, 1);
  }
}

TEST(ChangeLine, ThroughTheManipulatorBase) {
  std::ostringstream os;
  const hlb::ChangeLine indent(1);
  // Inserting through a const hlb::ostream_func reference must still produce ChangeLine's newline
  // and indentation.
  const hlb::ostream_func& manipulator = indent;
  os << "a" << manipulator << "b";
  EXPECT_EQ(os.str(), "a\n  b");
}

}  // namespace
