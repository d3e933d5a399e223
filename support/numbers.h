// Reading decimal numbers out of text: settings values, reply fields, request
// identifiers, state files, backup stamps, date fields.
//
// One reader with the few rules its callers differ in: whether blanks may come
// first, whether a sign may, and the range the result saturates to (the result
// type's). Digits are taken as far as they go; whatever follows them is left alone,
// and text without digits reads as 0. Nothing here keeps state: call it from any
// thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace hlb {

// What may come before the digits, as flags.
enum NumberStart : unsigned {
  kDigitsFirst = 0,    // the digits themselves; a sign or a blank reads as no number
  kBlanksFirst = 1,    // blanks (space, tab, CR, LF, VT, FF) are skipped
  kSignFirst = 2,      // one "+" or "-" directly before the digits
  kLikeStrtol = kBlanksFirst | kSignFirst,
};

// The leading decimal number of `text` under `start`, saturated to [lowest, highest];
// 0 when there are no digits where they are expected (0 must lie in the range).
std::int64_t leading_decimal(std::string_view text, unsigned start, std::int64_t lowest, std::int64_t highest);

// The same, saturated to the range of `Number` (an integer type no wider than 32 bits
// unsigned, or any signed type up to 64 bits).
template <class Number>
Number leading_number(std::string_view text, unsigned start) {
  static_assert(std::numeric_limits<Number>::is_integer, "an integer type");
  static_assert(std::numeric_limits<Number>::is_signed || sizeof(Number) <= 4, "must fit a 64-bit signed value");
  return static_cast<Number>(leading_decimal(text, start, std::numeric_limits<Number>::lowest(),
                                             static_cast<std::int64_t>(std::numeric_limits<Number>::max())));
}

}  // namespace hlb
