// The reader of values returned on the CLI: the server's notation, read by a
// recursive descent whose depth is bounded, in one pass over the text.
#include <cstring>

#include "cgp/cli/cli.h"

namespace cgp {

namespace {

// Read through signed char, bytes 0x80 and above are negative, so they count as blanks just like
// control characters and space.
bool blank(char c) { return static_cast<signed char>(c) <= 32; }

// Marks the bytes that may appear in an unquoted token. It is built once when the program starts.
struct AtomTable {
  bool plain[256] = {};
  AtomTable() {
    for (int c = 'a'; c <= 'z'; ++c) plain[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) plain[c] = true;
    for (int c = '0'; c <= '9'; ++c) plain[c] = true;
    for (char c : std::string("_.@!#%-")) plain[static_cast<unsigned char>(c)] = true;
  }
};
const AtomTable kAtoms;

// Holds references to the text and the command, so both must outlive the Reader. pos_ only ever
// moves forward.
class Reader {
 public:
  Reader(const string& text, const string& command) : text_(text), length_(text.size()), command_(command) {}

  // Checks the depth before descending, so nesting beyond kMaxDataNesting fails instead of
  // recursing further. Any other start is read as a string token, which may be empty.
  DataSet Value(int depth) {
    SkipBlanks();
    if (pos_ < length_ && (text_[pos_] == '{' || text_[pos_] == '(')) {
      if (depth >= kMaxDataNesting) Fail(1);
      const bool dictionary = text_[pos_] == '{';
      ++pos_;
      return dictionary ? Dictionary_(depth + 1) : Array_(depth + 1);
    }
    DataSet value(String);
    value->text = Token();
    return value;
  }

  std::size_t position() const { return pos_; }

 private:
  void SkipBlanks() {
    while (pos_ < length_ && blank(text_[pos_])) ++pos_;
  }

  // The message carries the error number and the unread rest of the text from pos_. The failure
  // code is always kConnectionFailed.
  [[noreturn]] void Fail(int which) {
    throw CLIException(command_, "CGPro output format Error " + std::to_string(which) + ":" + text_.substr(pos_),
                       kConnectionFailed);
  }

  // A quoted token ends at an unescaped quote, or at the end of the text if no quote closes it.
  // The quotes are dropped but backslashes are kept, so "a\"b" yields a\"b.
  string Token() {
    string token;
    if (pos_ >= length_) return token;
    const char first = text_[pos_];
    if (first == '"') {
      ++pos_;
      for (;;) {
        const std::size_t stop = text_.find_first_of("\"\\", pos_);
        if (stop == std::string::npos) {
          token.append(text_, pos_, std::string::npos);
          pos_ = length_;
          return token;
        }
        token.append(text_, pos_, stop - pos_);
        pos_ = stop;
        if (text_[pos_] == '"') {
          ++pos_;
          return token;
        }
        // A backslash keeps itself; before a quote or a backslash it also keeps
        // that character from ending the token or escaping the next.
        if (pos_ + 1 < length_ && (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '\\')) {
          token.append(text_, pos_, 2);
          pos_ += 2;
        } else {
          token += '\\';
          ++pos_;
        }
      }
    }
    // A bracketed token keeps its brackets and runs through the first ']'. Without a ']' it runs
    // to the end of the text.
    if (first == '[') {
      const std::size_t close = text_.find(']', pos_);
      const std::size_t end = close == std::string::npos ? length_ : close + 1;
      token.assign(text_, pos_, end - pos_);
      pos_ = end;
      return token;
    }
    // Date items (#T01-01-2000_00:00:00) carry colons.
    const bool date = first == '#' && pos_ + 1 < length_ && text_[pos_ + 1] == 'T';
    // If the first byte is not plain, the token is empty and pos_ stays put. The caller's
    // separator check then fails on that same byte, so the loops cannot spin.
    const std::size_t start = pos_;
    while (pos_ < length_) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (!kAtoms.plain[c] && !(date && c == ':')) break;
      ++pos_;
    }
    token.assign(text_, start, pos_ - start);
    return token;
  }

  // Reads key=value; pairs until '}'. For example, {a=1;b=(x,y);} gives two entries. If the text
  // ends before '}', the entries read so far are returned.
  DataSet Dictionary_(int depth) {
    DataSet result(Dictionary);
    for (;;) {
      SkipBlanks();
      if (pos_ >= length_) return result;
      if (text_[pos_] == '}') {
        ++pos_;
        return result;
      }
      string key = Token();
      SkipBlanks();
      if (pos_ >= length_ || text_[pos_] != '=') Fail(2);
      ++pos_;
      // depth was already raised when the '{' was consumed, so nested values are checked against
      // the new level.
      DataSet value = Value(depth);
      // The first of two equal keys wins, as the server itself reads them.
      result->entries.emplace(std::move(key), value);
      SkipBlanks();
      if (pos_ >= length_) return result;
      if (text_[pos_] != ';') Fail(3);
      ++pos_;
    }
  }

  // Elements are separated by commas, and a comma just before ')' is accepted. Thus (a,b,) gives
  // two elements and () gives none. If the text ends early, the elements read so far are returned.
  DataSet Array_(int depth) {
    DataSet result(Array);
    while (pos_ < length_) {
      SkipBlanks();
      if (pos_ >= length_) break;
      if (text_[pos_] == ')') {
        ++pos_;
        break;
      }
      DataSet element = Value(depth);
      SkipBlanks();
      result->elements.push_back(element);
      if (pos_ >= length_) break;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ')') {
        ++pos_;
        break;
      }
      Fail(1);
    }
    return result;
  }

  const string& text_;
  const std::size_t length_;
  const string& command_;
  std::size_t pos_ = 0;
};

}  // namespace

DataSet ParseCLIData(const string& text) {
  const string none;
  // An empty command makes failure messages name no command.
  Reader reader(text, none);
  return reader.Value(0);
}

DataSet CLI::ParseData(const string& text) {
  // The copy is skipped when the caller passes parseText itself.
  if (&text != &parseText) parseText = text;
  parseLength = static_cast<int>(parseText.size());
  parsePos = 0;
  string shown = command;
  // Failures show the command with its password range replaced by "***", but only while that range
  // still lies inside `command`.
  if (secretLength > 0 && secretStart + secretLength <= shown.size()) shown.replace(secretStart, secretLength, "***");
  Reader reader(parseText, shown);
  DataSet value = reader.Value(0);
  // Records where reading stopped. Any text after the value is left unread.
  parsePos = static_cast<int>(reader.position());
  return value;
}

}  // namespace cgp
