// CLI client throughput and latency against the scripted substitute server.
//
// Run by hand, never as a CI gate. All in one run so the figures compare:
//   BM_CliCommands/1    one logged-in session sends "GetAccountSettings bob" and reads
//                       and parses the inline answer "201 {...}", over and over; items/s
//                       is commands per second, p50/p99 the latency of one command.
//   BM_CliCommands/0    the same without reading the value (SendCommand only).
//   BM_RawLockStep      the same line and answer over a plain socket: send, then recv
//                       until the line feed, nothing parsed. What the server and the
//                       loopback allow a lock-step client at all.
//   BM_CliVersusRaw     both of the above in alternating batches of 2000 commands in
//                       one benchmark: cli_share = CLI commands/s over raw commands/s.
//   BM_ParseData        ParseCLIData on one quoted value of N bytes (1 MB to 100 MB),
//                       and on an array of N/8 short atoms (1 MB to 16 MB): time per
//                       byte must stay flat.
//   BM_ParseAnswer      the answer of BM_CliCommands alone.
// The substitute runs on a thread of this process, with TCP_NODELAY and nothing recorded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cgp/cli/cli.h"
// The benchmarks build without the test tree's library; the substitute is one file.
#include "tests/helpers/fake_cli_server.cc"

namespace {

using testing_support::FakeCliOptions;
using testing_support::FakeCliServer;

const char kLine[] = "GetAccountSettings bob";
const char kAnswer[] = "201 {AccessModes=(Mail,POP,IMAP,WebMail);RealName=\"Bob Smith\";MaxAccountSize=100M;}\r\n";

FakeCliOptions server_options() {
  FakeCliOptions options;
  options.script = testing_support::cli_plain_login("admin", "secret");
  options.otherwise = kAnswer;
  options.record = false;
  return options;
}

void report_latency(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_CliCommands(benchmark::State& state) {
  FakeCliServer server(server_options());
  cgp::CLI cli("127.0.0.1", server.port(), "admin", "secret", true);
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    cli.SendCommand(kLine);
    if (state.range(0) != 0) {
      cgp::DataSet value = cli.ReadDataSet();
      benchmark::DoNotOptimize(value);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  report_latency(state, samples);
}
BENCHMARK(BM_CliCommands)->Arg(1)->Arg(0)->MinTime(3.0)->UseRealTime();

// A lock-step client with nothing of the library: send the line, recv until LF.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ok_ = ok_ && read_line();  // greeting
    for (const char* login : {"user admin", "pass secret", "inline"}) ok_ = ok_ && command(login);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }
  bool command(const std::string& line) {
    const std::string wire = line + "\r\n";
    if (::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) return false;
    return read_line();
  }

 private:
  bool read_line() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return false;
      if (std::memchr(buffer_, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  char buffer_[4096];
};

// Both clients in the same run, in alternating batches, so that whatever else the
// machine does weighs on both alike. cli_share is CLI commands/s over raw commands/s.
void BM_CliVersusRaw(benchmark::State& state) {
  FakeCliServer cliServer(server_options());
  FakeCliServer rawServer(server_options());
  cgp::CLI cli("127.0.0.1", cliServer.port(), "admin", "secret", true);
  RawClient raw(rawServer.port());
  if (!raw.ok()) {
    state.SkipWithError("raw client");
    return;
  }
  const std::string line = kLine;
  double cliSeconds = 0;
  double rawSeconds = 0;
  constexpr int kBatch = 2000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      cli.SendCommand(kLine);
      cgp::DataSet value = cli.ReadDataSet();
      benchmark::DoNotOptimize(value);
    }
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!raw.command(line)) {
        state.SkipWithError("connection lost");
        return;
      }
    }
    auto end = std::chrono::steady_clock::now();
    cliSeconds += std::chrono::duration<double>(middle - start).count();
    rawSeconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["cli_per_s"] = state.iterations() * kBatch / cliSeconds;
  state.counters["raw_per_s"] = state.iterations() * kBatch / rawSeconds;
  state.counters["cli_share"] = rawSeconds / cliSeconds;
}
BENCHMARK(BM_CliVersusRaw)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawLockStep(benchmark::State& state) {
  FakeCliServer server(server_options());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect");
    return;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  char buffer[4096];
  auto read_line = [&]() {
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
    }
  };
  auto send_line = [&](const std::string& line) {
    const std::string wire = line + "\r\n";
    return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
  };
  read_line();  // greeting
  for (const char* login : {"user admin", "pass secret", "inline"}) {
    send_line(login);
    read_line();
  }
  const std::string line = kLine;
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!send_line(line) || !read_line()) {
      state.SkipWithError("connection lost");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  report_latency(state, samples);
}
BENCHMARK(BM_RawLockStep)->MinTime(3.0)->UseRealTime();

// The answer of BM_CliCommands alone: what parsing adds to one command.
void BM_ParseAnswer(benchmark::State& state) {
  const std::string text = std::string(kAnswer).substr(4);
  for (auto _ : state) {
    cgp::DataSet value = cgp::ParseCLIData(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseAnswer);

void BM_ParseData(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool atoms = state.range(1) != 0;
  std::string text;
  if (atoms) {
    text.reserve(size + 2);
    text += '(';
    while (text.size() + 8 < size) text += "abcdefg,";
    text += "x)";
  } else {
    text = "\"" + std::string(size, 'q') + "\"";
  }
  for (auto _ : state) {
    cgp::DataSet value = cgp::ParseCLIData(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseData)
    ->ArgsProduct({{1 << 20, 10 << 20, 100 << 20}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
// An element costs a record of its own (some 200 bytes), so the arrays stay smaller.
BENCHMARK(BM_ParseData)
    ->ArgsProduct({{1 << 20, 4 << 20, 16 << 20}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
