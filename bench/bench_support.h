// What the benchmark programs share: small file and shell helpers, a scratch directory, the
// private INN2 started through scripts/inn2-fixture.py, and main's handling of --source-dir.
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

// The integer after "key": in the fixture's JSON output; 0 when absent.
inline long json_int(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atol(json.c_str() + at + key.size() + 3);
}

// The last integer of the list after "key": (the fixture lists the numbers it stored).
inline long json_last_of_list(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  const std::size_t close = json.find(']', at);
  if (close == std::string::npos) return 0;
  std::size_t digits = json.find_last_of("0123456789", close);
  if (digits == std::string::npos || digits < at) return 0;
  while (digits > at && std::isdigit(static_cast<unsigned char>(json[digits - 1]))) --digits;
  return std::atol(json.c_str() + digits);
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

// A private INN2 run through the fixture script with its files under `dir`/news; stopped by
// pid (the script's stop) when destroyed. `dir` must outlive the server; removing it is the
// owner's business.
class NewsServer {
 public:
  // `program` names the benchmark in the line that says where the fixture lives.
  NewsServer(const std::string& dir, const char* program) : dir_(dir) {
    if (dir_.empty()) {
      error_ = "no directory for the fixture";
      return;
    }
    const std::string source = source_dir();
    script_ = source + "/scripts/inn2-fixture.py";
    if (source.empty() || ::access(script_.c_str(), R_OK) != 0) {
      error_ = "fixture script not found (give --source-dir or TARNWICK_SOURCE_DIR): " + script_;
      return;
    }
    std::fprintf(stderr, "%s: INN2 fixture in %s\n", program, (dir_ + "/news").c_str());
    // A start that fails half-way may leave INN2 running: stop it all the same.
    started_ = true;
    std::string out;
    if (!run("start", "", &out)) return;
    port_ = static_cast<int>(json_int(out, "reader_port"));
    if (port_ <= 0) error_ = "start printed no reader port: " + out;
  }

  ~NewsServer() {
    std::string out;
    if (started_) run("stop", "", &out);
  }

  NewsServer(const NewsServer&) = delete;
  NewsServer& operator=(const NewsServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

  // Creates group `name` and posts `count` articles (bodies between size / 2 and size bytes);
  // returns the group's last article number, 0 on failure (error() says why).
  long fill(const std::string& name, int count, int size) {
    std::string out;
    if (!run("newgroup", shell_quote(name), &out)) return 0;
    const std::string args =
        "--group " + shell_quote(name) + " --count " + std::to_string(count) + " --size " + std::to_string(size);
    if (!run("post", args, &out)) return 0;
    return json_last_of_list(out, "numbers");
  }

 private:
  bool run(const std::string& command, const std::string& args, std::string* out) {
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string errors = dir_ + "/fixture-stderr.txt";
    const std::string line = std::string(python) + " " + shell_quote(script_) + " " + command + " --dir " +
                             shell_quote(dir_ + "/news") + " " + args + " 2>" + shell_quote(errors);
    out->clear();
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
      error_ = "cannot run " + line;
      return false;
    }
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, got);
    if (::pclose(pipe) != 0) {
      error_ = command + " failed: " + read_file(errors);
      return false;
    }
    return true;
  }

  std::string dir_;
  std::string script_;
  std::string error_;
  bool started_ = false;
  int port_ = 0;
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
