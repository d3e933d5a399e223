/*
 * Provides hlb::string's decimal constructors, token splitting, in-place replacement and
 * table-driven lower-casing, plus a byte hash and a line reader. The lower-case table is built
 * once on first use and then only read, by both to_lower and lower_case. getline works on the
 * stream buffer directly after a sentry check, so it can peek at the byte after a line end and
 * swallow that byte only when it completes a pair.
 */
#include "support/string.h"

#include <iostream>
#include <limits>
#include <sstream>


namespace hlb {

namespace {

template <class Number>
std::string decimal(Number value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

struct LowerCaseTable {
  unsigned char map[256];
  // Starts as the identity map and then lowers A to Z. Every byte not set here or below keeps its
  // own value.
  LowerCaseTable() {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
    for (int c = 'A'; c <= 'Z'; ++c) map[c] = static_cast<unsigned char>(c - 'A' + 'a');
    // The upper half follows the table the library has always carried.
    map[0x8A] = 0x9A;
    map[0x8C] = 0x9C;
    map[0x8E] = 0x9E;
    map[0x9F] = 0xFF;
    map[0xD7] = 0xD0;
    map[0xF7] = 0xF0;
    map[0xFF] = 0xDF;
  }
};

const LowerCaseTable& lower_case_table() {
  static const LowerCaseTable table;
  return table;
}

}  // namespace

string::string(int value) : std::string(decimal(value)) {}
string::string(unsigned long value) : std::string(decimal(value)) {}

void string::split(const string& separators, std::vector<string>& out, unsigned long max) const {
  out.clear();
  // With max 2 on "a b c" and separator " ", limit is 1. After "a" is pushed, this check fires and
  // "b c" becomes the last token.
  const unsigned long limit = max - 1;  // max 0 wraps to "no limit"
  size_type pos = 0;
  for (;;) {
    if (out.size() == limit) {
      out.emplace_back(substr(pos));
      return;
    }
    size_type separator = find_first_of(separators, pos);
    // A separator at pos skips the whole run. A string made only of separators therefore yields no
    // tokens at all.
    if (separator == pos) {
      pos = find_first_not_of(separators, pos);
      if (pos == npos) return;
      continue;
    }
    out.emplace_back(substr(pos, separator == npos ? npos : separator - pos));
    if (separator == npos) return;
    pos = find_first_not_of(separators, separator);
    if (pos == npos) return;
  }
}

std::vector<string> string::split(const string& separators, unsigned long max) const {
  std::vector<string> out;
  split(separators, out, max);
  return out;
}

bool string::replace_all(const string& from, const string& to) {
  if (from.empty()) return false;
  bool replaced = false;
  size_type pos = 0;
  while ((pos = find(from, pos)) != npos) {
    replace(pos, from.size(), to);
    // Resuming after the inserted text keeps it out of the search. For example, "a" to "aa" on
    // "aba" gives "aabaa" and stops instead of looping.
    pos += to.size();
    replaced = true;
  }
  return replaced;
}

void string::to_lower() {
  const LowerCaseTable& table = lower_case_table();
  // The byte goes through unsigned char first, because a plain char may be negative and would
  // index before the table.
  for (char& c : *this) c = static_cast<char>(table.map[static_cast<unsigned char>(c)]);
}

unsigned char lower_case(unsigned char byte) { return lower_case_table().map[byte]; }

std::uint32_t string_hash(const std::string& text) {
  std::uint32_t h = 0;
  for (char c : text) {
    if (c == '\0') break;
    // Bytes are widened as signed, so bytes from 0x80 up subtract, and the sum wraps modulo 2^32.
    // For "ab": 97, then 5*97+98 = 583.
    h = 5 * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  }
  return h;
}

std::istream& getline(std::istream& in, std::string& line) {
  std::istream::sentry guard(in, true);
  if (!guard) {
    in.setstate(std::ios_base::failbit);
    return in;
  }
  using traits = std::char_traits<char>;
  std::streambuf* buffer = in.rdbuf();
  line.clear();
  try {
    int next = buffer->sgetc();
    if (traits::eq_int_type(next, traits::eof())) {
      in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
      return in;
    }
    while (next != '\n' && next != '\r') {
      if (line.size() == line.max_size()) {
        in.setstate(std::ios_base::failbit);
        return in;
      }
      line.push_back(traits::to_char_type(next));
      next = buffer->snextc();
      if (traits::eq_int_type(next, traits::eof())) {
        in.setstate(std::ios_base::eofbit);
        return in;
      }
    }
    const int first = next;
    buffer->sbumpc();
    // Standard input is read as if unbuffered: the second byte of a pair has never
    // arrived yet, so it is not waited for and reads as an empty line next time.
    // Deciding by what happens to be buffered would make the answers depend on timing.
    if (&in == &std::cin) return in;
    next = buffer->sgetc();
    // Only two different bytes form a pair. So "\n\n" still ends two lines, while "a\r\n\r\nb"
    // reads as "a", "" and "b".
    if ((first == '\n' && next == '\r') || (first == '\r' && next == '\n')) buffer->sbumpc();
  } catch (...) {
    in.setstate(std::ios_base::badbit);
  }
  return in;
}

std::ostream& ChangeLine::apply(std::ostream& os) const {
  os << std::endl;
  for (std::int32_t i = 0; i < level; ++i) os << "  ";
  return os;
}

}  // namespace hlb
