// POP3 retrieval: the tarnwick client against Python's poplib, both against one
// private Dovecot in the same run.
//
// Mailbox "small": 2000 messages of about 4 KB; mailbox "large": one message of
// 20 MB. One iteration is one whole session (connect, USER/PASS, RETR of every
// message of the mailbox, QUIT), timed from connect to the QUIT answer on both
// sides (poplib times itself, so the interpreter's start is not counted). The
// tarnwick client streams each message into a counting sink, as a caller writing
// to a file would. Peak RSS is that of a process doing nothing but one session:
// a forked child for the tarnwick client, the Python process for poplib.
//
// The Dovecot helper of the tests is compiled in here (it does not use
// GoogleTest), so this stays one self-contained program.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pop3/pop_client.h"
#include "tests/helpers/dovecot.cc"

namespace {

constexpr int kSmallCount = 2000;
constexpr std::size_t kSmallSize = 4 * 1024;
constexpr std::size_t kLargeSize = 20 * 1024 * 1024;

// Counts what the client writes and keeps none of it.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t count = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) ++count;
    return traits_type::not_eof(c);
  }
};

std::string message(std::size_t size, int seed) {
  std::string text = "From: bench@example.com\nSubject: message " + std::to_string(seed) + "\n\n";
  for (int line = 0; text.size() < size; ++line) {
    // Now and then a line that must be dot-stuffed on the wire.
    if (line % 50 == 0) text += '.';
    text += std::string(72, static_cast<char>('a' + (seed + line) % 26)) + "\n";
  }
  return text;
}

struct Peer {
  std::unique_ptr<testing_support::DovecotServer> server;
  std::unique_ptr<bench_support::ScratchDir> scratch;
  std::string passwordFile;
  std::string error;
};

std::size_t tarnwick_session(const std::string& user, int last);

// Dovecot finishes a session (index and uidlist updates) after its QUIT answer;
// a session started at once competes with that. Every timed session starts after
// a pause, whichever client it is.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

Peer* g_peer = nullptr;

// Started on first use, so a filtered run that needs no peer starts none.
Peer& peer() {
  if (g_peer == nullptr) {
    auto* p = new Peer;
    g_peer = p;
    p->server = std::make_unique<testing_support::DovecotServer>(
        std::vector<testing_support::MailUser>{{"small", "pw"}, {"large", "pw"}});
    if (!p->server->running()) {
      p->error = "Dovecot: " + p->server->error();
      return *p;
    }
    for (int i = 0; i < kSmallCount; ++i) p->server->add_message("small", message(kSmallSize, i));
    p->server->add_message("large", message(kLargeSize, 0));
    p->scratch = std::make_unique<bench_support::ScratchDir>();
    p->passwordFile = p->scratch->path() + "/password";
    bench_support::write_file(p->passwordFile, "pw\n");
    std::fprintf(stderr, "pop3_bench: Dovecot on port %u in %s\n", p->server->port(), p->server->dir().c_str());
    // Dovecot builds its index and caches on the first session of a mailbox: keep
    // that out of whichever client happens to run first.
    try {
      tarnwick_session("small", kSmallCount);
      tarnwick_session("large", 1);
    } catch (hlb::EPopStatus::Enum status) {
      p->error = std::string("warm-up session failed: ") + hlb::pop_status_name(status);
    }
  }
  return *g_peer;
}

// One session over messages 1..last; bytes written to the sink.
std::size_t tarnwick_session(const std::string& user, int last) {
  CountingBuffer sink;
  std::ostream out(&sink);
  hlb::PopClient client;
  client.Connect("127.0.0.1", peer().server->port());
  client.Login(user, "pw", false);
  for (int number = 1; number <= last; ++number) client.Retrieve(static_cast<unsigned long>(number), out);
  client.Quit();
  return sink.count;
}

// Peak RSS (KiB) of a child process that runs one session and nothing else.
long tarnwick_peak_rss(const std::string& user, int last) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      tarnwick_session(user, last);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || status != 0) return -1;
  return usage.ru_maxrss;
}

void BM_Tarnwick(benchmark::State& state, std::string user, int last) {
  Peer& p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    settle();
    const auto start = std::chrono::steady_clock::now();
    try {
      bytes = tarnwick_session(user, last);
    } catch (hlb::EPopStatus::Enum status) {
      state.SkipWithError(hlb::pop_status_name(status));
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * last);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_KiB"] = static_cast<double>(tarnwick_peak_rss(user, last));
}

struct PoplibResult {
  double seconds = 0;
  long bytes = 0;
  long peakKiB = 0;
  std::string error;
};

// One poplib session in its own Python process.
PoplibResult poplib_session(const std::string& user, int last) {
  Peer& p = peer();
  PoplibResult result;
  const std::string script = bench_support::source_dir() + "/bench/pop3_poplib.py";
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string output = p.scratch->path() + "/poplib.json";
  const std::string command = std::string(python) + " " + bench_support::shell_quote(script) + " --port " +
                              std::to_string(p.server->port()) + " --user " + user + " --password-file " +
                              bench_support::shell_quote(p.passwordFile) + " --last " + std::to_string(last) +
                              " > " + bench_support::shell_quote(output);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || status != 0) {
    result.error = "poplib session failed (python3 and bench/pop3_poplib.py needed)";
    return result;
  }
  // wait4 on the shell reports the largest of its waited-for children too.
  result.peakKiB = usage.ru_maxrss;
  const std::string json = bench_support::read_file(output);
  const std::size_t at = json.find("\"seconds\": ");
  if (at == std::string::npos) {
    result.error = "poplib printed no time: " + json;
    return result;
  }
  result.seconds = std::atof(json.c_str() + at + 11);
  result.bytes = bench_support::json_int(json, "bytes");
  return result;
}

void BM_Poplib(benchmark::State& state, std::string user, int last) {
  Peer& p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  long bytes = 0;
  long peak = 0;
  for (auto _ : state) {
    settle();
    const PoplibResult result = poplib_session(user, last);
    if (!result.error.empty()) {
      state.SkipWithError(result.error.c_str());
      return;
    }
    peak = std::max(peak, result.peakKiB);
    bytes = result.bytes;
    state.SetIterationTime(result.seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * last);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two clients in turns, session by session, so that both meet the same
// machine: on a shared host the load changes faster than a block of repetitions.
// Counters: each client's median session time and their ratio (poplib / tarnwick).
void BM_Interleaved(benchmark::State& state, std::string user, int last) {
  Peer& p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  constexpr int kRounds = 9;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      settle();
      const auto start = std::chrono::steady_clock::now();
      try {
        tarnwick_session(user, last);
      } catch (hlb::EPopStatus::Enum status) {
        state.SkipWithError(hlb::pop_status_name(status));
        return;
      }
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      settle();
      const PoplibResult result = poplib_session(user, last);
      if (!result.error.empty()) {
        state.SkipWithError(result.error.c_str());
        return;
      }
      theirs.push_back(result.seconds);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  const double oursMedian = median(ours);
  const double theirsMedian = median(theirs);
  state.counters["tarnwick_ms"] = oursMedian * 1000;
  state.counters["poplib_ms"] = theirsMedian * 1000;
  state.counters["speedup"] = theirsMedian / oursMedian;
}

BENCHMARK_CAPTURE(BM_Tarnwick, small_2000x4KB, std::string("small"), kSmallCount)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Poplib, small_2000x4KB, std::string("small"), kSmallCount)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Tarnwick, large_20MB, std::string("large"), 1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Poplib, large_20MB, std::string("large"), 1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Interleaved, small_2000x4KB, std::string("small"), kSmallCount)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Interleaved, large_20MB, std::string("large"), 1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_support::run_benchmarks(argc, argv);
  delete g_peer;
  return status;
}
