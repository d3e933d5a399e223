// The lossless mapping between the mail server's data values and JSON, shared by every
// group of tarnwick-admin that shows data as JSON.
//
//   Dictionary -> object, Array -> array, String -> string,
//   Data -> {"#data": "<base64>"},
//   a String that is not valid UTF-8 -> {"#bytes": "<base64>"},
//   a one-entry Dictionary whose key is "#data", "#bytes" or "#dict" -> {"#dict": {...}}.
//
// JSON text is written as Python's json.dumps(v, indent=2, sort_keys=True,
// ensure_ascii=False) writes it. The reverse reads numbers as their source text and
// true/false as YES/NO, and refuses what the data format cannot hold (null, a CR, an
// empty key, a repeated key, bad base64) with an RFC 6901 pointer to the place.
// Pure functions, safe on any thread.
#pragma once

#include <string>

#include "cgp/data/dataset.h"

namespace admin {

// False, with `error` set, when a Dictionary key is not valid UTF-8 (JSON keys are text).
bool data_to_json(const cgp::DataSet& value, std::string& json, std::string& error);
// False, with `error` set ("JSON pointer \"/a/0\": reason"), when `text` is not JSON or
// holds something the data format cannot carry.
bool json_to_data(const std::string& text, cgp::DataSet& value, std::string& error);

bool is_valid_utf8(const std::string& text);

}  // namespace admin
