// Feeds arbitrary bytes as request lines to the gateway's filter and checks that every
// line read got exactly one answer line, in order, beginning with what identifies it.
//
// Skipped inputs: a "crash" command would end the process; a "/" could name any file of
// the system, device files included (plain names are looked up in the working directory,
// which is harmless); and a line whose identifier is "*" is answered with a line that
// cannot be told from an informational one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cgp/filter/dummy_filter.h"
#include "support/string.h"

namespace {

bool wanted(const std::string& input) {
  if (input.find('/') != std::string::npos) return false;
  std::string lower = input;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("crash") == std::string::npos;
}

// The identifier of each line the engine will read, split as the engine splits it.
std::vector<hlb::string> identifiers(const std::string& input) {
  std::vector<hlb::string> out;
  std::istringstream in(input);
  hlb::string line;
  while (in.good()) {
    hlb::getline(in, line);
    if (line.empty() && in.eof()) break;
    const std::vector<hlb::string> tokens = line.split(" \r\n", 3);
    out.push_back(tokens.empty() ? hlb::string() : tokens[0]);
  }
  return out;
}

bool is_number_ok(const std::string& answer) {
  const std::size_t space = answer.find(' ');
  if (space == 0 || space == std::string::npos || answer.substr(space) != " OK") return false;
  return answer.find_first_not_of("0123456789") == space;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!wanted(input)) return 0;
  const std::vector<hlb::string> ids = identifiers(input);
  for (const hlb::string& id : ids) {
    if (id == "*") return 0;
  }

  std::stringbuf output;
  std::streambuf* saved = std::cout.rdbuf(&output);
  {
    CGDummyFilter filter(false);
    std::istringstream in(input);
    filter.Run(in);
  }
  std::cout.rdbuf(saved);
  resetStopFlagsForTesting();

  std::vector<std::string> answers;
  std::istringstream lines(output.str());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 2, "* ") != 0) answers.push_back(line);
  }

  if (answers.size() != ids.size()) std::abort();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) {
      if (answers[i] != "(null) FAILURE") std::abort();
    } else if (answers[i].compare(0, ids[i].size() + 1, ids[i] + " ") != 0 && !is_number_ok(answers[i])) {
      std::abort();
    }
  }
  return 0;
}
