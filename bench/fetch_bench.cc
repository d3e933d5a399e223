// Fetch throughput and memory of the built `tarnwick` against a private INN2 on 127.0.0.1.
//
// Run by hand, never as a CI gate; needs root, because INN2 runs as user news and is started
// by root through scripts/inn2-fixture.py. Set-up, once per run: the fixture starts INN2 in
// a temporary directory, bench.fetch.small gets 2000 articles of about 4 KB and
// bench.fetch.large 20 articles of 1 MB to 2 MB. Each benchmark iteration is one full pass
// of a fresh copy of the binary (fresh program and base directory, so no group state), timed
// from fork to the moment the group's state file names the group's last article; every
// article has then been written, synced and renamed to ".sub". The process is then told to
// end (standard input closed) and reaped with wait4 for its peak resident set size.
//
// The fixture script is found through --source-dir DIR, the environment variable
// TARNWICK_SOURCE_DIR, or the CMakeCache.txt of the build that made the binary.
// Everything here runs on the benchmark's main thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one pass may take before the benchmark gives up on it.
constexpr double kPassTimeoutSeconds = 600;
// How often the group state is looked at while a pass runs; small against a pass of 0.5 s.
constexpr auto kStatePollInterval = std::chrono::milliseconds(1);

struct GroupSpec {
  const char* name;
  int count;
  int size;  // the fixture draws each body between size / 2 and size bytes
};

constexpr GroupSpec kSmallGroup{"bench.fetch.small", 2000, 4800};
constexpr GroupSpec kLargeGroup{"bench.fetch.large", 20, 2000000};

std::string g_sourceDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The source tree: named on the command line or in the environment, else the one the
// build directory of the binary was configured from.
std::string source_dir() {
  if (!g_sourceDir.empty()) return g_sourceDir;
  if (const char* env = std::getenv("TARNWICK_SOURCE_DIR")) return env;
  for (fs::path dir = fs::path(TARNWICK_BINARY).parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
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
long json_int(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atol(json.c_str() + at + key.size() + 3);
}

// The last integer of the list after "key": (the fixture lists the numbers it stored).
long json_last_of_list(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  const std::size_t close = json.find(']', at);
  if (close == std::string::npos) return 0;
  std::size_t digits = json.find_last_of("0123456789", close);
  if (digits == std::string::npos || digits < at) return 0;
  while (digits > at && std::isdigit(static_cast<unsigned char>(json[digits - 1]))) --digits;
  return std::atol(json.c_str() + digits);
}

// A private INN2 run through the fixture script; stopped by pid (the script's stop) when
// destroyed.
class NewsServer {
 public:
  NewsServer() {
    const std::string source = source_dir();
    script_ = source + "/scripts/inn2-fixture.py";
    if (source.empty() || ::access(script_.c_str(), R_OK) != 0) {
      error_ = "fixture script not found (give --source-dir or TARNWICK_SOURCE_DIR): " + script_;
      return;
    }
    char pattern[] = "/tmp/tarnwick-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = pattern;
    std::fprintf(stderr, "fetch_bench: INN2 fixture in %s\n", dir_.c_str());
    std::string out;
    if (!run("start", "", &out)) return;
    port_ = static_cast<int>(json_int(out, "reader_port"));
    if (port_ <= 0) error_ = "start printed no reader port: " + out;
  }

  ~NewsServer() {
    if (dir_.empty()) return;
    std::string out;
    run("stop", "", &out);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  NewsServer(const NewsServer&) = delete;
  NewsServer& operator=(const NewsServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

  // Creates `group` and posts its articles; returns the group's last article number, 0 on failure.
  long fill(const GroupSpec& group) {
    std::string out;
    if (!run("newgroup", shell_quote(group.name), &out)) return 0;
    const std::string args = "--group " + shell_quote(group.name) + " --count " + std::to_string(group.count) +
                             " --size " + std::to_string(group.size);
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

  std::string script_;
  std::string dir_;
  std::string error_;
  int port_ = 0;
};

// What the benchmarks share: one server with both groups, filled on first use.
struct Environment {
  NewsServer server;
  long smallHigh = 0;
  long largeHigh = 0;
  std::string error;

  Environment() {
    if (!server.running()) {
      error = "INN2: " + server.error();
      return;
    }
    smallHigh = server.fill(kSmallGroup);
    largeHigh = server.fill(kLargeGroup);
    if (smallHigh <= 0 || largeHigh <= 0) error = "posting failed: " + server.error();
  }

  long high(const GroupSpec& group) const { return &group == &kSmallGroup ? smallHigh : largeHigh; }
};

Environment* g_environment = nullptr;

Environment& environment() {
  if (g_environment == nullptr) g_environment = new Environment();
  return *g_environment;
}

struct PassResult {
  std::string error;  // empty when the pass delivered the whole group
  double seconds = 0;
  long peakRssKiB = 0;
  double cpuSeconds = 0;  // user + system time of the tarnwick process
  long submissions = 0;
  long long submittedBytes = 0;
};

// The group's state as a number; -1 while there is none.
long read_state(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  return std::atol(text);
}

// Reaps `pid` within `seconds` (SIGKILL after that); true when it ended on its own with status 0.
bool reap(pid_t pid, double seconds, rusage* usage, std::string* why) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  int status = 0;
  for (;;) {
    const pid_t got = ::wait4(pid, &status, WNOHANG, usage);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      *why = std::string("wait4: ") + std::strerror(errno);
      return false;
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, usage);
      *why = "tarnwick did not end after its standard input closed";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "tarnwick ended with status " + std::to_string(status);
    return false;
  }
  return true;
}

// One pass of a fresh installation over `group` on the news server at `port`.
PassResult run_pass(const std::string& root, int port, const GroupSpec& group, long high) {
  PassResult result;
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const std::string program = root + "/program";
  const std::string base = root + "/base";
  const std::string binary = program + "/tarnwick";
  fs::create_directories(program);
  fs::create_directories(base);
  if (!fs::copy_file(TARNWICK_BINARY, binary, fs::copy_options::overwrite_existing, ignored)) {
    result.error = "cannot copy " + std::string(TARNWICK_BINARY);
    return result;
  }
  ::chmod(binary.c_str(), 0755);
  // A long interval: the pass at start-up is the only one.
  write_file(program + "/tarnwick.settings", "GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(port) +
                                                 "\n  INTERVAL: 60\nGROUPS\n  " + group.name +
                                                 ": bench@example.test\n");
  const std::string statePath = program + "/groups/" + group.name + ".dat";
  const std::string outputPath = root + "/output.txt";
  // Dirty pages of the previous iteration (and its deletion) would otherwise be flushed by
  // this pass's first fsync.
  ::sync();

  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    result.error = "pipe failed";
    return result;
  }
  const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const Clock::time_point began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(base.c_str()) != 0 || ::dup2(input[0], 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
      ::_exit(126);
    }
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output);
  if (pid < 0) {
    ::close(input[1]);
    result.error = "fork failed";
    return result;
  }

  const Clock::time_point deadline = began + std::chrono::seconds(static_cast<long>(kPassTimeoutSeconds));
  bool done = false;
  while (!done && Clock::now() < deadline) {
    done = read_state(statePath) == high;
    if (!done) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        break;  // ended early; reaped below
      }
      std::this_thread::sleep_for(kStatePollInterval);
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ::close(input[1]);  // the mail server's way of ending the helper

  rusage usage{};
  std::string why;
  const bool ended = reap(pid, 10, &usage, &why);
  result.peakRssKiB = usage.ru_maxrss;
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!done) {
    result.error = "the pass did not deliver up to article " + std::to_string(high) + "; output: " +
                   read_file(outputPath).substr(0, 2000);
    return result;
  }
  if (!ended) {
    result.error = why;
    return result;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(base + "/Submitted", ignored)) {
    if (entry.path().extension() == ".sub") {
      ++result.submissions;
      result.submittedBytes += static_cast<long long>(entry.file_size(ignored));
    }
  }
  if (result.submissions != group.count) {
    result.error = "expected " + std::to_string(group.count) + " submissions, found " +
                   std::to_string(result.submissions);
  }
  return result;
}

void BM_FetchPass(benchmark::State& state, const GroupSpec* group) {
  Environment& env = environment();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string root = env.server.dir() + "/pass";
  long articles = 0;
  long long bytes = 0;
  long peakRss = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    const PassResult pass = run_pass(root, env.server.port(), *group, env.high(*group));
    if (!pass.error.empty()) {
      state.SkipWithError(pass.error.c_str());
      break;
    }
    state.SetIterationTime(pass.seconds);
    articles += pass.submissions;
    bytes += pass.submittedBytes;
    peakRss = std::max(peakRss, pass.peakRssKiB);
    cpuSeconds += pass.cpuSeconds;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  state.SetItemsProcessed(articles);
  state.SetBytesProcessed(bytes);
  state.counters["peak_rss_KiB"] = static_cast<double>(peakRss);
  // The CPU column is the benchmark's own polling; this is what the gateway spent.
  state.counters["tarnwick_cpu_ms"] =
      benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
  if (articles > 0) state.counters["avg_article_B"] = static_cast<double>(bytes) / static_cast<double>(articles);
}

// One pass per iteration; three repetitions give a median that one disk hiccup cannot move.
BENCHMARK_CAPTURE(BM_FetchPass, small_4KB, &kSmallGroup)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchPass, large_1to2MB, &kLargeGroup)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --source-dir DIR (or --source-dir=DIR) is ours; everything else goes to the library.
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
  delete g_environment;  // stops INN2
  return 0;
}
