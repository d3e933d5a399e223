#include "support/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, ReferenceVectors) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hlb::md5_hex(std::string(c.text)), c.digest);
  }
}

// The example exchange of RFC 1939: timestamp and shared secret.
TEST(Md5, ApopExample) {
  EXPECT_EQ(hlb::md5_hex(std::string("<1896.697170952@dbc.mtview.ca.us>tanstaaf")),
            "c4c9334bac560ecc979e58001b3e22fb");
}

// Padding changes shape at 55/56/64 bytes; feeding in pieces of every size must
// give the one-shot result, and NUL and 8-bit bytes are data like any other.
TEST(Md5, IncrementalMatchesOneShotAcrossBlockEdges) {
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>((i * 37) & 0xff);
    const std::string expected = hlb::md5_hex(text);
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      SCOPED_TRACE("length " + std::to_string(length) + " piece " + std::to_string(piece));
      hlb::Md5 md5;
      for (std::size_t at = 0; at < text.size(); at += piece) md5.update(text.substr(at, piece));
      EXPECT_EQ(hlb::md5_hex(md5.finish()), expected);
    }
  }
  // A known digest over bytes that include NUL and the upper half.
  EXPECT_EQ(hlb::md5_hex(std::string("\0\xff", 2)), "d07d34efac6328007ad67c7e0a985e00");
}

TEST(Md5, FinishResetsForTheNextMessage) {
  hlb::Md5 md5;
  md5.update(std::string("first message"));
  md5.finish();
  md5.update(std::string("abc"));
  EXPECT_EQ(hlb::md5_hex(md5.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
