/*
 * Tests the reference-counted DataSet handle and its record of kind, text, elements, entries and
 * parent. Copies of a handle share one record, and every new record's parent is the process-wide
 * Null value. The tests check assignment that drops the very record it copies from, parallel
 * creation of values, the text conversions, shallow clone, lookup and creation by dotted paths
 * with limits on array growth, deep_assign merging, and equal_values.
 */
#include "cgp/data/dataset.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

using cgp::DataSet;

// Builds a dictionary record from key and value pairs; the values are stored as given handles, not
// copies.
DataSet dict(std::initializer_list<std::pair<const char*, DataSet>> entries) {
  DataSet d(cgp::Dictionary);
  for (const auto& entry : entries) d->entries[entry.first] = entry.second;
  return d;
}

// Builds an array record holding the given handles in order.
DataSet array(std::initializer_list<DataSet> elements) {
  DataSet a(cgp::Array);
  for (const auto& element : elements) a->elements.push_back(element);
  return a;
}

// Writing through the copy changes the record the original also sees, because both handles point
// at one record.
TEST(DataSet, HandlesShareTheRecord) {
  DataSet first("old");
  DataSet copy(first);
  copy->text = "new";
  EXPECT_EQ(first->text, "new");
  // Rebinding the original leaves the copy as the record's only owner.
  first = DataSet(cgp::Null);
  EXPECT_EQ(copy->text, "new");
  EXPECT_TRUE(copy.unique());

  // Assigning a handle to itself through an alias must keep the record alive.
  DataSet& alias = copy;
  copy = alias;
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->text, "new");
}

// is_pinned reports true for the parent handle to the shared Null.
TEST(DataSet, NewValuesHaveTheSharedNullAsParent) {
  DataSet value(cgp::String);
  EXPECT_EQ(value->parent.get(), DataSet::null().get());
  EXPECT_TRUE(value->parent.is_pinned());
  DataSet parent(cgp::Dictionary);
  // The child's parent handle holds a second reference to the parent, so the parent is no longer
  // unique.
  DataSet child(cgp::String, parent);
  EXPECT_EQ(child->parent.get(), parent.get());
  EXPECT_FALSE(parent.unique());
}

TEST(DataSet, AssigningAValueFromInsideItselfKeepsTheNewTargetAlive) {
  // The only owner takes one of its own elements: the old record (and with it the
  // handle being copied from) must go only after the new target is held.
  DataSet v = array({DataSet("inner"), DataSet("other")});
  // The handle copied from lives inside the record being dropped, so the new target must be held
  // before the old record goes.
  v = v->elements[0];
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, cgp::String);
  EXPECT_EQ(v->text, "inner");
  EXPECT_TRUE(v.unique());

  DataSet d = dict({{"k", dict({{"deep", DataSet("x")}})}});
  d = d->entries["k"];
  d = d->entries["deep"];
  EXPECT_EQ(d->text, "x");
}

TEST(DataSet, ThreadsMakeAndDropUnrelatedValuesWithoutSharedState) {
  // Every new value holds a handle to the process-wide Null value; those handles
  // must not form one ring that all threads edit.
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      DataSet d(cgp::Dictionary);
      // The path builds dictionary a, then array b, since the next component is numeric, and a
      // String at index 0.
      DataSet::get(d, "a.b.0", cgp::String, true)->text = "x";
      DataSet copy = d;
      copy = DataSet(cgp::Null);
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(DataSet::null()->kind, cgp::Null);
}

// Empty, N forms, 0 and -1 read false; other texts read true, including " 0" with its leading
// blank.
TEST(DataSet, AsBool) {
  const std::pair<const char*, bool> cases[] = {{"", false},   {"No", false}, {"no", false}, {"0", false},
                                                {"-1", false}, {"N", false},  {"YES", true}, {"1", true},
                                                {"x", true},   {" 0", true}};
  for (const auto& c : cases) EXPECT_EQ(DataSet(c.first)->as_bool(), c.second) << c.first;
}

// Leading blanks and a sign are accepted, reading stops at the first non-digit, so 3.9 gives 3,
// and text with no number gives 0.
TEST(DataSet, AsInteger) {
  const std::pair<const char*, long> cases[] = {
      {"42", 42},   {"  -17x", -17}, {"+5", 5}, {"", 0}, {"abc", 0}, {"3.9", 3}, {"-", 0},
      {"99999999999999999999999", LONG_MAX},  // saturated, as stream extraction leaves it
      {"-99999999999999999999999", LONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(DataSet(c.first)->as_integer(), c.second) << c.first;
}

TEST(DataSet, Conversions) {
  DataSet v(cgp::String);
  v->set_integer(-5);
  EXPECT_EQ(v->text, "-5");
  v->set_bool(true);
  EXPECT_EQ(v->text, "YES");
  v->set_bool(false);
  EXPECT_EQ(v->text, "NO");
  // Floats print with no trailing zeros, and 1e-7 falls below the printed precision and shows as
  // 0.
  const std::pair<double, const char*> floats[] = {{1.5, "1.5"}, {2, "2"}, {0.25, "0.25"}, {0, "0"},
                                                   {-3.125, "-3.125"}, {100, "100"}, {1e-7, "0"}};
  for (const auto& f : floats) {
    v->set_float(f.first);
    EXPECT_EQ(v->text, f.second) << f.first;
  }
  DataSet n(cgp::Null);
  // set_kind_if_null changes the kind only while it is Null; the later String request leaves the
  // Array as it is.
  n->set_kind_if_null(cgp::Array);
  EXPECT_EQ(n->kind, cgp::Array);
  n->set_kind_if_null(cgp::String);
  EXPECT_EQ(n->kind, cgp::Array);
}

// clone copies the container but shares its element records, so a change inside an element shows
// in both, while a new key shows in the copy only.
TEST(DataSet, CloneIsOneLevelDeep) {
  DataSet source = dict({{"a", DataSet("1")}});
  DataSet copy = source->clone();
  EXPECT_NE(copy.get(), source.get());
  copy->entries["a"]->text = "changed";
  EXPECT_EQ(source->entries["a"]->text, "changed");
  copy->entries["b"] = DataSet("2");
  EXPECT_EQ(source->entries.count("b"), 0u);
  EXPECT_EQ(copy->parent.get(), DataSet::null().get());
}

TEST(DataSet, GetWithoutCreateNeverStores) {
  DataSet d = dict({{"a", array({DataSet("x"), dict({{"k", DataSet("v")}})})}});
  // An index is digits only: a sign, a blank or an overflow reads as index 0.
  const std::pair<const char*, const char*> found[] = {{"a.0", "x"},  {"a.1.k", "v"}, {"a.00", "x"},
                                                       {"a.-1", "x"}, {"a.+1", "x"},  {"a. 1", "x"},
                                                       {"a.18446744073709551616", "x"}};
  for (const auto& f : found) EXPECT_EQ(DataSet::get(d, f.first, cgp::String, false)->text, f.second) << f.first;
  // A missing key, an index past the end, a key asked of a string and an empty path all give a
  // Null value.
  const char* missing[] = {"b", "a.2", "a.0.k", "a.1.z", ""};
  for (const char* path : missing) {
    DataSet result = DataSet::get(d, path, cgp::String, false);
    EXPECT_EQ(result->kind, cgp::Null) << path;
  }
  // Lookups without create must leave the structure unchanged.
  EXPECT_EQ(d->entries.size(), 1u);
  EXPECT_EQ(d->entries["a"]->elements.size(), 2u);
}

TEST(DataSet, GetWithCreate) {
  DataSet d(cgp::Dictionary);
  DataSet a = DataSet::get(d, "a", cgp::String, true);
  EXPECT_EQ(a->kind, cgp::String);
  EXPECT_EQ(d->entries["a"].get(), a.get());

  // A missing middle component becomes a Dictionary when the next component is a name.
  DataSet b = DataSet::get(d, "x.b", cgp::String, true);
  ASSERT_EQ(d->entries["x"]->kind, cgp::Dictionary);
  EXPECT_EQ(d->entries["x"]->entries["b"].get(), b.get());

  // A numeric component makes an Array and pads it up to the index, here three String elements for
  // index 2.
  DataSet third = DataSet::get(d, "list.2", cgp::String, true);
  ASSERT_EQ(d->entries["list"]->kind, cgp::Array);
  ASSERT_EQ(d->entries["list"]->elements.size(), 3u);
  for (const auto& e : d->entries["list"]->elements) EXPECT_EQ(e->kind, cgp::String);
  EXPECT_EQ(d->entries["list"]->elements[2].get(), third.get());

  // The caller's kind goes to the last component, also after a dot.
  DataSet prefs = DataSet::get(d, "prefs.list", cgp::Array, true);
  EXPECT_EQ(prefs->kind, cgp::Array);
  DataSet deep = DataSet::get(d, "p.0.q", cgp::Dictionary, true);
  EXPECT_EQ(deep->kind, cgp::Dictionary);
  EXPECT_EQ(d->entries["p"]->kind, cgp::Array);
  EXPECT_EQ(d->entries["p"]->elements[0]->kind, cgp::Dictionary);

  DataSet two = array({DataSet("0"), DataSet("1")});
  // Creating index 5 in a two-element array pads it to six elements.
  DataSet fifth = DataSet::get(two, "5", cgp::String, true);
  EXPECT_EQ(two->elements.size(), 6u);
  EXPECT_EQ(two->elements[5].get(), fifth.get());
}

TEST(DataSet, GetRefusesRunawayGrowth) {
  DataSet a(cgp::Array);
  // Indices of 1048577 and above are refused with a Null result, and the array stays empty.
  const char* paths[] = {"4000000000", "1048577", "18446744073709551615"};
  for (const char* path : paths) {
    DataSet result = DataSet::get(a, path, cgp::String, true);
    EXPECT_EQ(result->kind, cgp::Null) << path;
    EXPECT_TRUE(a->elements.empty()) << path;
  }
  // A sign or an overflow is no index: it reads as 0.
  EXPECT_EQ(DataSet::get(a, "-1", cgp::String, true)->kind, cgp::String);
  // The overflowing index reads as 0, so it finds the element "-1" just created there, and no new
  // element is added.
  EXPECT_EQ(DataSet::get(a, "99999999999999999999999", cgp::String, true).get(), a->elements[0].get());
  EXPECT_EQ(a->elements.size(), 1u);
}

TEST(DataSet, DeepAssign) {
  DataSet s("a");
  // Returns false for an empty handle or a source of another kind at the top level.
  EXPECT_FALSE(s->deep_assign(DataSet()));
  EXPECT_FALSE(s->deep_assign(DataSet(cgp::Array)));
  EXPECT_TRUE(s->deep_assign(DataSet("b")));
  EXPECT_EQ(s->text, "b");

  DataSet inner = dict({{"k", DataSet("v")}});
  DataSet source = dict({{"d", inner}, {"s", DataSet("new")}, {"arr", array({DataSet("1")})}});
  // Dictionaries merge: source keys replace the target's, and keys only the target has are kept.
  DataSet target = dict({{"s", DataSet("old")}, {"keep", DataSet("kept")}, {"arr", DataSet("was a string")}});
  ASSERT_TRUE(target->deep_assign(source));
  EXPECT_EQ(target->entries["s"]->text, "new");
  EXPECT_EQ(target->entries["keep"]->text, "kept");
  // A nested entry of another kind takes the source's value.
  ASSERT_EQ(target->entries["arr"]->kind, cgp::Array);
  EXPECT_EQ(target->entries["arr"]->elements[0]->text, "1");
  // Copies, not shared records.
  EXPECT_NE(target->entries["d"].get(), inner.get());
  inner->entries["k"]->text = "changed";
  EXPECT_EQ(target->entries["d"]->entries["k"]->text, "v");
}

// Assigning a value to itself must leave its content as it was.
TEST(DataSet, DeepAssignOfItselfOrOfAContainer) {
  DataSet a = array({DataSet("x"), DataSet("y")});
  ASSERT_TRUE(a->deep_assign(a));
  ASSERT_EQ(a->elements.size(), 2u);
  EXPECT_EQ(a->elements[1]->text, "y");

  // The source holds the target: assigning must end and give the source's old content.
  DataSet target = dict({{"k", DataSet("v")}});
  DataSet holder = dict({{"inner", target}, {"k", DataSet("w")}});
  // The holder contains the target, so copying must work from the holder's content as it was
  // before the target changed, and must end.
  ASSERT_TRUE(target->deep_assign(holder));
  EXPECT_EQ(target->entries["k"]->text, "w");
  ASSERT_EQ(target->entries["inner"]->kind, cgp::Dictionary);
  EXPECT_EQ(target->entries["inner"]->entries["k"]->text, "v");
  target->entries.clear();  // break the cycle so the test leaks nothing
}

TEST(DataSet, DeepAssignOfAnEntryHoldingNoRecord) {
  // An empty handle stored by hand under a key the target also has.
  DataSet source = dict({{"k", DataSet()}, {"s", DataSet("x")}});
  DataSet target = dict({{"k", DataSet("old")}});
  // An empty handle in the source replaces the target's entry with an empty handle.
  ASSERT_TRUE(target->deep_assign(source));
  EXPECT_FALSE(target->entries["k"]);
  EXPECT_EQ(target->entries["s"]->text, "x");
}

// Two values compare equal only when kinds, keys, texts and array lengths all match down the tree;
// Data with text 1 differs from String 1.
TEST(DataSet, EqualValues) {
  EXPECT_TRUE(cgp::equal_values(dict({{"a", array({DataSet("1")})}}), dict({{"a", array({DataSet("1")})}})));
  EXPECT_FALSE(cgp::equal_values(dict({{"a", DataSet("1")}}), dict({{"a", DataSet("2")}})));
  EXPECT_FALSE(cgp::equal_values(dict({{"a", DataSet("1")}}), dict({{"b", DataSet("1")}})));
  DataSet data(cgp::Data);
  data->text = "1";
  EXPECT_FALSE(cgp::equal_values(data, DataSet("1")));
  EXPECT_FALSE(cgp::equal_values(array({}), array({DataSet("")})));
}

}  // namespace
