// The server-data fixture: a mail server base directory made by make-fixture.sh in a
// temporary directory of the test's own, with the variants the script knows.
// One test thread makes and drops it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/capture.h"
#include "helpers/temp_dir.h"

namespace server_testing {

class Fixture {
 public:
  explicit Fixture(const std::vector<std::string>& variants = {}) {
    std::string command = "sh '" TARNWICK_SOURCE_DIR "/tests/server/make-fixture.sh' '" + dir_.path() + "'";
    for (const std::string& v : variants) command += " " + v;
    ok_ = std::system(command.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string base() const { return dir_ / "base"; }
  std::string path(const std::string& relative) const { return base() + "/" + relative; }
  std::string root() const { return dir_.path(); }
  void write(const std::string& relative, const std::string& content) const {
    testing_support::write_file(path(relative), content);
  }
  // Runs a shell command inside the base directory.
  void shell(const std::string& command) const {
    const std::string line = "cd '" + base() + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

 private:
  testing_support::TempDir dir_;
  bool ok_ = false;
};

// Lines of captured output that begin with "* ".
inline std::vector<std::string> star_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.compare(0, 2, "* ") == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

inline bool has_line(const std::string& out, const std::string& line) {
  for (const std::string& l : star_lines(out)) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace server_testing
