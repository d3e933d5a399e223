/*
 * Converts a cgp::DataSet to indented JSON text and back. Data to JSON recurses through write_json
 * and write_object, carrying an indent level and a JSON pointer used only in error messages.
 * Dictionary keys are sorted by byte. Strings that are not valid UTF-8 become {"#bytes": base64},
 * Data values become {"#data": base64}, and a one-key dictionary whose key is a wrapper name is
 * wrapped in {"#dict": ...}. JSON to data first parses into a Node tree through TreeBuilder's SAX
 * callbacks, which keep each number's source text. convert then builds the DataSet, undoing those
 * wrappers, turning booleans into "YES" or "NO" and refusing null.
 */
#include "tools/admin/json_mapping.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cgp/data/base64.h"

namespace admin {

namespace {

// Deeper JSON is refused: the data format's own reader stops near this depth too, and
// the conversion below recurses once per level.
constexpr std::size_t kMaxDepth = 10000;

// Escapes one key for a JSON pointer: "a/b~c" becomes "a~1b~0c".
std::string pointer_token(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The root pointer is "", so a failure at the top reads JSON pointer "": followed by the reason.
std::string pointer_error(const std::string& pointer, const std::string& reason) {
  return "JSON pointer \"" + pointer + "\": " + reason;
}

// ---- data -> JSON ----

void write_string(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Indents two spaces per level.
void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// A one-member object; at level 0, a Data value gives {, then "#data": "base64" on an indented
// line, then } on its own line.
void write_wrapper(std::string& out, const char* key, const std::string& payload, int level) {
  out.push_back('{');
  newline(out, level + 1);
  write_string(out, key);
  out += ": ";
  write_string(out, payload);
  newline(out, level);
  out.push_back('}');
}

bool write_json(std::string& out, const cgp::DataSet& value, int level, const std::string& pointer,
                std::string& error);

// Every key is checked for UTF-8 before the opening brace is written, so a bad key fails before
// any of this object is output.
bool write_object(std::string& out, const cgp::DataSetEntries& entries, int level, const std::string& pointer,
                  std::string& error) {
  if (entries.empty()) {
    out += "{}";
    return true;
  }
  std::vector<const cgp::DataSetEntries::value_type*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!is_valid_utf8(entry.first)) {
      error = pointer_error(pointer, "a key that is not valid UTF-8 has no JSON form");
      return false;
    }
    sorted.push_back(&entry);
  }
  // Byte order of UTF-8 is code point order, which is how Python sorts the keys.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out.push_back('{');
  bool first = true;
  for (const auto* entry : sorted) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, level + 1);
    write_string(out, entry->first);
    out += ": ";
    // The child's pointer extends this one with the escaped key, for errors deeper down.
    if (!write_json(out, entry->second, level + 1, pointer + "/" + pointer_token(entry->first), error)) return false;
  }
  newline(out, level);
  out.push_back('}');
  return true;
}

bool write_json(std::string& out, const cgp::DataSet& value, int level, const std::string& pointer,
                std::string& error) {
  // An absent handle and Null both become null.
  if (!value || value->kind == cgp::Null) {
    out += "null";
    return true;
  }
  const cgp::data_set& record = *value;
  switch (record.kind) {
    case cgp::String:
      // Bytes that are not valid UTF-8 go into a #bytes wrapper, so convert can restore them
      // exactly.
      if (is_valid_utf8(record.text)) {
        write_string(out, record.text);
      } else {
        write_wrapper(out, "#bytes", cgp::base64_encode(record.text), level);
      }
      return true;
    case cgp::Data:
      write_wrapper(out, "#data", cgp::base64_encode(record.text), level);
      return true;
    case cgp::Array: {
      if (record.elements.empty()) {
        out += "[]";
        return true;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < record.elements.size(); ++i) {
        if (i > 0) out.push_back(',');
        newline(out, level + 1);
        if (!write_json(out, record.elements[i], level + 1, pointer + "/" + std::to_string(i), error)) return false;
      }
      newline(out, level);
      out.push_back(']');
      return true;
    }
    case cgp::Dictionary: {
      // For example, a dictionary whose only key is "#data" is written as {"#dict": {"#data":
      // ...}}; the error pointer stays that of the data, without "#dict".
      if (record.entries.size() == 1) {
        const std::string& key = record.entries.begin()->first;
        if (key == "#data" || key == "#bytes" || key == "#dict") {
          // Would read back as a wrapper: wrap it once more.
          out.push_back('{');
          newline(out, level + 1);
          write_string(out, "#dict");
          out += ": ";
          if (!write_object(out, record.entries, level + 1, pointer, error)) return false;
          newline(out, level);
          out.push_back('}');
          return true;
        }
      }
      return write_object(out, record.entries, level, pointer, error);
    }
    default:
      out += "null";
      return true;
  }
}

// ---- JSON -> data ----

struct Node {
  // A parsed JSON value: flag for kBool, text for kString and for kNumber's source text, items for
  // kArray, members in input order for kObject.
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool flag = false;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// Builds a Node tree, keeping each number's source text.
class TreeBuilder : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return add(Node()); }
  bool boolean(bool value) override {
    Node n;
    n.type = Node::kBool;
    n.flag = value;
    return add(std::move(n));
  }
  // Only negative numbers arrive here, so a 0 was written "-0".
  bool number_integer(number_integer_t value) override { return number(value == 0 ? "-0" : std::to_string(value)); }
  // Non-negative integers arrive here and are written in decimal.
  bool number_unsigned(number_unsigned_t value) override { return number(std::to_string(value)); }
  // The source text is kept, so "1.50" stays "1.50" and is not reformatted.
  bool number_float(number_float_t, const string_t& source) override { return number(source); }
  bool string(string_t& value) override {
    Node n;
    n.type = Node::kString;
    n.text = std::move(value);
    return add(std::move(n));
  }
  // Returning false from any callback stops the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::kObject); }
  // The key waits in the innermost object's slot of keys_ until add attaches the next value under
  // it.
  bool key(string_t& value) override {
    keys_.back() = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::kArray); }
  bool end_array() override { return close(); }
  // The position is the parser's byte offset; where() adds the pointer of the value being read.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error = pointer_error(where(), "invalid JSON at byte " + std::to_string(position) + ": " + ex.what());
    return false;
  }

  // Results read by json_to_data once sax_parse returns.
  Node root;
  bool have_root = false;
  std::string error;

 private:
  bool number(const std::string& text) {
    Node n;
    n.type = Node::kNumber;
    n.text = text;
    return add(std::move(n));
  }
  // A finished value joins the innermost open container, or becomes the root when none is open.
  bool add(Node&& node) {
    if (open_.empty()) {
      root = std::move(node);
      have_root = true;
    } else if (open_.back().type == Node::kArray) {
      open_.back().items.push_back(std::move(node));
    } else {
      open_.back().members.emplace_back(keys_.back(), std::move(node));
    }
    return true;
  }
  // The pointer of the value being read: the open containers and the place in each.
  std::string where() const {
    // An array's index is its current item count, the index of the element being read: inside [1,
    // {"a": ...}] the pointer is "/1/a".
    std::string pointer;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].type == Node::kArray) {
        pointer += "/" + std::to_string(open_[i].items.size());
      } else {
        pointer += "/" + pointer_token(keys_[i]);
      }
    }
    return pointer;
  }
  bool open(Node::Type type) {
    // The depth check runs before the push, so at most kMaxDepth containers are open at once.
    if (open_.size() >= kMaxDepth) {
      error = pointer_error(where(), "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    Node n;
    n.type = type;
    open_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  // The finished container leaves the stack and is added to its parent, or becomes the root.
  bool close() {
    Node done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  // Parallel stacks: keys_[i] holds the pending key for open_[i], and is empty while open_[i] is
  // an array.
  std::vector<Node> open_;
  std::vector<std::string> keys_;
};

bool convert(const Node& node, const std::string& pointer, cgp::DataSet& out, std::string& error);

// Keys are refused when empty, when they hold a CR, or when repeated. The builder keeps duplicate
// members, so {"a":1,"a":2} fails at "/a".
bool convert_members(const Node& node, const std::string& pointer, cgp::DataSet& out, std::string& error) {
  out = cgp::DataSet(cgp::Dictionary);
  for (const auto& member : node.members) {
    const std::string at = pointer + "/" + pointer_token(member.first);
    if (member.first.empty()) {
      error = pointer_error(at, "the empty key cannot be stored");
      return false;
    }
    if (member.first.find('\r') != std::string::npos) {
      error = pointer_error(at, "a key with a carriage return cannot be stored");
      return false;
    }
    if (out->entries.count(member.first) != 0) {
      error = pointer_error(at, "repeated key");
      return false;
    }
    cgp::DataSet value;
    if (!convert(member.second, at, value, error)) return false;
    out->entries.emplace(member.first, value);
  }
  return true;
}

// The wrapped value must be a string holding strict base64.
bool decode_wrapped(const Node& node, const std::string& pointer, std::string& bytes, std::string& error) {
  if (node.type != Node::kString || !cgp::base64_decode_strict(node.text, bytes)) {
    error = pointer_error(pointer, "not a base64 string");
    return false;
  }
  return true;
}

bool convert(const Node& node, const std::string& pointer, cgp::DataSet& out, std::string& error) {
  switch (node.type) {
    case Node::kNull:
      error = pointer_error(pointer, "null has no counterpart in the data format");
      return false;
    case Node::kBool:
      out = cgp::DataSet(node.flag ? "YES" : "NO");
      return true;
    case Node::kNumber:
      // A number becomes a string of its source text: 1e3 gives "1e3".
      out = cgp::DataSet(hlb::string(node.text));
      return true;
    case Node::kString:
      if (node.text.find('\r') != std::string::npos) {
        error = pointer_error(pointer, "a carriage return cannot be stored");
        return false;
      }
      out = cgp::DataSet(hlb::string(node.text));
      return true;
    case Node::kArray:
      out = cgp::DataSet(cgp::Array);
      out->elements.reserve(node.items.size());
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        cgp::DataSet element;
        if (!convert(node.items[i], pointer + "/" + std::to_string(i), element, error)) return false;
        out->elements.push_back(element);
      }
      return true;
    case Node::kObject:
      // Only a one-member object with a wrapper key is unwrapped. An object with more members, or
      // with another key, becomes a plain dictionary.
      if (node.members.size() == 1) {
        const std::string& key = node.members[0].first;
        const Node& inner = node.members[0].second;
        const std::string at = pointer + "/" + pointer_token(key);
        if (key == "#data") {
          out = cgp::DataSet(cgp::Data);
          return decode_wrapped(inner, at, out->text, error);
        }
        if (key == "#bytes") {
          std::string bytes;
          if (!decode_wrapped(inner, at, bytes, error)) return false;
          if (bytes.find('\r') != std::string::npos) {
            error = pointer_error(at, "a carriage return cannot be stored");
            return false;
          }
          out = cgp::DataSet(hlb::string(bytes));
          return true;
        }
        if (key == "#dict") {
          if (inner.type != Node::kObject) {
            error = pointer_error(at, "not an object");
            return false;
          }
          // The inner members become the dictionary directly, which undoes the extra wrapping
          // write_json adds.
          return convert_members(inner, at, out, error);
        }
      }
      return convert_members(node, pointer, out, error);
  }
  // Reached only for a type outside the enum.
  return false;
}

}  // namespace

// Refuses lead bytes C0, C1 and F5 to FF, stray continuation bytes, truncated sequences, overlong
// three- and four-byte forms, code points above 10FFFF and surrogates: ED A0 80 decodes to D800
// and fails.
bool is_valid_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned long code;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += length;
  }
  return true;
}

// Clears json and starts at level 0 with the root pointer; on failure json may hold partial text.
bool data_to_json(const cgp::DataSet& value, std::string& json, std::string& error) {
  json.clear();
  return write_json(json, value, 0, "", error);
}

bool json_to_data(const std::string& text, cgp::DataSet& value, std::string& error) {
  TreeBuilder builder;
  // With strict set, anything after the first value makes the parse fail.
  const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!parsed || !builder.have_root) {
    // The generic message is used when a callback stopped the parse without setting one.
    error = builder.error.empty() ? "invalid JSON" : builder.error;
    return false;
  }
  return convert(builder.root, "", value, error);
}

}  // namespace admin
