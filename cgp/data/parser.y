/* The shared parser. The scanner opens every parse with a token naming the language
   (START_DATA, START_ROUTER, START_PAGE), so one set of tables serves all three; this
   file holds the data language. */
%define api.prefix {cgparser_}
%define api.token.prefix {TK_}
%define api.value.type {int}

%code top {
#include <cstdio>
#include <new>
#include <string>
}

%code requires {
/* Grammar values are ints, so the stack may grow by plain copying. */
#define YYSTYPE_IS_TRIVIAL 1
#define YYLTYPE_IS_TRIVIAL 1
/* Starts at 200 entries and doubles, up to 10000: deeper nesting is refused. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
}

%code {
#include "cgp/data/base64.h"
#include "cgp/data/escape.h"
#include "cgp/data/scanner.h"

namespace cgp {
namespace parser {

// Every value a parse makes, by grammar value. A record is owned here until it is
// placed into its container (or becomes the result), which happens exactly once;
// whatever a failed parse leaves unplaced is deleted with the pool.
struct PoolEntry {
  data_set* record;
  bool placed;
};
static std::vector<PoolEntry> pool;
// Dictionary entries being collected, innermost dictionary last; a dictionary takes
// its own from the end when it closes, so its map is sized once.
static std::vector<std::pair<std::string, int>> entryStack;
static int resultIndex = -1;
// Off for a check that only needs to know whether the file parses.
static bool buildValues = true;
static int startToken = 0;
static bool failedInScanner = false;
extern int startOfMode;

static int make(int kind) {
  pool.push_back(PoolEntry{new data_set(kind, DataSet::null()), false});
  return static_cast<int>(pool.size() - 1);
}

static data_set& at(int index) { return *pool[static_cast<std::size_t>(index)].record; }

// The value at `index`, now owned by the caller's container.
static DataSet place(int index) {
  PoolEntry& entry = pool[static_cast<std::size_t>(index)];
  entry.placed = true;
  return DataSet(entry.record);
}

static int make_string() {
  const int index = make(cgp::String);
  // Only a quoted string is final; atoms and #T items get the mail server's unescaping,
  // which cannot change text without a backslash.
  if (tokenDecoded || tokenText.find('\\') == std::string::npos) {
    at(index).text.swap(tokenText);
  } else {
    at(index).text = cgp::UnescapeText(tokenText);
  }
  return index;
}

static int make_dictionary(std::size_t first) {
  const int index = make(cgp::Dictionary);
  DataSetEntries& entries = at(index).entries;
  entries.reserve(entryStack.size() - first);
  for (std::size_t i = first; i < entryStack.size(); ++i) {
    // A repeated key: the later value replaces the earlier one.
    entries.insert_or_assign(hlb::string(std::move(entryStack[i].first)), place(entryStack[i].second));
  }
  entryStack.resize(first);
  return index;
}

}  // namespace parser
}  // namespace cgp

using namespace cgp::parser;

static int cgparser_lex() {
  if (startToken != 0) {
    const int token = startToken;
    startToken = 0;
    return token;
  }
  return next_token(failedInScanner);
}

static void cgparser_error(const char* message) {
  if (failedInScanner) return;  // the scanner has said why on standard error
  report_error(message, near_text());
}
}

/* ==== Router table (router mode): helpers of the grammar's actions ==== */
%code {
#include "cgp/data/router_grammar.h"

namespace cgp {
namespace parser {
// The sides of the line being read; grammar values of router_word and router_right
// index it. Emptied at each line end.
static std::vector<RouterSide> routerSides;
static RouterLineSink* routerSink = nullptr;

static int router_side() {
  routerSides.push_back(RouterSide{tokenText, false});
  return static_cast<int>(routerSides.size() - 1);
}

// The entry read so far; it reaches the sink only with its line end, since a default
// reduction may complete an entry before the parser sees the token that spoils the line.
static int routerLeft = -1;
static int routerRight = -1;

static void router_entry_read(int left, int right) {
  routerLeft = left;
  routerRight = right;
}

static void router_line_done() {
  if (routerSink != nullptr && routerLeft >= 0) {
    routerSink->line(routerSides[static_cast<std::size_t>(routerLeft)],
                     routerRight < 0 ? nullptr : &routerSides[static_cast<std::size_t>(routerRight)]);
  }
  routerLeft = -1;
  routerRight = -1;
  routerSides.clear();
}
}  // namespace parser
}  // namespace cgp
}
/* ==== end of the router table's helpers ==== */

%token WORD 258 DATABLOCK 259 LPAREN 260 RPAREN 261 LBRACE 262 RBRACE 263 SEMICOLON 264 EQUALS 265
%token LESS 267 GREATER 268 ROUTER_QUOTED 269 ROUTER_PREFIX 270 ROUTER_WORD 271 LINEEND 272
%token P_DIRECTIVE_END 275 P_SUBST_OPEN 276 P_SUBST_END 277 P_IDENTIFIER 278 P_NUMBER 279 P_TEXT 280
%token P_QUOTED 281 P_LBRACKET 282 P_RBRACKET 283 P_COLON 284 P_BAR 285 P_AMPERSAND 286 P_DOT 287
%token COMMA 288
%token P_SESSION 289 P_SETTINGS 290 P_ACCOUNTSETTINGS 291 P_EXISTS 292 P_DOESNOTEXIST 293 P_NOT 294
%token P_EQUALS 295 P_EQUALSNOCASE 296 P_ISINDEX 297 P_ISFIRST 298 P_ISEVEN 299 P_CHECKED 300
%token P_HASPARENTMAILBOX 301 P_ISSTRING 302 P_ISARRAY 303 P_ISDICTIONARY 304 P_ISDATE 305 P_ISDATA 306
%token P_NULL 307 P_EMPTYSTRING 308 P_EMPTYARRAY 309 P_EMPTYDICTIONARY 310 P_STRING 311 P_DICTIONARY 312
%token P_ARRAY 313 P_TRANSLATE 314 P_CONTAINS 315 P_RANDOMELEMENT 316 P_MONTHNAMES 317 P_WEEKDAYS 318
%token P_KNOWNCHARSETS 319 P_KNOWNTIMEZONES 320
%token P_MEMBER 321 P_AND 322 P_OR 323 P_IN 324 P_USING 325
%token P_DEFAULT 326 P_DISPLAY 327 P_PERIOD 328 P_NOINBOX 329
%token P_HTML 330 P_HTMLUTF8 331 P_URL 332 P_MAILBOXRAWNAME 333 P_MAILBOXNAME 334 P_MAILBOXLASTNAME 335
%token P_URLMAILBOXPARENT 336 P_JAVASCRIPT 337 P_SIZE 338 P_ROUNDSIZE 339 P_TIME 340 P_DATETIMESHORT 341
%token P_DATETIME 342 P_DATETIME_ARG 343 P_LOCALDATETIMESHORT 344 P_LOCALDATETIME 345
%token P_LOCALDATETIME_ARG 346 P_LOCALDATE 347 P_DATEWEEK 348 P_DATE 349 P_HTMLTRUNCATED 350
%token P_HTMLSUBST 351 P_HTMLSUBSTMAILBOX 352 P_HTMLSUBSTROUNDSIZE 353 P_INDEX1 354 P_INDEX 355
%token P_IF 356 P_ELSE 357 P_ENDIF 358 P_FORALL 359 P_EMPTYFOR 360 P_ENDFOR 361 P_NUMERICMENU 362
%token P_TIMEMENU 363 P_SIZEMENU 364 P_ENUMMENU 365 P_BOOLMENU 366 P_MAILBOXMENU 367 P_DAYTIMEMENU 368
%token P_CALENDARTIMEMENU 369 P_LOCALCALENDARTIMEMENU 370 P_STRINGMENU 371
%token BADCHAR 372
%token START_DATA 373 START_ROUTER 374 START_PAGE 375

%start file

/* ---- page language: declarations ---- */
%code {
namespace cgp {
namespace parser {
// The node builders of the running page parse, and the handle of its page.
static PageActions* pageActions = nullptr;
static int pageResult = -1;
}  // namespace parser
}  // namespace cgp
/* Page actions never run without builders: page_start refuses first. */
#define PAGE (*cgp::parser::pageActions)
}
/* ---- end of page language: declarations ---- */

%%

file
  : START_DATA list                 { resultIndex = $2; }
  | START_PAGE page_start page_file  /* web skin page: see its section below */
  | START_ROUTER router_lines       /* router table: see its section below */
  ;

list
  : item                            { $$ = 0; if (buildValues) { $$ = make(cgp::Array); at($$).elements.push_back(place($1)); } }
  | list COMMA item                 { if (buildValues) at($1).elements.push_back(place($3)); $$ = $1; }
  ;

item
  : value SEMICOLON                 { $$ = $1; }
  | value                           { $$ = $1; }
  ;

value
  : string
  | dictionary
  | array
  | data
  ;

/* The token text is read at the reduction, which needs no look-ahead here: the
   state after WORD or DATABLOCK only reduces. */
string
  : WORD                            { $$ = buildValues ? make_string() : 0; }
  ;

key
  : WORD                            {
                                      $$ = 0;
                                      if (buildValues) {
                                        entryStack.emplace_back(std::string(), -1);
                                        if (tokenDecoded || tokenText.find('\\') == std::string::npos) {
                                          entryStack.back().first.swap(tokenText);
                                        } else {
                                          entryStack.back().first = cgp::UnescapeText(tokenText);
                                        }
                                        $$ = static_cast<int>(entryStack.size() - 1);
                                      }
                                    }
  ;

data
  : DATABLOCK                       {
                                      $$ = 0;
                                      if (buildValues) {
                                        $$ = make(cgp::Data);
                                        at($$).text = cgp::base64_decode_lenient(tokenText);
                                      }
                                    }
  ;

array
  : LPAREN RPAREN                   { $$ = buildValues ? make(cgp::Array) : 0; }
  | LPAREN list RPAREN              { $$ = $2; }
  ;

dictionary
  : LBRACE RBRACE                   { $$ = buildValues ? make(cgp::Dictionary) : 0; }
  | LBRACE entries RBRACE           { $$ = buildValues ? make_dictionary(static_cast<std::size_t>($2)) : 0; }
  ;

/* The value of `entries` is the position of its first entry on the entry stack. */
entries
  : key EQUALS item                 { if (buildValues) entryStack[static_cast<std::size_t>($1)].second = $3; $$ = $1; }
  | entries key EQUALS item         { if (buildValues) entryStack[static_cast<std::size_t>($2)].second = $4; $$ = $1; }
  ;


/* ==== Router table (router mode) ====
   A line: an optional prefix such as "Relay:" (ignored), a left side, "=", an optional
   right side, a line end. Blank and comment-only lines are bare line ends. Each line
   is handed to the sink when its line end has been read, so a syntax error keeps the
   lines before it and drops its own. The token text is read at the reductions of router_word and router_right,
   whose states only reduce (no look-ahead is read first). */
router_lines
  : %empty
  | router_lines router_line
  ;

router_line
  : LINEEND
  | router_entry LINEEND            { router_line_done(); }
  ;

router_entry
  : router_prefix router_left EQUALS router_right  { router_entry_read($2, $4); }
  | router_prefix router_left EQUALS               { router_entry_read($2, -1); }
  ;

router_prefix
  : %empty
  | ROUTER_PREFIX
  ;

router_left
  : LESS router_word GREATER        { $$ = $2; routerSides[static_cast<std::size_t>($2)].bracketed = true; }
  | router_word                     { $$ = $1; }
  ;

router_word
  : ROUTER_WORD                     { $$ = router_side(); }
  ;

router_right
  : ROUTER_WORD                     { $$ = router_side(); }
  | ROUTER_QUOTED                   { $$ = router_side(); }
  ;
/* ==== end of the router table ==== */

/* ---- page language (web skin templates) ----
   Values are node handles from the page actions (-1: an optional part left out) or,
   for the word lists, the operation code of the word. '.' binds tighter than '&',
   '&' tighter than '|'; all three group to the left. */

/* A page parse without node builders has nowhere to put its nodes. */
page_start
  : %empty                          { if (pageActions == nullptr) YYABORT; $$ = 0; }
  ;

/* Empty when the page's only content is an INCLUDE of an empty file. */
page_file
  : %empty                          { pageResult = PAGE.node(10, 0, {}); }
  | page                            { pageResult = $1; }
  ;

page
  : page_element                    { $$ = PAGE.append(-1, $1); }
  | page page_element               { $$ = PAGE.append($1, $2); }
  ;

page_part
  : %empty                          { $$ = -1; }
  | page
  ;

page_element
  : P_TEXT                          { $$ = PAGE.leaf(1, tokenText); }
  | page_condition
  | page_loop
  | page_menu
  | page_substitution
  ;

page_substitution
  : P_SUBST_OPEN page_expr P_SUBST_END   { $$ = PAGE.node(4, 0, {-1, $2}); }
  | page_format page_expr P_SUBST_END         { $$ = PAGE.node(4, 0, {$1, $2}); }
  ;

page_format
  : page_format_word                                 { $$ = PAGE.node(5, $1, {}); }
  | P_DATETIME_ARG page_expr RPAREN P_COLON          { $$ = PAGE.node(5, 342, {$2}); }
  | P_LOCALDATETIME_ARG page_expr RPAREN P_COLON     { $$ = PAGE.node(5, 345, {$2}); }
  | P_HTMLTRUNCATED page_expr RPAREN P_COLON         { $$ = PAGE.node(5, 350, {$2}); }
  | P_HTMLTRUNCATED page_num RPAREN P_COLON          { $$ = PAGE.node(5, 350, {$2}); }
  | page_format_list_word page_expr_list RPAREN P_COLON   { $$ = PAGE.format_list($1, $2); }
  ;

page_format_word
  : P_HTML { $$ = 330; } | P_HTMLUTF8 { $$ = 331; } | P_URL { $$ = 332; }
  | P_MAILBOXRAWNAME { $$ = 333; } | P_MAILBOXNAME { $$ = 334; } | P_MAILBOXLASTNAME { $$ = 335; }
  | P_URLMAILBOXPARENT { $$ = 336; } | P_JAVASCRIPT { $$ = 337; } | P_SIZE { $$ = 338; }
  | P_ROUNDSIZE { $$ = 339; } | P_TIME { $$ = 340; } | P_DATETIMESHORT { $$ = 341; }
  | P_DATETIME { $$ = 342; } | P_LOCALDATETIMESHORT { $$ = 344; } | P_LOCALDATETIME { $$ = 345; }
  | P_LOCALDATE { $$ = 347; } | P_DATEWEEK { $$ = 348; } | P_DATE { $$ = 349; }
  | P_INDEX1 { $$ = 354; } | P_INDEX { $$ = 355; }
  ;

page_format_list_word
  : P_HTMLSUBST { $$ = 351; } | P_HTMLSUBSTMAILBOX { $$ = 352; } | P_HTMLSUBSTROUNDSIZE { $$ = 353; }
  ;

page_expr_list
  : page_expr                       { $$ = PAGE.append(-1, $1); }
  | page_expr_list COMMA page_expr  { $$ = PAGE.append($1, $3); }
  ;

page_numbers
  : page_num                        { $$ = PAGE.append(-1, $1); }
  | page_numbers COMMA page_num     { $$ = PAGE.append($1, $3); }
  ;

page_condition
  : P_IF page_expr P_DIRECTIVE_END page_part P_ENDIF P_DIRECTIVE_END
                                    { $$ = PAGE.node(8, 0, {$2, $4, -1}); }
  | P_IF page_expr P_DIRECTIVE_END page_part P_ELSE P_DIRECTIVE_END page_part P_ENDIF P_DIRECTIVE_END
                                    { $$ = PAGE.node(8, 0, {$2, $4, $7}); }
  ;

page_loop
  : P_FORALL page_name P_IN page_expr P_DIRECTIVE_END page_part P_ENDFOR page_name P_DIRECTIVE_END
                                    { $$ = PAGE.loop($2, $4, $6, -1, -1, $8); if ($$ < 0) YYABORT; }
  | P_FORALL page_name P_IN page_expr P_DIRECTIVE_END page_part P_EMPTYFOR page_name P_DIRECTIVE_END page_part
    P_ENDFOR page_name P_DIRECTIVE_END   { $$ = PAGE.loop($2, $4, $6, $8, $10, $12); if ($$ < 0) YYABORT; }
  ;

page_menu
  : page_number_menu_word page_expr page_menu_default P_IN LPAREN page_numbers RPAREN page_menu_display P_DIRECTIVE_END
                                    { $$ = PAGE.menu($1, {$2, $6, $3, $8}); }
  | page_value_menu_word page_expr page_menu_default P_IN page_expr page_menu_display P_DIRECTIVE_END
                                    { $$ = PAGE.menu($1, {$2, $5, $3, $6}); }
  | P_BOOLMENU page_expr page_menu_default page_menu_display P_DIRECTIVE_END
                                    { $$ = PAGE.menu(366, {$2, -1, $3, $4}); }
  | P_MAILBOXMENU page_expr page_menu_default P_IN page_expr page_menu_noinbox P_DIRECTIVE_END
                                    { $$ = PAGE.menu(367, {$2, $5, $3, $6}); }
  | P_DAYTIMEMENU page_expr page_menu_default page_menu_period P_DIRECTIVE_END
                                    { $$ = PAGE.menu(368, {$2, $4, $3}); }
  | page_calendar_menu_word page_expr page_menu_period P_DIRECTIVE_END
                                    { $$ = PAGE.menu($1, {$2, $3}); }
  ;

page_number_menu_word
  : P_NUMERICMENU { $$ = 362; } | P_TIMEMENU { $$ = 363; } | P_SIZEMENU { $$ = 364; }
  ;

page_value_menu_word
  : P_ENUMMENU { $$ = 365; } | P_STRINGMENU { $$ = 371; }
  ;

page_calendar_menu_word
  : P_CALENDARTIMEMENU { $$ = 369; } | P_LOCALCALENDARTIMEMENU { $$ = 370; }
  ;

page_menu_default
  : %empty                          { $$ = -1; }
  | P_DEFAULT page_expr             { $$ = $2; }
  ;

page_menu_display
  : %empty                          { $$ = -1; }
  | P_DISPLAY page_expr             { $$ = $2; }
  ;

page_menu_period
  : %empty                          { $$ = -1; }
  | P_PERIOD page_num               { $$ = $2; }
  ;

page_menu_noinbox
  : %empty                          { $$ = -1; }
  | P_NOINBOX                       { $$ = PAGE.leaf(1, "NOINBOX"); }
  ;

page_expr
  : page_and_expr
  | page_expr P_BAR page_and_expr             { $$ = PAGE.node(5, 323, {$1, $3}); }
  ;

page_and_expr
  : page_member_expr
  | page_and_expr P_AMPERSAND page_member_expr  { $$ = PAGE.node(5, 322, {$1, $3}); }
  ;

page_member_expr
  : page_primary
  | page_member_expr P_DOT page_value         { $$ = PAGE.node(5, 321, {$1, $3}); }
  ;

page_primary
  : page_value
  | page_function
  | page_name P_LBRACKET P_RBRACKET      { $$ = PAGE.array_name($1); }
  | LPAREN page_expr RPAREN         { $$ = $2; }
  ;

page_value
  : page_name
  | P_QUOTED                        { $$ = PAGE.leaf(1, tokenText); }
  ;

/* The token text is read at the reduction, which needs no look-ahead: the states
   after P_IDENTIFIER, P_NUMBER, P_QUOTED and P_TEXT only reduce. */
page_name
  : P_IDENTIFIER                    { $$ = PAGE.leaf(3, tokenText); }
  ;

page_num
  : P_NUMBER                        { $$ = PAGE.leaf(2, tokenText); }
  ;

page_function
  : page_member_word page_expr RPAREN         {
                                      const char* word = $1 == 289 ? "session" : $1 == 290 ? "settings" : "accountsettings";
                                      const int left = PAGE.leaf(3, word);
                                      $$ = PAGE.node(5, 321, {left, $2});
                                    }
  | page_unary_word page_expr RPAREN          { $$ = PAGE.node(5, $1, {$2}); }
  | page_name_word page_name RPAREN           { $$ = PAGE.node(5, $1, {$2}); }
  | page_pair_word page_expr P_AND page_expr RPAREN  { $$ = PAGE.node(5, $1, {$2, $4}); }
  | P_CONTAINS page_expr P_IN page_expr RPAREN  { $$ = PAGE.node(5, 315, {$2, $4}); }
  | P_ISINDEX page_expr P_IN page_name RPAREN   { $$ = PAGE.node(5, 297, {$2, $4}); }
  | P_TRANSLATE page_reference P_USING page_expr RPAREN  { $$ = PAGE.node(5, 314, {$2, $4}); }
  | page_nullary_word RPAREN             { $$ = PAGE.node(5, $1, {}); }
  | P_WEEKDAYS RPAREN               { $$ = PAGE.node(5, 318, {}); }
  | P_WEEKDAYS page_expr RPAREN          { $$ = PAGE.node(5, 318, {$2}); }
  ;

/* What TRANSLATE( names: a name, a function, name[] or a member access. */
page_reference
  : page_name
  | page_function
  | page_name P_LBRACKET P_RBRACKET      { $$ = PAGE.array_name($1); }
  | page_member_expr P_DOT page_value         { $$ = PAGE.node(5, 321, {$1, $3}); }
  ;

page_member_word
  : P_SESSION { $$ = 289; } | P_SETTINGS { $$ = 290; } | P_ACCOUNTSETTINGS { $$ = 291; }
  ;

page_unary_word
  : P_EXISTS { $$ = 292; } | P_DOESNOTEXIST { $$ = 293; } | P_NOT { $$ = 294; } | P_CHECKED { $$ = 300; }
  | P_HASPARENTMAILBOX { $$ = 301; } | P_ISSTRING { $$ = 302; } | P_ISARRAY { $$ = 303; }
  | P_ISDICTIONARY { $$ = 304; } | P_ISDATE { $$ = 305; } | P_ISDATA { $$ = 306; } | P_STRING { $$ = 311; }
  | P_DICTIONARY { $$ = 312; } | P_ARRAY { $$ = 313; } | P_RANDOMELEMENT { $$ = 316; }
  ;

page_name_word
  : P_ISFIRST { $$ = 298; } | P_ISEVEN { $$ = 299; }
  ;

page_pair_word
  : P_EQUALS { $$ = 295; } | P_EQUALSNOCASE { $$ = 296; }
  ;

page_nullary_word
  : P_NULL { $$ = 307; } | P_EMPTYSTRING { $$ = 308; } | P_EMPTYARRAY { $$ = 309; }
  | P_EMPTYDICTIONARY { $$ = 310; } | P_MONTHNAMES { $$ = 317; } | P_KNOWNCHARSETS { $$ = 319; }
  | P_KNOWNTIMEZONES                { $$ = 320; }
  ;

/* ---- end of page language ---- */

%%

namespace cgp {
namespace parser {

static_assert(int(TK_WORD) == int(WORD) && int(TK_COMMA) == int(COMMA) && int(TK_BADCHAR) == int(BADCHAR) &&
                  int(TK_LINEEND) == int(LINEEND),
              "token codes of scanner.h and the grammar agree");

int parse(bool build) {
  buildValues = build;
  resultIndex = -1;
  failedInScanner = false;
  startToken = startOfMode;
  entryStack.clear();
  const int result = yyparse();
  entryStack.clear();
  return failedInScanner ? 1 : result;
}

bool scanner_failed() { return failedInScanner; }

/* ---- page language ---- */
void set_page_actions(PageActions* actions) {
  pageActions = actions;
  if (actions != nullptr) pageResult = -1;
}

int page_result() { return pageResult; }
/* ---- end of page language ---- */

DataSet data_result() {
  if (resultIndex < 0 || static_cast<std::size_t>(resultIndex) >= pool.size()) return DataSet(cgp::Null);
  DataSet result = place(resultIndex);
  if (result->elements.size() == 1) return result->elements[0];
  return result;
}

void clear_pool() {
  for (const PoolEntry& entry : pool) {
    if (!entry.placed) delete entry.record;
  }
  // Keep the room for the next load unless this one was huge.
  if (pool.capacity() > (1u << 20)) {
    std::vector<PoolEntry>().swap(pool);
  } else {
    pool.clear();
  }
  entryStack.clear();
  if (entryStack.capacity() > (1u << 16)) std::vector<std::pair<std::string, int>>().swap(entryStack);
}

}  // namespace parser
}  // namespace cgp

/* ==== Router table (router mode): the sink ==== */
namespace cgp {
namespace parser {
void set_router_sink(RouterLineSink* sink) {
  routerSink = sink;
  routerSides.clear();
  routerLeft = -1;
  routerRight = -1;
}
}  // namespace parser
}  // namespace cgp
