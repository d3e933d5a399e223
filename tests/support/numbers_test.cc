/*
 * Checks hlb::leading_number, which reads the number at the start of a string under one of three
 * rule sets (kLikeStrtol, kSignFirst, kDigitsFirst) and saturates at the target type's limits.
 * Each Reader binds one caller's label to one instantiation, so a failure names the caller whose
 * rules broke. A second test compares kLikeStrtol with std::strtoll and with istream extraction
 * into int over the same inputs.
 */
#include "support/numbers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using hlb::leading_number;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

// read widens every result to int64 so one expected column serves every target type, from int16 to
// long long.
struct Reader {
  const char* caller;
  std::function<std::int64_t(const std::string&)> read;
};

// The rules each caller reads its numbers by.
using Text = const std::string&;
const Reader kSettings{"settings value", [](Text t) { return leading_number<long>(t, hlb::kLikeStrtol); }};
const Reader kReply{"reply field", [](Text t) { return leading_number<std::int32_t>(t, hlb::kSignFirst); }};
const Reader kIdentifier{"filter identifier",
                         [](Text t) { return leading_number<std::uint32_t>(t, hlb::kDigitsFirst); }};
const Reader kState{"state file", [](Text t) { return leading_number<std::int32_t>(t, hlb::kLikeStrtol); }};
const Reader kStamp{"backup stamp", [](Text t) { return leading_number<long long>(t, hlb::kLikeStrtol); }};
const Reader kZone{"date zone", [](Text t) { return leading_number<std::int16_t>(t, hlb::kLikeStrtol); }};

struct Case {
  const Reader* reader;
  std::string text;
  std::int64_t expected;
};

// The cases show the rule sets apart: kLikeStrtol skips leading whitespace and takes one sign,
// kSignFirst takes a sign but no blanks, and kDigitsFirst takes neither; in all three, text after
// the number is ignored and no digits at all give 0.
TEST(NumbersTest, EachCallerReadsByItsOwnRules) {
  const Case cases[] = {
      // Settings: like atol, but saturating instead of overflowing.
      {&kSettings, "  8119", 8119},
      {&kSettings, "\t-5 minutes", -5},
      {&kSettings, "+60", 60},
      {&kSettings, "119abc", 119},
      {&kSettings, "", 0},
      {&kSettings, "abc", 0},
      {&kSettings, "- 5", 0},
      {&kSettings, "+-5", 0},
      {&kSettings, "99999999999999999999999", kInt64Max},
      {&kSettings, "-99999999999999999999999", kInt64Min},
      // Reply fields of "211 count low high group": a sign, no blanks, 32 bits.
      {&kReply, "211", 211},
      {&kReply, "-1", -1},
      {&kReply, "+7", 7},
      {&kReply, " 7", 0},
      {&kReply, "12abc", 12},
      {&kReply, "2147483647", kInt32Max},
      {&kReply, "2147483648", kInt32Max},
      {&kReply, "99999999999999999999999", kInt32Max},
      {&kReply, "-2147483648", kInt32Min},
      {&kReply, "-2147483649", kInt32Min},
      // Filter request identifiers: digits only, unsigned 32 bits.
      {&kIdentifier, "17", 17},
      {&kIdentifier, "17 FILE x", 17},
      {&kIdentifier, "-5", 0},
      {&kIdentifier, "+5", 0},
      {&kIdentifier, " 5", 0},
      {&kIdentifier, "4294967295", kUint32Max},
      {&kIdentifier, "4294967296", kUint32Max},
      {&kIdentifier, "000000000000000000000042", 42},
      // Group state files: the first line's number, 32 bits; no number means none recorded.
      {&kState, "240\n", 240},
      {&kState, "  -3\n", -3},
      {&kState, "3000000000\n", kInt32Max},
      {&kState, "-3000000000\n", kInt32Min},
      {&kState, "x1\n", 0},
      {&kState, "", 0},
      // Backup stamps ".YYYYMMDD-hhmmss": the date part.
      {&kStamp, "20240613-101500", 20240613},
      {&kStamp, "2024-06-13", 2024},
      // Date zones "+hhmm" / "-hhmm" as a 16-bit number.
      {&kZone, "0130", 130},
      {&kZone, "-0800", -800},
      {&kZone, "99999", 32767},
      {&kZone, "-99999", -32768},
  };
  // Saturation follows the target width: "99999" read as int16 gives 32767, while "2147483648"
  // read as int32 gives 2147483647.
  for (const Case& c : cases) {
    EXPECT_EQ(c.reader->read(c.text), c.expected) << c.reader->caller << ": \"" << c.text << "\"";
  }
}

// The readers that replaced strtoll and stream extraction read exactly what those did.
TEST(NumbersTest, LikeStrtollAndStreamExtraction) {
  // Base 10 only: strtoll stops at the "e" of "1e5" and the "x" of "0x1F", giving 1 and 0, and
  // leading_number must agree.
  const char* const texts[] = {"0",  "42",   " \t\n\v\f\r42", "-42x",  "+42", "- 42", "+-1", "",
                               "x",  "007", "9223372036854775807", "9223372036854775808",
                               "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
                               "1e5", "0x1F", " +0 "};
  for (const char* text : texts) {
    // strtoll reports overflow through errno as ERANGE, so errno is cleared before each call.
    errno = 0;
    EXPECT_EQ(leading_number<long long>(text, hlb::kLikeStrtol), std::strtoll(text, nullptr, 10)) << text;
    // Extraction into int stores 0 when no number is found and the int limit on overflow, matching
    // the int instantiation's saturation.
    std::istringstream in(text);
    int streamed = 0;
    in >> streamed;
    EXPECT_EQ(leading_number<int>(text, hlb::kLikeStrtol), streamed) << text;
  }
}

}  // namespace
