// The support library's text layer.
//
// hlb::string is the byte string every module passes around: a std::string with
// token splitting, in-place replacement, a fixed lower-case map and decimal
// constructors. hlb::getline reads one line under any of the four common
// line-end conventions (LF, CR, CR LF, LF CR) and never blocks on standard input
// waiting for the second byte of a pair. hlb::ostream_func is the base of the
// library's output manipulators. Nothing here keeps state; every function is
// safe on any thread for objects that thread owns.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace hlb {

class string : public std::string {
 public:
  string() = default;
  string(const char* text) : std::string(text) {}
  string(const char* data, size_type length) : std::string(data, length) {}
  string(const std::string& other) : std::string(other) {}
  string(std::string&& other) noexcept : std::string(std::move(other)) {}
  string(size_type count, char fill) : std::string(count, fill) {}
  template <class Iterator>
  string(Iterator first, Iterator last) : std::string(first, last) {}
  // Decimal text of a number ("-5", "4294967295").
  explicit string(int value);
  explicit string(unsigned long value);

  string(const string&) = default;
  string(string&&) noexcept = default;
  string& operator=(const string&) = default;
  string& operator=(string&&) noexcept = default;
  using std::string::operator=;

  // Tokens separated by any byte of `separators`; runs of separators never make
  // empty tokens. With `max` > 0 the last token is the whole rest of the string
  // from its first non-separator byte. An empty string gives one empty token.
  void split(const string& separators, std::vector<string>& out, unsigned long max) const;
  std::vector<string> split(const string& separators, unsigned long max = 0) const;

  // Replaces every occurrence of `from`, never re-reading inserted text.
  // Returns whether anything was replaced; an empty `from` replaces nothing.
  bool replace_all(const string& from, const string& to);

  // Maps every byte through the library's fixed lower-case table.
  void to_lower();
};

// The fixed lower-case map used by string::to_lower.
unsigned char lower_case(unsigned char byte);

// Hash used wherever a string keys a hash table: h = 5h + (signed) byte, up to the first NUL.
std::uint32_t string_hash(const std::string& text);

// Reads one line ending in LF, CR, CR LF or LF CR (the line end is not stored).
// A last line without a line end sets eof only; an exhausted stream sets eof and fail.
// On standard input the second byte of a pair is never waited for: when it has not
// arrived yet, the next call reads it as an empty line.
std::istream& getline(std::istream& in, std::string& line);

// Base of the library's output manipulators: `stream << f` calls f.apply(stream).
class ostream_func {
 public:
  virtual std::ostream& apply(std::ostream& os) const = 0;
  virtual ~ostream_func() = default;
};

inline std::ostream& operator<<(std::ostream& os, const ostream_func& f) { return f.apply(os); }

// Line end (flushed) followed by two spaces per indentation level.
class ChangeLine : public ostream_func {
 public:
  explicit ChangeLine(int level_ = 0) : level(level_) {}
  std::ostream& apply(std::ostream& os) const override;
  std::int32_t level;
};

class ifstream : public std::ifstream {
 public:
  ifstream() = default;
  explicit ifstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::in)
      : std::ifstream(path, mode) {}
};

class ofstream : public std::ofstream {
 public:
  ofstream() = default;
  explicit ofstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::out | std::ios_base::trunc)
      : std::ofstream(path, mode) {}
};

}  // namespace hlb
