#include "pop3/retr_decoder.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
  const char* name;
  std::string wire;      // body bytes after the status line
  std::string text;      // decoded message
  bool done;             // terminator complete
  std::size_t leftover;  // bytes after the terminator, not consumed
};

const DecodeCase kCases[] = {
    {"crlf lines", "a\r\nb\r\n.\r\n", "a\nb\n", true, 0},
    {"lf lines", "a\nb\n.\n", "a\nb\n", true, 0},
    {"empty message", ".\r\n", "", true, 0},
    {"stuffed dot line", "..\r\n.\r\n", ".\n", true, 0},
    {"stuffed dots", "...x\r\n.\r\n", "..x\n", true, 0},
    // Only a line that is exactly "." ends the message.
    {"dot signature", ".signature\r\nmore\r\n.\r\n", "signature\nmore\n", true, 0},
    {"dot space", ". \r\n.\r\n", " \n", true, 0},
    // A bare CR is a line break in the text, not a wire line end: the "." after it
    // is text, and the message goes on.
    {"bare cr then dot", "a\r.\r\nb\r\n.\r\n", "a\n.\nb\n", true, 0},
    {"dot bare cr", ".\rx\r\n.\r\n", "\nx\n", true, 0},
    {"empty lines", "\r\n\r\n.\r\n", "\n\n", true, 0},
    {"dot mid line", "a.\r\n.\r\n", "a.\n", true, 0},
    {"eight bit and nul", std::string("\xff\x80\0z\r\n.\r\n", 9), std::string("\xff\x80\0z\n", 5), true, 0},
    {"next reply follows", "a\r\n.\r\n+OK 2 20\r\n", "a\n", true, 10},
    {"unfinished", "a\r\nb", "a\nb", false, 0},
    {"unfinished dot", "a\r\n.", "a\n", false, 0},
    {"unfinished dot cr", "a\r\n.\r", "a\n", false, 0},
    {"trailing cr held", "a\r", "a", false, 0},
};

std::string decode_in_pieces(const std::string& wire, std::size_t piece, bool& done, std::size_t& used) {
  hlb::RetrDecoder decoder;
  std::string text;
  used = 0;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    const std::size_t size = std::min(piece, wire.size() - at);
    const std::size_t took = decoder.feed(wire.data() + at, size, text);
    used += took;
    if (took < size) break;
  }
  done = decoder.done();
  return text;
}

TEST(RetrDecoder, WholeAndInEveryPieceSize) {
  for (const DecodeCase& c : kCases) {
    for (std::size_t piece = 1; piece <= c.wire.size(); ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      bool done = false;
      std::size_t used = 0;
      EXPECT_EQ(decode_in_pieces(c.wire, piece, done, used), c.text);
      EXPECT_EQ(done, c.done);
      EXPECT_EQ(used, c.wire.size() - c.leftover);
    }
  }
}

// Any single split point, the CR LF pair and the ". CR LF" terminator included.
TEST(RetrDecoder, EveryTwoWaySplit) {
  for (const DecodeCase& c : kCases) {
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      hlb::RetrDecoder decoder;
      std::string text;
      std::size_t used = decoder.feed(c.wire.data(), cut, text);
      if (!decoder.done()) used += decoder.feed(c.wire.data() + cut, c.wire.size() - cut, text);
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(decoder.done(), c.done);
      EXPECT_EQ(used, c.wire.size() - c.leftover);
    }
  }
}

TEST(RetrDecoder, FinishedDecoderTakesNothingUntilReset) {
  hlb::RetrDecoder decoder;
  std::string text;
  const std::string wire = ".\r\n";
  EXPECT_EQ(decoder.feed(wire.data(), wire.size(), text), 3u);
  EXPECT_EQ(decoder.feed("x\r\n", 3, text), 0u);
  decoder.reset();
  EXPECT_EQ(decoder.feed("x\r\n.\r\n", 6, text), 6u);
  EXPECT_EQ(text, "x\n");
}

}  // namespace
