#include "gateway/line_assembler.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace gateway {
namespace {

std::vector<std::string> assemble(const std::vector<std::string>& chunks) {
  LineAssembler assembler;
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& chunk : chunks) {
    assembler.feed(chunk);
    while (assembler.next_line(line)) lines.push_back(line);
  }
  return lines;
}

TEST(LineAssembler, LinesAreTheSameWhereverTheStreamIsCut) {
  const std::string stream = "220 3 <a@b>\r\nSubject: x\r\n\r\nbody\r\n..dots\r\n.\r\n211 5 1 5 g\r\n";
  const std::vector<std::string> expected = {"220 3 <a@b>", "Subject: x", "", "body", "..dots", ".", "211 5 1 5 g"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
      EXPECT_EQ(assemble({stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)}), expected)
          << "cut at " << cut << " and " << cut2;
    }
  }
}

TEST(LineAssembler, LineEnds) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\nb\rc\r\nd"}, {"a", "b", "c"}},           // lone LF, lone CR, CR LF; "d" incomplete
      {{"a\r", "\nb\n"}, {"a", "b"}},                // CR ending a chunk, LF starting the next
      {{"a\r", "", "\nb\n"}, {"a", "b"}},            // an empty chunk between them
      {{"a\r", "b\n"}, {"a", "b"}},                  // a lone CR at a chunk end
      {{"a\n\r", "b\n"}, {"a", "", "b"}},            // LF CR is two line ends here
      {{"a\r\r\n"}, {"a", ""}},                      // CR, then CR LF
      {{"\r", "\n", "\r", "\n"}, {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(assemble(c.chunks), c.lines);
}

TEST(LineAssembler, KeepsOnlyTheUnfinishedLine) {
  LineAssembler assembler;
  std::string line;
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 1000; ++i) {
    assembler.feed(chunk + "\r\n");
    ASSERT_TRUE(assembler.next_line(line));
    ASSERT_FALSE(assembler.next_line(line));
    ASSERT_EQ(assembler.pending(), 0u);
  }
  assembler.feed("partial");
  EXPECT_FALSE(assembler.next_line(line));
  EXPECT_EQ(assembler.pending(), 7u);
}

// What a capped assembler hands out: lines, and "<overlong>" where one was dropped.
std::vector<std::string> capped(const std::vector<std::string>& chunks, std::size_t cap) {
  LineAssembler assembler(cap);
  std::vector<std::string> out;
  std::string line;
  for (const std::string& chunk : chunks) {
    assembler.feed(chunk);
    for (LineAssembler::Next next; (next = assembler.next(line)) != LineAssembler::Next::More;)
      out.push_back(next == LineAssembler::Next::Line ? line : "<overlong>");
  }
  return out;
}

TEST(LineAssembler, LineOverTheCapIsReportedOnceAndAssemblyGoesOnAfterIt) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"12345\n123456\nok\n"}, {"12345", "<overlong>", "ok"}},            // whole in one chunk
      {{"ab\n1234", "56", "78", "9\r", "\nok\n"}, {"ab", "<overlong>", "ok"}},  // grows across chunks
      {{"1234567", "89\r", "\n", "ok\n"}, {"<overlong>", "ok"}},            // its CR LF split
      {{"1234567", "\r\n\n"}, {"<overlong>", ""}},
      {{"123456", "\n"}, {"<overlong>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(capped(c.chunks, 5), c.out) << testing::PrintToString(c.chunks);
}

TEST(LineAssembler, TwentyMegabyteLineCostsLinearTimeAndBoundedMemory) {
  LineAssembler assembler;
  std::string line;
  const std::string chunk(1000, 'x');
  std::size_t fed = 0;
  std::size_t overlong = 0;
  for (int i = 0; i < 20000; ++i) {
    assembler.feed(chunk);
    fed += chunk.size();
    for (LineAssembler::Next next; (next = assembler.next(line)) != LineAssembler::Next::More;) {
      ASSERT_EQ(next, LineAssembler::Next::Overlong);
      ++overlong;
    }
    ASSERT_LE(assembler.pending(), LineAssembler::kDefaultMaxLine + chunk.size());
  }
  assembler.feed("\r\n.\r\n");
  ASSERT_EQ(assembler.next(line), LineAssembler::Next::Line);
  EXPECT_EQ(line, ".");
  EXPECT_EQ(overlong, 1u);
  EXPECT_LE(assembler.examined(), fed + 10) << "every byte is searched once";
}

// Which lines count as framed by CR LF, wherever the stream is cut: before the server has
// sent a CR LF every line does; after, only a line with CR LF on both sides.
TEST(LineAssembler, FramedLines) {
  struct Case {
    std::string stream;
    std::vector<std::pair<std::string, bool>> lines;
  };
  const Case cases[] = {
      {"a\n.\n", {{"a", true}, {".", true}}},                                  // an LF-only server
      {"200 hi\r\nx\r.\r\n.\r\n", {{"200 hi", true}, {"x", false}, {".", false}, {".", true}}},
      {"200 hi\r\nx\n.\r\ny\r\n", {{"200 hi", true}, {"x", false}, {".", false}, {"y", true}}},
      {"200 hi\r\n.\r\r\n", {{"200 hi", true}, {".", false}, {"", false}}},  // "." ends in a lone CR
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      LineAssembler assembler;
      std::vector<std::pair<std::string, bool>> lines;
      std::string line;
      for (const std::string& chunk : {c.stream.substr(0, cut), c.stream.substr(cut)}) {
        assembler.feed(chunk);
        while (assembler.next_line(line)) lines.emplace_back(line, assembler.framed());
      }
      EXPECT_EQ(lines, c.lines) << "stream " << testing::PrintToString(c.stream) << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace gateway
