// Short builders for expected values in the data tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "cgp/data/dataset.h"

namespace testing_data {

// Wraps the text in an hlb::string, so the DataSet holds a string value.
inline cgp::DataSet S(const std::string& text) { return cgp::DataSet(hlb::string(text)); }

// Makes a Data-typed set and puts the bytes straight into its text field, instead of going through
// the string constructor as S does.
inline cgp::DataSet B(const std::string& bytes) {
  cgp::DataSet d(cgp::Data);
  d->text = bytes;
  return d;
}

// Appends the elements in the order listed; an empty list gives an empty Array.
inline cgp::DataSet A(std::initializer_list<cgp::DataSet> elements) {
  cgp::DataSet a(cgp::Array);
  for (const auto& element : elements) a->elements.push_back(element);
  return a;
}

// Assigns each entry by key, so a key listed twice keeps its last value.
inline cgp::DataSet D(std::initializer_list<std::pair<std::string, cgp::DataSet>> entries) {
  cgp::DataSet d(cgp::Dictionary);
  for (const auto& entry : entries) d->entries[entry.first] = entry.second;
  return d;
}

// A DataSet of type Null.
inline cgp::DataSet N() { return cgp::DataSet(cgp::Null); }

}  // namespace testing_data
