// The command table of the CLI client, read at run time.
//
// Every row of catalogue.def becomes one CommandRow: the command word, the member
// it backs, its result, its parameters and the pattern of the line it sends,
// compiled once into pieces. The session's members run their row through
// CLI::Call; `tarnwick-admin cli list|call` and the tests walk the same rows.
// The table is built on first use (thread-safe static) and never changes after.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cgp/cli/cli.h"

namespace cgp {

struct CommandParameter {
  enum Type { Text, Number, Flag, DataArg };
  Type type = Text;
  // For Data: 1, 2 or 3 when the value must be a non-empty string, array or
  // dictionary; 0 when it is not checked.
  int dataKind = 0;
  std::string name;
  // Outside every [ ] of the pattern: a text that must not be empty, a data value
  // of its kind.
  bool required = false;
  // Named by the pattern; a flag that is not picks between this row and the one before.
  bool inPattern = false;
};

struct PatternPiece {
  enum Type { Literal, Raw, Quoted, Escaped, Secret, DataValue, Number, Keyword, Open, Close };
  Type type = Literal;
  std::string text;      // a literal or a keyword
  int parameter = -1;    // index into the row's parameters
  std::size_t skip = 0;  // for Open: index of the matching Close
};

struct CommandRow {
  int index = 0;
  std::string id;
  std::string word;
  std::string member;
  CLIResult result = CLIResult::None;
  // The pattern as written in the table, with the argument notation of `cli list`.
  std::string pattern;
  std::vector<CommandParameter> parameters;
  std::vector<PatternPiece> pieces;
  // For a row chosen by a flag the pattern does not name: the index of that flag.
  int selector = -1;
  // Parameter indexes in the order the pattern names them, then the others.
  std::vector<int> patternOrder;
};

// Every row, in table order.
const std::vector<CommandRow>& CommandTable();
// The row with this id; nullptr when there is none.
const CommandRow* FindCommandRow(const std::string& id);
// Rows whose command word is `word`, exact case first, else ignoring case
// (getDomainSettings answers to GetDomainSettings too).
std::vector<const CommandRow*> FindCommandWord(const std::string& word);
// "none", "data", "text" or "flag".
const char* ResultName(CLIResult result);

// Builds the line of `row` with `arguments` (in parameter order) in `line`, and
// where a password stands in it. Throws through `session.Fail` when a required
// argument is missing or a value cannot be written.
void BuildCommandLine(CLI& session, const CommandRow& row, const std::vector<CLIArgument>& arguments,
                      std::string& line, std::size_t& secretStart, std::size_t& secretLength);

}  // namespace cgp
