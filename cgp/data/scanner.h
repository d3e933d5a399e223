// The shared scanner and parser of the mail server's text languages.
//
// One flex scanner (prefix "cgparser_") and one bison parser serve three languages:
// data files (dictionaries, arrays, strings, data blocks), the router table, and web
// skin page templates. The mode entry functions below choose the language of the next
// parse; each unwinds the scanner's start-condition stack and resets the position and
// token state first, so nothing carries over from the previous file.
//
// Everything here is process-wide state: hold parse_lock() from selecting the input
// to releasing the buffer. A scanner failure (read error, out of memory) never ends the
// process: its message goes to standard error and the parse fails.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "cgp/data/dataset.h"
#include "support/threads.h"

namespace cgp {
namespace parser {

// Token codes; the parser's tables are indexed by them.
enum Token {
  WORD = 258,
  DATABLOCK = 259,
  LPAREN = 260,
  RPAREN = 261,
  LBRACE = 262,
  RBRACE = 263,
  SEMICOLON = 264,
  EQUALS = 265,
  LESS = 267,
  GREATER = 268,
  ROUTER_QUOTED = 269,
  ROUTER_PREFIX = 270,
  ROUTER_WORD = 271,
  LINEEND = 272,
  COMMA = 288,
  BADCHAR = 372,
};

// The parse lock: held for the whole of one load in any language.
hlb::MutexInterface& parse_lock();

// Mode entry: unwind the start-condition stack, reset line, column, pending end and
// token text, then enter the language.
void enter_data_mode();
void enter_router_mode();
void enter_page_mode();

// A file opened for the scanner (close-on-exec), closed on every way out of a load. It is
// unbuffered: the scanner reads whole buffers itself, and stdio's own buffer would only
// copy twice.
class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "re")) {
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// Input of the next parse (not owned) and the name shown in messages.
void set_input(std::FILE* file, const std::string& name);
// Releases the scanner's buffers (and any page include files) after a parse.
void release_input();

// The next token of the current input (0 at the end); `failed` is set when the scanner
// failed, and the token is then BADCHAR. For the parser and for tests of the scanner.
int next_token(bool& failed);
// The raw text of the last token ("" after the end of input).
std::string near_text();

// Runs the parser once: 0 success, 1 syntax error (or a scanner failure), 2 stack exhausted.
// Without `build` the input is only checked: data_result() stays Null.
int parse(bool build = true);
// True when the last parse ended through a scanner failure.
bool scanner_failed();

// The value a data-mode parse produced (Null unless parse() returned 0).
DataSet data_result();
// Clears the pool of values made during a parse.
void clear_pool();

// Scanner state shared with the grammar's actions.
extern std::string tokenText;  // processed text of the last WORD / DATABLOCK / router word
extern bool tokenDecoded;      // the token text came from a quoted string and is final
extern int line;
extern int column;
extern int pendingEnd;
extern std::string fileName;

// Writes the parser's diagnostic line (see the loader) whole under the console lock.
void report_error(const char* message, const std::string& near);

// ---- page language ----
// The page grammar builds its nodes through these actions, supplied by the page loader
// for one parse (cgp/wssp). The grammar knows nodes only by the handles they return;
// -1 stands for an absent optional part, which becomes an empty node where one is kept.
class PageActions {
 public:
  virtual ~PageActions() = default;
  // A node without children from token text: text (1), number (2) or name (3).
  virtual int leaf(int kind, const std::string& text) = 0;
  virtual int node(int kind, int code, std::initializer_list<int> children) = 0;
  // name[]: the name node becomes an array name.
  virtual int array_name(int name) = 0;
  // Appends `element` to `sequence` (-1: a new one), merging adjacent text.
  virtual int append(int sequence, int element) = 0;
  // A format that takes over the elements of the sequence `list`.
  virtual int format_list(int code, int list) = 0;
  // A menu; trailing absent parts are dropped.
  virtual int menu(int code, std::initializer_list<int> parts) = 0;
  // A loop, or -1 (after its message) when the three names differ.
  virtual int loop(int name1, int expr, int body, int name2, int empty_part, int name3) = 0;
};
// Installs the actions of the next page parse (null: none; a page parse then fails).
void set_page_actions(PageActions* actions);
// The handle of the page a successful page parse built; -1 otherwise.
int page_result();

}  // namespace parser
}  // namespace cgp
