// Backslash escaping of free text, shared by the data-file writer and the CLI client.
//
// EscapeText makes text safe between double quotes: a backslash is doubled, a line
// feed becomes "\e", a tab "\t", a double quote "\"", and carriage returns are
// dropped. UnescapeText undoes that in four passes ("\e", "\"", "\t", "\\", in that
// order), each from left to right; a run such as "\\e" is therefore read as a
// backslash and a line feed, which is how the mail server itself reads it.
// Pure functions, safe on any thread.
#pragma once

#include "support/string.h"

namespace cgp {

hlb::string EscapeText(const hlb::string& text);
hlb::string UnescapeText(const hlb::string& text);

}  // namespace cgp
