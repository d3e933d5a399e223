/*
 * Implements the one reader: skips blanks and takes a sign as the flags allow, has from_chars
 * parse unsigned digits, then clamps the magnitude to the caller's range.
 */
#include "support/numbers.h"

#include <charconv>
#include <system_error>

namespace hlb {

std::int64_t leading_decimal(std::string_view text, unsigned start, std::int64_t lowest, std::int64_t highest) {
  std::size_t at = 0;
  if ((start & kBlanksFirst) != 0) {
    at = text.find_first_not_of(" \t\r\n\v\f");
    if (at == std::string_view::npos) return 0;
  }
  bool negative = false;
  if ((start & kSignFirst) != 0 && at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at++] == '-';
  }
  // The sign is taken here, so from_chars sees digits only: "+-5" and "--5" read as 0.
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return 0;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), magnitude);
  (void)end;
  const bool overflow = error == std::errc::result_out_of_range;
  if (negative) {
    // The size of `lowest`, computed unsigned so that INT64_MIN gives 2^63 without overflow; with
    // lowest -128, "-200" gives magnitude 200 >= 128 and returns -128.
    const std::uint64_t floor = lowest < 0 ? 0 - static_cast<std::uint64_t>(lowest) : 0;
    if (overflow || magnitude >= floor) return lowest;
    return -static_cast<std::int64_t>(magnitude);
  }
  // Equality returns `highest`, the same value the digits give, so only larger values are actually
  // clamped.
  if (overflow || magnitude >= static_cast<std::uint64_t>(highest)) return highest;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace hlb
