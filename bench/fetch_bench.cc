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
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"

namespace {

using namespace bench_support;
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

// What the benchmarks share: one server with both groups, filled on first use.
struct Environment {
  ScratchDir scratch;
  NewsServer server{"fetch_bench"};
  long smallHigh = 0;
  long largeHigh = 0;
  std::string error;

  Environment() {
    if (scratch.path().empty()) {
      error = "INN2: " + scratch.error();
      return;
    }
    if (!server.running()) {
      error = "INN2: " + server.error();
      return;
    }
    smallHigh = fill(kSmallGroup);
    largeHigh = fill(kLargeGroup);
    if (smallHigh <= 0 || largeHigh <= 0) error = "posting failed: " + server.error();
  }

  long fill(const GroupSpec& group) { return server.fill(group.name, group.count, group.size); }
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
  const std::string root = env.scratch.path() + "/pass";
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
  const int status = bench_support::run_benchmarks(argc, argv);
  delete g_environment;  // stops INN2
  return status;
}
