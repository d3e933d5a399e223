#include "cgp/data/escape.h"

namespace cgp {

namespace {

// One left-to-right pass replacing every backslash + `letter` by `produced`; the scan
// resumes after the produced character, so it is never read again by this pass.
void replace_pair(hlb::string& text, char letter, char produced) {
  std::string::size_type pos = text.find('\\');
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, pos);
  const std::string::size_type size = text.size();
  while (pos < size) {
    const char c = text[pos];
    if (c == '\\' && pos + 1 < size && text[pos + 1] == letter) {
      out.push_back(produced);
      pos += 2;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  text.swap(out);
}

}  // namespace

hlb::string EscapeText(const hlb::string& text) {
  // The five replacements never produce what a later one looks for, so a single pass
  // gives the same text as five.
  hlb::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\e";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

hlb::string UnescapeText(const hlb::string& text) {
  hlb::string out(text);
  if (out.find('\\') == std::string::npos) return out;
  replace_pair(out, 'e', '\n');
  replace_pair(out, '"', '"');
  replace_pair(out, 't', '\t');
  replace_pair(out, '\\', '\\');
  return out;
}

}  // namespace cgp
