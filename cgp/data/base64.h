// Base64 (RFC 4648 standard alphabet) for the Data blocks of the text format and for
// the tools that show Data. Pure functions, safe on any thread.
#pragma once

#include <string>

namespace cgp {

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(const std::string& bytes);
// The reading a data block gets: groups of four, characters outside the alphabet
// skipped, "=" and positions missing at the end both count as padding (so "QQ" is "A").
std::string base64_decode_lenient(const std::string& text);
// Canonical text only: length a multiple of four, padding only at the end, no other
// characters, and unused bits zero. False (with `bytes` unspecified) otherwise.
bool base64_decode_strict(const std::string& text, std::string& bytes);

}  // namespace cgp
