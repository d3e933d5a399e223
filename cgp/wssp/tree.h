// The printed form of a page tree: what a skin author reads to see what the loader
// understood, and what the tests compare against.
//
// One node per line in pre-order, two spaces of indentation per level:
//   empty | sequence | substitution | condition | text "ESCAPED" | number N | name ID |
//   array-name ID | loop ID | operation CODE WORD | menu CODE WORD
// where WORD is member, and, or, the function's or the format's word (EXISTS, HTML,
// DATETIME...) or the menu's word (NUMERICMENU...). Texts escape \ " LF CR TAB as
// \\ \" \n \r \t and other bytes below 0x20 or from 0x7F as \xHH.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "cgp/wssp/wssp.h"

namespace cgp {
namespace wssp {

// The word of an operation or menu code ("?" for a code the page language has not).
const char* code_word(int code);

// A text with the escapes above (no surrounding quotes).
std::string escape_text(const std::string& text);

// The whole tree below and including `node`. Walks with its own stack, so any depth
// prints.
std::string dump_tree(const WSSPPage& node);

}  // namespace wssp
}  // namespace cgp
