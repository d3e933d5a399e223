// The printed form of a page tree.
#include "cgp/wssp/tree.h"

#include <utility>
#include <vector>

namespace cgp {
namespace wssp {

namespace {

// Pairs a node's code with the word printed after it in the dump.
struct CodeWord {
  int code;
  const char* word;
};

// A code not listed here prints as "?" through code_word.
const CodeWord kCodeWords[] = {
    {289, "SESSION"},
    {290, "SETTINGS"},
    {291, "ACCOUNTSETTINGS"},
    {292, "EXISTS"},
    {293, "DOESNOTEXIST"},
    {294, "NOT"},
    {295, "EQUALS"},
    {296, "EQUALSNOCASE"},
    {297, "ISINDEX"},
    {298, "ISFIRST"},
    {299, "ISEVEN"},
    {300, "CHECKED"},
    {301, "HASPARENTMAILBOX"},
    {302, "ISSTRING"},
    {303, "ISARRAY"},
    {304, "ISDICTIONARY"},
    {305, "ISDATE"},
    {306, "ISDATA"},
    {307, "NULL"},
    {308, "EMPTYSTRING"},
    {309, "EMPTYARRAY"},
    {310, "EMPTYDICTIONARY"},
    {311, "STRING"},
    {312, "DICTIONARY"},
    {313, "ARRAY"},
    {314, "TRANSLATE"},
    {315, "CONTAINS"},
    {316, "RANDOMELEMENT"},
    {317, "MONTHNAMES"},
    {318, "WEEKDAYS"},
    {319, "KNOWNCHARSETS"},
    {320, "KNOWNTIMEZONES"},
    {321, "member"},
    {322, "and"},
    {323, "or"},
    {330, "HTML"},
    {331, "HTMLUTF8"},
    {332, "URL"},
    {333, "MAILBOXRAWNAME"},
    {334, "MAILBOXNAME"},
    {335, "MAILBOXLASTNAME"},
    {336, "URLMAILBOXPARENT"},
    {337, "JAVASCRIPT"},
    {338, "SIZE"},
    {339, "ROUNDSIZE"},
    {340, "TIME"},
    {341, "DATETIMESHORT"},
    {342, "DATETIME"},
    {344, "LOCALDATETIMESHORT"},
    {345, "LOCALDATETIME"},
    {347, "LOCALDATE"},
    {348, "DATEWEEK"},
    {349, "DATE"},
    {350, "HTMLTRUNCATED"},
    {351, "HTMLSUBST"},
    {352, "HTMLSUBSTMAILBOX"},
    {353, "HTMLSUBSTROUNDSIZE"},
    {354, "INDEX1"},
    {355, "INDEX"},
    {362, "NUMERICMENU"},
    {363, "TIMEMENU"},
    {364, "SIZEMENU"},
    {365, "ENUMMENU"},
    {366, "BOOLMENU"},
    {367, "MAILBOXMENU"},
    {368, "DAYTIMEMENU"},
    {369, "CALENDARTIMEMENU"},
    {370, "LOCALCALENDARTIMEMENU"},
    {371, "STRINGMENU"},
};

// Writes one line per node: two spaces for each level of depth, then the kind and its payload.
// Text and names go through escape_text, so a newline inside a node cannot split its line. For
// example, a kNumber node with code 7 at depth 2 gives "    number 7\n".
void append_line(std::string& out, std::size_t depth, const WSSPPage& node) {
  out.append(2 * depth, ' ');
  switch (node.kind) {
    case WSSPPage::kEmpty:
      out += "empty";
      break;
    case WSSPPage::kText:
      out += "text \"" + escape_text(node.text) + "\"";
      break;
    case WSSPPage::kNumber:
      out += "number " + std::to_string(node.code);
      break;
    case WSSPPage::kName:
      out += "name " + escape_text(node.text);
      break;
    case WSSPPage::kSubstitution:
      out += "substitution";
      break;
    case WSSPPage::kOperation:
      // Operations and menus print their code and then its word, so code 322 gives "operation 322
      // and".
      out += "operation " + std::to_string(node.code) + " " + code_word(node.code);
      break;
    case WSSPPage::kArrayName:
      out += "array-name " + escape_text(node.text);
      break;
    case WSSPPage::kMenu:
      out += "menu " + std::to_string(node.code) + " " + code_word(node.code);
      break;
    case WSSPPage::kCondition:
      out += "condition";
      break;
    case WSSPPage::kLoop:
      out += "loop " + escape_text(node.text);
      break;
    case WSSPPage::kSequence:
      out += "sequence";
      break;
    // An unknown kind still gets a line, showing its raw number, so the dump never skips a node.
    default:
      out += "kind " + std::to_string(node.kind);
  }
  out += '\n';
}

}  // namespace

// Linear search over the table: the first entry with a matching code wins, and "?" comes back when
// none matches.
const char* code_word(int code) {
  for (const CodeWord& entry : kCodeWords) {
    if (entry.code == code) return entry.word;
  }
  return "?";
}

// The result is printable ASCII on one line. Backslash and double quote get a backslash, newline,
// carriage return and tab get their C escapes, and any other byte below 0x20 or from 0x7F up
// becomes \x with two uppercase hex digits. For example, byte 0xE9 gives "\xE9".
std::string escape_text(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Tested on the unsigned byte. As a signed char, bytes from 0x80 would be negative and
        // byte >> 4 could not index kHex.
        if (byte < 0x20 || byte >= 0x7F) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Preorder walk with an explicit stack, as in the node destructor, so a deep left-grouped chain
// cannot exhaust the call stack. Children are pushed in reverse so they pop, and print, in their
// stored order, each one level deeper than its parent.
std::string dump_tree(const WSSPPage& node) {
  std::string out;
  std::vector<std::pair<const WSSPPage*, std::size_t>> work{{&node, 0}};
  while (!work.empty()) {
    const WSSPPage* current = work.back().first;
    const std::size_t depth = work.back().second;
    work.pop_back();
    // A null child is skipped, not printed.
    if (current == nullptr) continue;
    append_line(out, depth, *current);
    for (auto child = current->children.rbegin(); child != current->children.rend(); ++child) {
      work.emplace_back(*child, depth + 1);
    }
  }
  return out;
}

}  // namespace wssp
}  // namespace cgp
