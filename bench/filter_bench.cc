// Filter-protocol throughput and answer latency of the built `tarnwick`.
//
// Run by hand, never as a CI gate. Benchmarks, all in one run so the figures are comparable:
//   BM_FileRequests          FILE requests answered per second through the binary: a writer
//                            keeps the helper's standard input full of "N FILE <message>"
//                            lines while a reader thread counts the answer lines.
//   BM_PipeLimit/line_echo   the same driver against a child that answers each line with one
//                            write of the line itself, as the helper answers with flushed
//                            lines: what the pipes and the scheduler allow at all.
//   BM_PipeLimit/cat         the same against cat, which copies whole blocks.
//   BM_AnswerLatency/idle    one request at a time, from sending the line to reading its
//                            answer line, with nothing else going on in the helper;
//   BM_AnswerLatency/while_fetching
//                            the same while a fetch pass runs against a private INN2 on
//                            127.0.0.1 (needs root: scripts/inn2-fixture.py starts INN2 as
//                            user news). Only samples taken before the pass ended count.
// The fixture script is found through --source-dir DIR, the environment variable
// TARNWICK_SOURCE_DIR, or the CMakeCache.txt of the build that made the binary.
// The benchmark's main thread drives everything; BM_FileRequests and BM_PipeLimit add one
// reader thread per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"

namespace {

using namespace bench_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Requests per throughput iteration: a few seconds at the goal of 50,000 per second.
constexpr long kRequestsPerIteration = 200000;
// The message every FILE request names, relative to the helper's working directory.
constexpr const char* kMessagePath = "Queue/bench-message.msg";
// Latency: samples at most, and the pause between two requests, so that a fetch pass of a
// few seconds is sampled from end to end rather than in its first tenth of a second.
constexpr int kLatencySamples = 100000;
constexpr int kIdleLatencySamples = 20000;
constexpr auto kLatencyPacing = std::chrono::microseconds(200);
// The group fetched while latency is sampled: large enough for a pass of several seconds.
constexpr const char* kFetchGroup = "bench.filter.fetch";
constexpr int kFetchGroupCount = 10000;
constexpr int kFetchGroupSize = 4800;
// A pass that has sampled fewer answers than this says nothing about latency under load.
constexpr int kMinimumFetchSamples = 500;

// A child process with its standard input and output on pipes held here; standard error
// goes to a file. Killed and reaped by pid when destroyed, unless it ended before.
class Child {
 public:
  // Runs `body` in the forked child (only async-signal-safe calls in there), in `cwd`.
  Child(const std::string& cwd, const std::string& errorPath, const std::function<void()>& body) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return;
    }
    const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0 || ::dup2(input[0], 0) < 0 || ::dup2(output[1], 1) < 0 ||
          (error >= 0 && ::dup2(error, 2) < 0)) {
        ::_exit(126);
      }
      body();
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (error >= 0) ::close(error);
    if (pid < 0) {
      ::close(input[1]);
      ::close(output[0]);
      return;
    }
    pid_ = pid;
    toChild_ = input[1];
    fromChild_ = output[0];
  }

  ~Child() {
    close_input();
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int to_child() const { return toChild_; }
  int from_child() const { return fromChild_; }
  void close_input() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reads lines from a descriptor; informational lines ("* ...") are told apart from answers.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its LF; false at end of input, on an error or after `timeoutMs`.
  bool next(std::string& line, int timeoutMs) {
    for (;;) {
      const std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = end + 1;
        return true;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, timeoutMs) <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The next answer line (skipping informational ones).
  bool next_answer(std::string& line, int timeoutMs) {
    while (next(line, timeoutMs)) {
      if (line.compare(0, 2, "* ") != 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// A helper under test: a fresh installation of the binary (program directory with its
// settings, base directory with one message file), running with INTF answered.
class Helper {
 public:
  // With `newsPort` 0 the settings name no newsgroup and the helper never fetches.
  Helper(const std::string& root, int newsPort, const char* group)
      : program_(root + "/program"), base_(root + "/base") {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(program_);
    fs::create_directories(base_ + "/Queue");
    binary_ = program_ + "/tarnwick";
    if (!fs::copy_file(TARNWICK_BINARY, binary_, fs::copy_options::overwrite_existing, ignored)) {
      error_ = "cannot copy " + std::string(TARNWICK_BINARY);
      return;
    }
    ::chmod(binary_.c_str(), 0755);
    std::string settings = "GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(newsPort > 0 ? newsPort : 119) +
                           "\n  INTERVAL: 60\nGROUPS\n";
    if (newsPort > 0) settings += std::string("  ") + group + ": bench@example.test\n";
    write_file(program_ + "/tarnwick.settings", settings);
    write_file(base_ + "/" + kMessagePath, "From: a@example.test\nTo: b@example.test\nSubject: bench\n\nHello\n");
    if (newsPort > 0) statePath_ = program_ + "/groups/" + group + ".dat";

    const std::string binary = binary_;
    child_.reset(new Child(base_, root + "/stderr.txt", [binary] {
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    }));
    if (!child_->started()) {
      error_ = "cannot start " + binary_;
      return;
    }
    reader_.reset(new LineReader(child_->from_child()));
    std::string line;
    const std::string intf = "1 INTF 3\n";
    if (!write_all(child_->to_child(), intf.data(), intf.size()) || !reader_->next_answer(line, 10000) ||
        line != "1 INTF 3") {
      error_ = "no answer to INTF (got \"" + line + "\")";
    }
  }

  const std::string& error() const { return error_; }
  Child& child() { return *child_; }
  LineReader& reader() { return *reader_; }

  // The group's state as a number; -1 while there is none.
  long group_state() const {
    if (statePath_.empty()) return -1;
    const std::string text = read_file(statePath_);
    return text.empty() ? -1 : std::atol(text.c_str());
  }

 private:
  std::string program_;
  std::string base_;
  std::string binary_;
  std::string statePath_;
  std::string error_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<LineReader> reader_;
};

// "N FILE <message>" lines numbered from `first`.
std::string file_requests(long first, long count) {
  std::string text;
  text.reserve(static_cast<std::size_t>(count) * 40);
  for (long n = first; n < first + count; ++n) {
    text += std::to_string(n);
    text += " FILE ";
    text += kMessagePath;
    text += '\n';
  }
  return text;
}

// Counts answer lines (every line that is not informational) on `fd` until `expected` have
// arrived; `lastAnswer` gets the final one so the caller can check it.
struct AnswerCount {
  long answers = 0;
  long notFound = 0;  // informational lines saying the message could not be read
  std::string lastAnswer;
  bool complete = false;
};

void count_answers(int fd, long expected, AnswerCount* result) {
  char chunk[1 << 16];
  bool lineStart = true;
  bool informational = false;
  std::string current;
  while (result->answers < expected) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (lineStart) {
        informational = c == '*';
        lineStart = false;
        current.clear();
      }
      if (c == '\n') {
        if (!informational) {
          ++result->answers;
          result->lastAnswer = current;
        } else if (current.compare(0, 7, "* File ") == 0 || current.compare(0, 8, "* Error:") == 0) {
          ++result->notFound;
        }
        lineStart = true;
      } else if (current.size() < 64) {
        current += c;
      }
    }
  }
  result->complete = true;
}

// Sends `count` requests numbered from `first` as fast as `to` takes them and returns once
// `from` has answered all of them; false (with `why`) when answers went missing or wrong.
bool drive(int to, int from, long first, long count, std::string* why) {
  const std::string requests = file_requests(first, count);
  AnswerCount counted;
  std::thread reader(count_answers, from, count, &counted);
  const bool sent = write_all(to, requests.data(), requests.size());
  reader.join();
  if (!sent || !counted.complete) {
    *why = "answers missing: " + std::to_string(counted.answers) + " of " + std::to_string(count);
    return false;
  }
  const std::string last = std::to_string(first + count - 1);
  if (counted.notFound > 0 || counted.lastAnswer.compare(0, last.size() + 1, last + " ") != 0) {
    *why = "unexpected answers (last \"" + counted.lastAnswer + "\", " + std::to_string(counted.notFound) +
           " message files not read)";
    return false;
  }
  return true;
}

std::string scratch_root(const ScratchDir& scratch, const char* name) { return scratch.path() + "/" + name; }

void BM_FileRequests(benchmark::State& state) {
  ScratchDir scratch;
  Helper helper(scratch_root(scratch, "helper"), 0, nullptr);
  if (!helper.error().empty()) {
    state.SkipWithError(helper.error().c_str());
    return;
  }
  long next = 2;
  for (auto _ : state) {
    std::string why;
    if (!drive(helper.child().to_child(), helper.child().from_child(), next, kRequestsPerIteration, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    next += kRequestsPerIteration;
  }
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK(BM_FileRequests)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The child that answers each line with one write of that line, as the helper flushes each
// answer line on its own. Only read, write and _exit: it runs between fork and exec.
void line_echo_main() {
  static char buffer[1 << 16];
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = ::read(0, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ::_exit(0);
    std::size_t end = kept + static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (std::size_t i = kept; i < end; ++i) {
      if (buffer[i] == '\n') {
        if (!write_all(1, buffer + start, i + 1 - start)) ::_exit(1);
        start = i + 1;
      }
    }
    std::memmove(buffer, buffer + start, end - start);
    kept = end - start;
  }
}

void cat_main() {
  ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
}

void BM_PipeLimit(benchmark::State& state, void (*body)()) {
  ScratchDir scratch;
  Child child(scratch.path(), scratch.path() + "/stderr.txt", body);
  if (!child.started()) {
    state.SkipWithError("cannot start the echo child");
    return;
  }
  long next = 1;
  for (auto _ : state) {
    std::string why;
    if (!drive(child.to_child(), child.from_child(), next, kRequestsPerIteration, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    next += kRequestsPerIteration;
  }
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK_CAPTURE(BM_PipeLimit, line_echo, line_echo_main)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipeLimit, cat, cat_main)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
  return values[at];
}

void BM_AnswerLatency(benchmark::State& state, bool whileFetching) {
  ScratchDir scratch;
  std::unique_ptr<NewsServer> server;
  long fetchHigh = 0;  // the last article of the fetched group
  if (whileFetching) {
    server.reset(new NewsServer("filter_bench"));
    if (server->running()) fetchHigh = server->fill(kFetchGroup, kFetchGroupCount, kFetchGroupSize);
    if (fetchHigh <= 0) {
      state.SkipWithError(("INN2: " + server->error()).c_str());
      return;
    }
  }
  std::vector<double> micros;
  long stateBefore = -1;
  long stateAfter = -1;
  for (auto _ : state) {
    // The pass starts the moment the helper does; INTF is answered alongside it.
    Helper helper(scratch_root(scratch, "helper"), whileFetching ? server->port() : 0, kFetchGroup);
    if (!helper.error().empty()) {
      state.SkipWithError(helper.error().c_str());
      break;
    }
    stateBefore = helper.group_state();
    std::string line;
    double total = 0;
    const long samples = whileFetching ? kLatencySamples : kIdleLatencySamples;
    for (long n = 2; n < 2 + samples; ++n) {
      const std::string request = std::to_string(n) + " FILE " + kMessagePath + "\n";
      const Clock::time_point sent = Clock::now();
      if (!write_all(helper.child().to_child(), request.data(), request.size()) ||
          !helper.reader().next_answer(line, 10000)) {
        state.SkipWithError("no answer");
        break;
      }
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      if (line != std::to_string(n) + " OK") {
        state.SkipWithError(("unexpected answer: " + line).c_str());
        break;
      }
      // A sample counts only while the pass is still delivering.
      if (whileFetching && helper.group_state() == fetchHigh) break;
      micros.push_back(took);
      total += took;
      std::this_thread::sleep_for(kLatencyPacing);
    }
    stateAfter = helper.group_state();
    state.SetIterationTime(total / 1e6);
  }
  if (whileFetching && (static_cast<int>(micros.size()) < kMinimumFetchSamples || stateBefore == fetchHigh)) {
    state.SkipWithError("the fetch pass ended before enough answers were sampled");
    return;
  }
  state.counters["samples"] = static_cast<double>(micros.size());
  if (whileFetching) state.counters["articles_meanwhile"] = static_cast<double>(stateAfter - std::max(0L, stateBefore));
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end());
}
BENCHMARK_CAPTURE(BM_AnswerLatency, idle, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AnswerLatency, while_fetching, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Writes to a helper that has ended must fail, not kill the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  return bench_support::run_benchmarks(argc, argv);
}
