/*
 * Compiles the CLI_COMMAND rows of catalogue.def into CommandRows on first use, and turns one row
 * plus its arguments into the line the session sends. compile_table takes each RawRow and splits
 * its parameter list into typed parameters. It then walks the pattern one character at a time into
 * pieces: literal text, argument forms written as <name> or <name:form>, and [ ] groups whose Open
 * piece records where its Close sits. A malformed row throws logic_error. A flag the pattern never
 * names turns its row into a selector variant, which must directly follow its plain sibling.
 * BuildCommandLine first checks the required arguments, then writes the pieces in order, drops
 * each group whose arguments are all absent, and reports where a password lies in the line.
 */
#include "cgp/cli/catalogue.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "cgp/data/escape.h"

namespace cgp {

namespace {

// One CLI_COMMAND entry as the macro stringizes it: `parameters` is the parenthesised list as
// text, such as "(T, name, F, force)", parsed later by compile_parameters.
struct RawRow {
  const char* id;
  const char* member;
  CLIResult result;
  const char* parameters;
  const char* pattern;
};

// Each CLI_COMMAND line of catalogue.def expands to one initializer here; the arity argument is
// dropped, and the method name becomes `member`.
const RawRow kRawRows[] = {
#define CLI_COMMAND(id, method, result, arity, params, pattern) \
  {#id, #method, CLIResult::result, #params, pattern},
#include "cgp/cli/catalogue.def"
#undef CLI_COMMAND
};

// Strips spaces only, not tabs; an empty or all-space text gives "".
std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Each char goes through unsigned char before tolower, because passing a negative char value to
// tolower is undefined.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The table is ours: a malformed row is a programming error, found by the first test.
[[noreturn]] void bad_row(const RawRow& raw, const std::string& why) {
  throw std::logic_error(std::string("command table row ") + raw.id + ": " + why);
}

// Strips the parentheses, splits on commas and reads the items as (type, name) pairs: "(T,
// account, F, force)" gives Text account and Flag force; "()" gives none, and an odd item count or
// an unknown letter throws.
std::vector<CommandParameter> compile_parameters(const RawRow& raw) {
  std::string list = raw.parameters;
  if (list.size() < 2 || list.front() != '(' || list.back() != ')') bad_row(raw, "parameter list");
  list = list.substr(1, list.size() - 2);
  std::vector<std::string> items;
  std::size_t start = 0;
  // A blank list stops the loop at once, so "()" or "( )" yields no items; otherwise the last item
  // is the text after the final comma.
  while (start <= list.size() && !trim(list).empty()) {
    std::size_t comma = list.find(',', start);
    items.push_back(trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (items.size() % 2 != 0) bad_row(raw, "parameter list");
  std::vector<CommandParameter> parameters;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    CommandParameter parameter;
    const std::string& type = items[i];
    if (type == "T") {
      parameter.type = CommandParameter::Text;
    } else if (type == "N") {
      parameter.type = CommandParameter::Number;
    } else if (type == "F") {
      parameter.type = CommandParameter::Flag;
    } else if (type == "D" || type == "D1" || type == "D2" || type == "D3") {
      parameter.type = CommandParameter::DataArg;
      // "D2" gives '2' - '0' = 2; plain "D" gives 0, meaning the kind is not checked.
      parameter.dataKind = type.size() == 2 ? type[1] - '0' : 0;
    } else {
      bad_row(raw, "parameter type " + type);
    }
    parameter.name = items[i + 1];
    parameters.push_back(parameter);
  }
  return parameters;
}

// Returns the first parameter with this exact name; an unknown name throws, so the result is never
// negative.
int parameter_index(const RawRow& raw, const std::vector<CommandParameter>& parameters, const std::string& name) {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].name == name) return static_cast<int>(i);
  }
  bad_row(raw, "no parameter " + name);
}

// Fills row.pieces, row.patternOrder, row.selector, each parameter's inPattern and required flags,
// and the display pattern; any structural error throws through bad_row.
void compile_pattern(const RawRow& raw, CommandRow& row) {
  const std::string pattern = raw.pattern;
  std::vector<std::size_t> open;
  std::string literal;
  auto flush = [&] {
    if (literal.empty()) return;
    PatternPiece piece;
    piece.text = literal;
    row.pieces.push_back(piece);
    literal.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '<') {
      flush();
      // The form letter after ':' chooses how BuildCommandLine writes the value: none raw, q
      // quoted, e escaped then quoted, s quoted and masked in errors, d data, n decimal number.
      std::size_t end = pattern.find('>', i);
      if (end == std::string::npos) bad_row(raw, "unclosed <");
      std::string name = pattern.substr(i + 1, end - i - 1);
      std::string form;
      std::size_t colon = name.find(':');
      if (colon != std::string::npos) {
        form = name.substr(colon + 1);
        name = name.substr(0, colon);
      }
      PatternPiece piece;
      piece.parameter = parameter_index(raw, row.parameters, name);
      const CommandParameter& parameter = row.parameters[piece.parameter];
      if (form.empty()) {
        piece.type = PatternPiece::Raw;
      } else if (form == "q") {
        piece.type = PatternPiece::Quoted;
      } else if (form == "e") {
        piece.type = PatternPiece::Escaped;
      } else if (form == "s") {
        piece.type = PatternPiece::Secret;
      } else if (form == "d") {
        piece.type = PatternPiece::DataValue;
      } else if (form == "n") {
        piece.type = PatternPiece::Number;
      } else {
        bad_row(raw, "form " + form);
      }
      const bool wantsData = piece.type == PatternPiece::DataValue;
      const bool wantsNumber = piece.type == PatternPiece::Number;
      // The d form is only for data parameters and the n form only for numbers, and a flag can
      // never be an argument piece: <count:n> on an N parameter passes, while <count> on it
      // throws.
      if (wantsData != (parameter.type == CommandParameter::DataArg) ||
          wantsNumber != (parameter.type == CommandParameter::Number) || parameter.type == CommandParameter::Flag) {
        bad_row(raw, "form of " + name);
      }
      row.pieces.push_back(piece);
      // Moves to the '>', so the loop's ++i resumes right after the argument.
      i = end;
    } else if (c == '[') {
      flush();
      // Records the index of the Open piece so the matching ']' can patch its skip.
      open.push_back(row.pieces.size());
      PatternPiece piece;
      piece.type = PatternPiece::Open;
      row.pieces.push_back(piece);
    } else if (c == ']') {
      flush();
      if (open.empty()) bad_row(raw, "unbalanced ]");
      const std::size_t first = open.back();
      open.pop_back();
      // skip becomes the index the Close piece is about to take; BuildCommandLine jumps there and
      // its ++i continues after the group.
      row.pieces[first].skip = row.pieces.size();
      PatternPiece piece;
      piece.type = PatternPiece::Close;
      row.pieces.push_back(piece);
      // A group without an argument is a flag's keyword: " force" belongs to `force`.
      bool hasArgument = false;
      for (std::size_t k = first + 1; k < row.pieces.size(); ++k) {
        if (row.pieces[k].parameter >= 0) hasArgument = true;
      }
      // A group without an argument must be exactly Open, one literal and Close (first + 3
      // pieces), as in "[ force]"; its trimmed text matches a flag name in any case, the last
      // match wins, and the literal becomes a Keyword tied to that flag.
      if (!hasArgument) {
        if (row.pieces.size() != first + 3 || row.pieces[first + 1].type != PatternPiece::Literal) {
          bad_row(raw, "flag group");
        }
        PatternPiece& keyword = row.pieces[first + 1];
        const std::string name = lower(trim(keyword.text));
        int index = -1;
        for (std::size_t p = 0; p < row.parameters.size(); ++p) {
          if (row.parameters[p].type == CommandParameter::Flag && lower(row.parameters[p].name) == name) {
            index = static_cast<int>(p);
          }
        }
        if (index < 0) bad_row(raw, "no flag for [" + keyword.text + "]");
        keyword.type = PatternPiece::Keyword;
        keyword.parameter = index;
      }
    } else {
      literal += c;
    }
  }
  flush();
  if (!open.empty()) bad_row(raw, "unclosed [");

  // What the pattern names, where, and whether outside every group.
  int depth = 0;
  // depth counts open groups, so a parameter is required only when at least one of its mentions
  // lies outside every group.
  for (const PatternPiece& piece : row.pieces) {
    if (piece.type == PatternPiece::Open) ++depth;
    if (piece.type == PatternPiece::Close) --depth;
    if (piece.parameter < 0) continue;
    CommandParameter& parameter = row.parameters[piece.parameter];
    // The first mention sets the parameter's place in patternOrder; later mentions add nothing.
    if (!parameter.inPattern) row.patternOrder.push_back(piece.parameter);
    parameter.inPattern = true;
    if (depth == 0) parameter.required = true;
  }
  // A parameter the pattern never names must be a flag, and a row may have only one: it becomes
  // the selector and goes last in patternOrder.
  for (std::size_t p = 0; p < row.parameters.size(); ++p) {
    if (row.parameters[p].inPattern) continue;
    if (row.parameters[p].type != CommandParameter::Flag || row.selector >= 0) bad_row(raw, "unused parameter");
    row.selector = static_cast<int>(p);
    row.patternOrder.push_back(static_cast<int>(p));
  }
  // What `cli list` shows: passwords and escaped texts are written like any :q text.
  row.pattern = pattern;
  for (const char* form : {":e>", ":s>"}) {
    // ":e>" and ":s>" are each replaced by ":q>" of the same length, so "<password:s>" is listed
    // as "<password:q>".
    std::size_t at;
    while ((at = row.pattern.find(form)) != std::string::npos) row.pattern.replace(at, 3, ":q>");
  }
}

// Compiles every raw row in table order; index equals the row's position, which CLI::Call uses to
// find a selector row's sibling at index - 1.
std::vector<CommandRow> compile_table() {
  std::vector<CommandRow> rows;
  for (const RawRow& raw : kRawRows) {
    CommandRow row;
    row.index = static_cast<int>(rows.size());
    row.id = raw.id;
    row.member = raw.member;
    row.result = raw.result;
    const std::string pattern = raw.pattern;
    // The command word is the pattern up to its first space, '[' or quote, and must equal the
    // member name.
    row.word = pattern.substr(0, pattern.find_first_of(" [\""));
    if (row.word != row.member) bad_row(raw, "member and word differ");
    row.parameters = compile_parameters(raw);
    compile_pattern(raw, row);
    // A selector row must come right after a row with the same word and one parameter fewer, with
    // the same names in the same order, and its flag must be its last parameter.
    if (row.selector >= 0) {
      // The row before must take exactly this row's parameters without the flag.
      if (rows.empty() || rows.back().word != row.word || row.selector + 1 != static_cast<int>(row.parameters.size()) ||
          rows.back().parameters.size() != row.parameters.size() - 1) {
        bad_row(raw, "selector without sibling");
      }
      // Compares names position by position over every parameter except the trailing flag.
      for (std::size_t p = 0; p + 1 < row.parameters.size(); ++p) {
        if (rows.back().parameters[p].name != row.parameters[p].name) bad_row(raw, "selector sibling differs");
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Decides whether an optional group is written: a text must be set and non-empty, a number above 0
// (so 0 and negatives count as absent), a flag true, and a data argument only a non-empty
// dictionary.
bool present(const CommandParameter& parameter, const CLIArgument& argument) {
  switch (parameter.type) {
    case CommandParameter::Text:
      return argument.text != nullptr && !argument.text->empty();
    case CommandParameter::Number:
      return argument.number > 0;
    case CommandParameter::Flag:
      return argument.flag;
    case CommandParameter::DataArg:
      return argument.data != nullptr && argument.data->get() != nullptr && (*argument.data)->kind == Dictionary &&
             !(*argument.data)->entries.empty();
  }
  return false;
}

// A missing text reads as an empty string; the static keeps the returned reference valid after the
// call.
const string& text_of(const CLIArgument& argument) {
  static const string empty;
  return argument.text != nullptr ? *argument.text : empty;
}

// A missing data argument reads as an empty DataSet, held in a static for the same reason.
const DataSet& data_of(const CLIArgument& argument) {
  static const DataSet none;
  return argument.data != nullptr ? *argument.data : none;
}

}  // namespace

// The function-local static is built once on first call; C++11 makes that initialisation
// thread-safe.
const std::vector<CommandRow>& CommandTable() {
  static const std::vector<CommandRow> table = compile_table();
  return table;
}

const CommandRow* FindCommandRow(const std::string& id) {
  for (const CommandRow& row : CommandTable()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Exact matches win; the case-folded list, which also holds any exact ones, is returned only when
// there is no exact match.
std::vector<const CommandRow*> FindCommandWord(const std::string& word) {
  std::vector<const CommandRow*> exact;
  std::vector<const CommandRow*> folded;
  for (const CommandRow& row : CommandTable()) {
    if (row.word == word) exact.push_back(&row);
    if (lower(row.word) == lower(word)) folded.push_back(&row);
  }
  return exact.empty() ? folded : exact;
}

const char* ResultName(CLIResult result) {
  switch (result) {
    case CLIResult::None:
      return "none";
    case CLIResult::Data:
      return "data";
    case CLIResult::Text:
      return "text";
    case CLIResult::Flag:
      return "flag";
  }
  return "none";
}

void BuildCommandLine(CLI& session, const CommandRow& row, const std::vector<CLIArgument>& arguments,
                      std::string& line, std::size_t& secretStart, std::size_t& secretLength) {
  // Fail always throws, so nothing below runs with an argument count that differs from the row's
  // parameters.
  if (arguments.size() != row.parameters.size()) session.Fail("invalid or missing argument", kArgumentRefused);
  // Required texts in pattern order, then the checked data values; nothing is sent
  // when one is missing.
  for (int index : row.patternOrder) {
    const CommandParameter& parameter = row.parameters[index];
    if (parameter.required && parameter.type == CommandParameter::Text) session.RequireString(text_of(arguments[index]));
  }
  // Data arguments of kind 0 are never checked here, even when required.
  for (int index : row.patternOrder) {
    const CommandParameter& parameter = row.parameters[index];
    if (parameter.required && parameter.type == CommandParameter::DataArg && parameter.dataKind != 0) {
      session.RequireData(data_of(arguments[index]), parameter.dataKind);
    }
  }
  line.clear();
  // Resets the password range so a row without a Secret piece reports none.
  secretStart = secretLength = 0;
  for (std::size_t i = 0; i < row.pieces.size(); ++i) {
    const PatternPiece& piece = row.pieces[i];
    // Literal, Open and Close pieces have no parameter; a Keyword has one but writes only its own
    // text.
    const CLIArgument* argument = piece.parameter >= 0 ? &arguments[piece.parameter] : nullptr;
    switch (piece.type) {
      case PatternPiece::Literal:
        line += piece.text;
        break;
      case PatternPiece::Raw:
        line += text_of(*argument);
        break;
      case PatternPiece::Quoted:
        line += session.ToCLI(text_of(*argument));
        break;
      case PatternPiece::Escaped:
        line += session.ToCLI(EscapeText(text_of(*argument)));
        break;
      case PatternPiece::Secret:
        // The range covers the quoted value as written, quotes included, so Fail can replace
        // exactly that span with ***.
        secretStart = line.size();
        line += session.ToCLI(text_of(*argument));
        secretLength = line.size() - secretStart;
        break;
      case PatternPiece::DataValue:
        line += session.ToCLI(data_of(*argument));
        break;
      case PatternPiece::Number:
        line += std::to_string(argument->number);
        break;
      case PatternPiece::Keyword:
        line += piece.text;
        break;
      // Scans every piece up to the matching Close, inner groups included; when none of them has a
      // present argument, i jumps to the Close and the whole group is dropped. For example, "[
      // force]" with force false writes nothing.
      case PatternPiece::Open: {
        bool any = false;
        for (std::size_t k = i + 1; k < piece.skip; ++k) {
          const PatternPiece& inner = row.pieces[k];
          if (inner.parameter >= 0 && present(row.parameters[inner.parameter], arguments[inner.parameter])) any = true;
        }
        if (!any) i = piece.skip;
        break;
      }
      // Close writes nothing; it only marks the end that an Open skips to.
      case PatternPiece::Close:
        break;
    }
  }
}

}  // namespace cgp
