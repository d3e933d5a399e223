#include "cgp/data/dataset.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cgp {

std::atomic<bool> datasetTrace{false};

namespace {

// Growth `get` may cause in one Array with create: past this an index is taken for a
// mistake (or an attack), not for a list anyone keeps.
constexpr unsigned long kMaxCreatedIndex = 1048576;

// An index component: decimal digits only. A sign, a blank or a value beyond
// unsigned long makes it unreadable.
bool read_index(const hlb::string& text, unsigned long& value) {
  value = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
    if (value > (ULONG_MAX - digit) / 10) {
      value = 0;
      return false;
    }
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) value = 0;
  return i > 0;
}

}  // namespace

const DataSet& DataSet::null() {
  // Never destroyed: values released during static destruction still point at it.
  static const DataSet* const instance = [] {
    data_set* record = new data_set(Null, DataSet());
    DataSet* handle = new DataSet(ptr<data_set>::pinned(record));
    record->parent = *handle;
    return handle;
  }();
  return *instance;
}

DataSet::DataSet(int kind) : ptr<data_set>(new data_set(kind, null())) {}
DataSet::DataSet(int kind, const DataSet& parent) : ptr<data_set>(new data_set(kind, parent)) {}
DataSet::DataSet(const hlb::string& text) : ptr<data_set>(new data_set(String, null())) { get()->text = text; }
DataSet::DataSet(hlb::string&& text) : ptr<data_set>(new data_set(String, null())) { get()->text = std::move(text); }
DataSet::DataSet(const char* text) : ptr<data_set>(new data_set(String, null())) { get()->text = text; }


DataSet DataSet::get(const DataSet& value, const hlb::string& path, int kind, bool create) {
  DataSet current = value;
  hlb::string rest = path;
  for (;;) {
    if (!current) return DataSet(Null);
    hlb::string head;
    const std::string::size_type dot = rest.find('.');
    if (dot == std::string::npos) {
      head.swap(rest);
      rest.clear();
    } else {
      head.assign(rest, 0, dot);
      rest.erase(0, dot + 1);
    }
    // The last component gets the caller's kind; an inner one is an Array when the
    // next component is an index.
    int chosen = kind;
    if (!rest.empty()) {
      unsigned long next = 0;
      chosen = read_index(rest, next) ? Array : Dictionary;
    }

    DataSet step;
    data_set& record = *current;
    if (record.kind == Dictionary) {
      auto found = record.entries.find(head);
      if (found != record.entries.end()) {
        step = found->second;
      } else if (create) {
        step = DataSet(chosen);
        record.entries.emplace(head, step);
      } else {
        return DataSet(Null);
      }
    } else if (record.kind == Array) {
      unsigned long index = 0;
      read_index(head, index);
      if (index < record.elements.size()) {
        step = record.elements[index];
      } else if (create && index <= kMaxCreatedIndex) {
        while (record.elements.size() <= index) record.elements.emplace_back(chosen);
        step = record.elements.back();
      } else {
        return DataSet(Null);
      }
    } else {
      return DataSet(Null);
    }
    if (rest.empty()) return step;
    current = step;
  }
}

bool data_set::as_bool() const {
  if (text.empty()) return false;
  const char c = text[0];
  return !(c == 'N' || c == 'n' || c == '-' || c == '0');
}

long data_set::as_integer() const {
  // strtol reads like stream extraction (blanks, sign, digits) and saturates the same way.
  errno = 0;
  return std::strtol(text.c_str(), nullptr, 10);
}

void data_set::set_integer(long n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%ld", n);
  text = buffer;
}

void data_set::set_bool(bool b) { text = b ? "YES" : "NO"; }

void data_set::set_float(double x) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%f", x);
  std::string out(buffer);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  text = out;
}

DataSet data_set::clone() const {
  DataSet copy(kind);
  copy->text = text;
  copy->elements = elements;
  copy->entries = entries;
  return copy;
}

DataSet deep_copy(const DataSet& value) {
  if (!value) return DataSet();
  DataSet copy(value->kind);
  copy->text = value->text;
  copy->elements.reserve(value->elements.size());
  for (const DataSet& element : value->elements) copy->elements.push_back(deep_copy(element));
  copy->entries.reserve(value->entries.size());
  for (const auto& entry : value->entries) copy->entries.emplace(entry.first, deep_copy(entry.second));
  return copy;
}

namespace {

// Takes over the content of `copy`, a tree nobody else holds.
void assign_from_copy(data_set& target, const DataSet& copy) {
  switch (copy->kind) {
    case String:
    case Data:
      target.text = copy->text;
      break;
    case Array:
      target.elements = copy->elements;
      break;
    case Dictionary:
      for (const auto& entry : copy->entries) {
        auto found = target.entries.find(entry.first);
        if (found != target.entries.end() && found->second && entry.second &&
            found->second->kind == entry.second->kind) {
          assign_from_copy(*found->second, entry.second);
        } else {
          // Missing, or of another kind: the source's value takes the place.
          target.entries[entry.first] = entry.second;
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

bool data_set::deep_assign(const DataSet& source) {
  if (!source || source->kind != kind) return false;
  // Copy first: the source may be this record, or contain it.
  const DataSet copy = deep_copy(source);
  assign_from_copy(*this, copy);
  return true;
}

bool equal_values(const DataSet& a, const DataSet& b) {
  if (!a || !b) return !a && !b;
  if (a.get() == b.get()) return true;
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case String:
    case Data:
      return a->text == b->text;
    case Array:
      if (a->elements.size() != b->elements.size()) return false;
      for (std::size_t i = 0; i < a->elements.size(); ++i) {
        if (!equal_values(a->elements[i], b->elements[i])) return false;
      }
      return true;
    case Dictionary:
      if (a->entries.size() != b->entries.size()) return false;
      for (const auto& entry : a->entries) {
        auto found = b->entries.find(entry.first);
        if (found == b->entries.end() || !equal_values(entry.second, found->second)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace cgp
