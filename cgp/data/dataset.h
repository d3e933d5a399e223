// cgp::DataSet: the library's value type for the mail server's data.
//
// A DataSet is a handle (ptr<cgp::data_set>) to a shared record holding one of five
// kinds of value: nothing (Null), a String, an Array, a Dictionary or Data (bytes).
// Copying a handle shares the record; the last handle releases it, and with it the
// record's parent, elements and entries. Settings files, CLI responses and the
// server-data code all read into this type.
//
// Handles and records carry no lock: callers that share a record between threads
// serialise every access, copying and releasing handles included. Handles to the one
// process-wide Null value (the default parent) are pinned, so independent values can
// be made and dropped on any thread without touching shared state.
//
// load/save/Level (the text format) live in cgp/data/format.cc; load may be called on
// any thread and serialises itself on the process-wide parse lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/ptr.h"
#include "support/string.h"

namespace cgp {

enum DataSetKind { Null = 0, String = 1, Array = 2, Dictionary = 3, Data = 4 };

struct data_set;

// Dictionary keys hash through the standard library's string hash: a key set built to
// collide under a plain multiply-and-add hash must not turn every insert into a scan.
struct KeyHash {
  std::size_t operator()(const hlb::string& key) const noexcept {
    return std::hash<std::string_view>()(std::string_view(key.data(), key.size()));
  }
};

class DataSet : public ptr<data_set> {
 public:
  // An empty handle (no record). Most operations need a record: use DataSet(Null).
  DataSet() = default;
  // A new record of `kind` whose parent is the process-wide Null value.
  explicit DataSet(int kind);
  DataSet(int kind, const DataSet& parent);
  // A new String.
  explicit DataSet(const hlb::string& text);
  explicit DataSet(hlb::string&& text);
  explicit DataSet(const char* text);
  // Takes sole ownership of `record`, made with new and held by no handle yet.
  explicit DataSet(data_set* record) : ptr<data_set>(record) {}
  ~DataSet() override = default;
  DataSet(const DataSet&) = default;
  DataSet& operator=(const DataSet&) = default;

  // The process-wide Null value (pinned; never released).
  static const DataSet& null();

  // Reads a file in the text format. Never throws for bad input: a missing, unreadable
  // or malformed file gives a Null value. The result's parent is `parent`.
  static DataSet load(const hlb::string& path, const DataSet& parent);
  static DataSet load(const hlb::string& path);
  // Whether `path` would load, without making the value (the same diagnostics as load).
  static bool check(const hlb::string& path);
  // Writes `value` in the text format to `path`, atomically: a temporary file beside
  // it is written, synced and renamed over it. False (and the old file untouched)
  // when anything fails.
  static bool save(const DataSet& value, const hlb::string& path);
  // Whether the text `save` writes for `value` is nested shallowly enough for load to
  // read it back (the reader's stack is bounded); save refuses a value that is not.
  static bool fits_reader(const DataSet& value);
  // The text `save` writes, without writing it anywhere.
  static hlb::string render(const DataSet& value, int level = 0);
  // The same, appended to `out` (reserve room first to spare the regrowth of large texts).
  static void render(const DataSet& value, int level, std::string& out);

  // Path lookup, e.g. get(settings, "prefs.list.2", String, true). Components are
  // split at "."; a Dictionary is indexed by key, an Array by a decimal index.
  // With `create`, missing components are made (an Array when the next component is
  // numeric, else a Dictionary; the last one of `kind`) and stored; without, a
  // missing component gives a new Null value that is not stored.
  static DataSet get(const DataSet& value, const hlb::string& path, int kind, bool create);
  // The record (ptr::get), still reachable beside the lookup above.
  using ptr<data_set>::get;

 private:
  friend struct data_set;
  explicit DataSet(const ptr<data_set>& handle) : ptr<data_set>(handle) {}
};

typedef std::unordered_map<hlb::string, DataSet, KeyHash> DataSetEntries;

// The shared record. Only the fields that match `kind` are meaningful.
struct data_set {
  data_set(int kind_, const DataSet& parent_) : kind(kind_), parent(parent_) {}
  data_set(const data_set&) = delete;
  data_set& operator=(const data_set&) = delete;

  int kind;
  DataSet parent;
  hlb::string text;  // a String's text, Data's bytes, or what the set_* conversions write
  std::vector<DataSet> elements;
  DataSetEntries entries;

  int get_kind() const { return kind; }
  bool is_null() const { return kind == Null; }
  void set_kind_if_null(int k) {
    if (kind == Null) kind = k;
  }
  // False for an empty text or one starting with N, n, - or 0.
  bool as_bool() const;
  // Leading blanks skipped, optional sign, decimal digits; 0 when there are none;
  // out of range saturates at the long limits.
  long as_integer() const;
  void set_integer(long n);
  void set_bool(bool b);  // "YES" / "NO"
  // Fixed notation, trailing zeros and a trailing "." removed (1.5, 2, 0.25).
  void set_float(double x);

  // A new record of the same kind sharing this one's elements and entry values.
  DataSet clone() const;
  // Makes this record a copy of `source` of the same kind: text copied, Array
  // replaced, Dictionary entries merged key by key. False when `source` is empty or
  // of another kind. `source` is copied first, so it may be this record or hold it.
  bool deep_assign(const DataSet& source);
};

// A new tree with the same content as `value`, sharing nothing with it.
DataSet deep_copy(const DataSet& value);
// Same kind and the same content all the way down (parents are not compared).
bool equal_values(const DataSet& a, const DataSet& b);

// Whether load logs its progress ("* Dataset: ..." lines on standard output).
extern std::atomic<bool> datasetTrace;

// Output manipulator: `os << Level(level, value)` prints `value` in the text format,
// indented by `level`.
class Level : public hlb::ostream_func {
 public:
  Level(int level_, const DataSet& value_) : level(level_), value(value_) {}
  std::ostream& apply(std::ostream& os) const override;
  int level;
  DataSet value;
};

}  // namespace cgp
