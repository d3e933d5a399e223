// What the benchmark programs share: small file and shell helpers, a scratch directory, the
// private INN2 of the tests (tests/helpers/inn2.h, started through scripts/inn2-fixture.py),
// and main's handling of --source-dir.
//
// Header-only so that each *_bench.cc stays one self-contained program. The fixture script is
// found through --source-dir DIR, the environment variable TARNWICK_SOURCE_DIR, or the
// CMakeCache.txt of the build that made the binary (TARNWICK_BINARY, set by bench/CMakeLists.txt).
// Nothing here is thread-safe: the benchmark's main thread makes and uses all of it.
#pragma once

#include <benchmark/benchmark.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "helpers/inn2.h"

namespace bench_support {

// The source tree named by --source-dir; empty when not given.
inline std::string g_sourceDir;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The source tree: named on the command line or in the environment, else the one the
// build directory of the binary was configured from.
inline std::string source_dir() {
  if (!g_sourceDir.empty()) return g_sourceDir;
  if (const char* env = std::getenv("TARNWICK_SOURCE_DIR")) return env;
  for (std::filesystem::path dir = std::filesystem::path(TARNWICK_BINARY).parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    std::string line;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(cache, line)) {
      if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
  }
  return "";
}

// The integer after "key": in a JSON text; 0 when absent.
inline long json_int(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atol(json.c_str() + at + key.size() + 3);
}

// A scratch directory under /tmp, removed with everything in it. path() is empty (and error()
// says why) when it could not be made.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tarnwick-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    } else {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// The tests' private INN2, with its own files in a temporary directory; stopped by pid and
// removed when destroyed.
class NewsServer {
 public:
  // `program` names the benchmark in the line that says where INN2 keeps its files.
  explicit NewsServer(const char* program) : server_({}, script_path()) {
    std::fprintf(stderr, "%s: INN2 fixture in %s\n", program, server_.directory().c_str());
  }

  bool running() const { return server_.running(); }
  int port() const { return server_.reader_port(); }
  const std::string& error() const { return server_.error(); }

  // Creates group `name` and posts `count` articles (bodies between size / 2 and size bytes);
  // returns the group's last article number, 0 on failure (error() says why).
  long fill(const std::string& name, int count, int size) {
    if (!server_.newgroup(name)) return 0;
    const std::vector<int> numbers = server_.post_many(name, count, size);
    return numbers.empty() ? 0 : numbers.back();
  }

 private:
  static std::string script_path() {
    const std::string source = source_dir();
    return source.empty() ? std::string() : source + "/scripts/inn2-fixture.py";
  }

  testing_support::Inn2Server server_;
};

// main of a benchmark program: --source-dir DIR (or --source-dir=DIR) is taken here,
// everything else goes to the benchmark library. Returns the exit status.
inline int run_benchmarks(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source-dir" && i + 1 < argc) {
      g_sourceDir = argv[++i];
    } else if (arg.compare(0, 13, "--source-dir=") == 0) {
      g_sourceDir = arg.substr(13);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
