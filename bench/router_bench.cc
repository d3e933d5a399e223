// Router and server-data figures: routes per second against the table's size (a miss,
// the first entry, the last entry, chains of rewrites), a load when nothing changed,
// lookups while another thread refreshes against an administration port that never
// answers, and account walks over 10,000 accounts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cgp/cli/cli.h"
#include "cgp/server/router.h"
#include "cgp/server/server_data.h"

namespace {

// Self-contained: the shared benchmark header brings the INN2 runner and its test helpers.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tarnwick-router-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A base directory with `exact` exact address entries ("<uK> = vK@hostK.smtp"), eight
// wildcard entries among them, and a chain c0 -> c1 -> ... -> c20.
struct Base {
  explicit Base(int exact) {
    ::mkdir((dir.path() + "/Settings").c_str(), 0755);
    write_file(dir.path() + "/Settings/Main.settings", "{ DomainName = example.com; }");
    std::ostringstream table;
    for (int i = 0; i < exact; ++i) {
      table << "<u" << i << "> = v" << i << "@host" << i << ".smtp\n";
      if (i % (exact / 8 + 1) == 0) table << "<*@w" << i << ".example> = *@x" << i << ".example\n";
    }
    for (int i = 0; i < 20; ++i) table << "<c" << i << "> = c" << i + 1 << "\n";
    table << "old.example = example.com\n";
    write_file(dir.path() + "/Settings/Router.data", table.str());
    data.reset(new cgp::ServerData(dir.path()));
    router.reset(new cgp::Router(*data));
    router->Load();
  }
  ScratchDir dir;
  std::unique_ptr<cgp::ServerData> data;
  std::unique_ptr<cgp::Router> router;
};

void route_loop(benchmark::State& state, const cgp::Address& address) {
  Base base(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base.router->Route(address));
  state.SetItemsProcessed(state.iterations());
}

void BM_RouteMiss(benchmark::State& state) { route_loop(state, cgp::Address("nobody", "example.com")); }
void BM_RouteFirstEntry(benchmark::State& state) { route_loop(state, cgp::Address("u0", "example.com")); }
void BM_RouteLastEntry(benchmark::State& state) {
  route_loop(state, cgp::Address("u" + std::to_string(state.range(0) - 1), "example.com"));
}
BENCHMARK(BM_RouteMiss)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RouteFirstEntry)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RouteLastEntry)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Depth d: c(20-d) is rewritten d times before the chain ends at c20.
void BM_RouteChain(benchmark::State& state) {
  Base base(100);
  const cgp::Address address("c" + std::to_string(20 - state.range(0)), "example.com");
  for (auto _ : state) benchmark::DoNotOptimize(base.router->Route(address));
  state.SetItemsProcessed(state.iterations());
}
// 19 rewrites is the longest chain that ends by itself: the 21st round is a loop.
BENCHMARK(BM_RouteChain)->Arg(1)->Arg(5)->Arg(10)->Arg(19);

void BM_LoadUnchanged(benchmark::State& state) {
  Base base(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base.router->Load());
}
BENCHMARK(BM_LoadUnchanged)->Arg(100)->Arg(10000);

void BM_LoadChanged(benchmark::State& state) {
  Base base(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cgp::Router fresh(*base.data);
    benchmark::DoNotOptimize(fresh.Load());
  }
}
BENCHMARK(BM_LoadChanged)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A port that accepts and never says a word: every session waits out its time-out.
class MutePort {
 public:
  MutePort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~MutePort() { ::close(fd_); }
  MutePort(const MutePort&) = delete;
  MutePort& operator=(const MutePort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A tree like the server's: the main domain, 20 domains with alias files, one
// directory-based domain (so every refresh asks the port).
void make_tree(const std::string& base) {
  for (const char* d : {"/Settings", "/Accounts", "/Accounts/Settings", "/Domains", "/DirectoryDomains",
                        "/DirectoryDomains/dir.example"}) {
    ::mkdir((base + d).c_str(), 0755);
  }
  write_file(base + "/Settings/Main.settings", "{ DomainName = example.com; }");
  write_file(base + "/Accounts/Settings/domainAliases.data", "( alias.example )");
  for (int i = 0; i < 20; ++i) {
    const std::string d = base + "/Domains/d" + std::to_string(i) + ".example";
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/Settings").c_str(), 0755);
    write_file(d + "/Settings/domainAliases.data", "( a" + std::to_string(i) + ".example )");
    write_file(d + "/Settings/aliases.data", "{ bob = (bobby); }");
  }
}

// Lookup latency (p50, p99, max in microseconds) while another thread refreshes again
// and again against the mute port with a one-second time-out.
void BM_LookupWhileRefreshing(benchmark::State& state) {
  ScratchDir dir;
  make_tree(dir.path());
  MutePort port;
  cgp::CLI::defaultHost = "127.0.0.1";
  cgp::CLI::defaultPort = port.port();
  cgp::CLI::defaultUser = "admin";
  cgp::CLI::defaultPassword = "secret";
  cgp::CLI::defaultTimeout = 1;
  cgp::ServerData data(dir.path());
  data.RefreshLocalDomains(false);
  std::atomic<bool> stop{false};
  std::atomic<int> refreshes{0};
  std::thread refresher([&] {
    while (!stop.load()) {
      data.RefreshLocalDomains(true);
      ++refreshes;
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    hlb::string domain = "A7.example";
    const auto start = std::chrono::steady_clock::now();
    data.RealDomainName(domain);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    benchmark::DoNotOptimize(domain);
  }
  stop = true;
  refresher.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
  }
  state.counters["refreshes"] = refreshes.load();
  cgp::CLI::defaultUser.clear();
  cgp::CLI::defaultPassword.clear();
}
BENCHMARK(BM_LookupWhileRefreshing)->MinTime(3.0)->UseRealTime();

// 10,000 accounts: 5,000 at the top, 5,000 in 50 ".sub" folders.
struct Accounts {
  Accounts() {
    ::mkdir((dir.path() + "/Accounts").c_str(), 0755);
    for (int i = 0; i < 5000; ++i) ::mkdir((dir.path() + "/Accounts/a" + std::to_string(i) + ".macnt").c_str(), 0755);
    for (int s = 0; s < 50; ++s) {
      const std::string sub = dir.path() + "/Accounts/s" + std::to_string(s) + ".sub";
      ::mkdir(sub.c_str(), 0755);
      for (int i = 0; i < 100; ++i) {
        write_file(sub + "/b" + std::to_string(s * 100 + i) + ".mbox", "");
      }
    }
    data.reset(new cgp::ServerData(dir.path()));
  }
  ScratchDir dir;
  std::unique_ptr<cgp::ServerData> data;
};

void BM_CountAccounts10k(benchmark::State& state) {
  Accounts accounts;
  for (auto _ : state) benchmark::DoNotOptimize(accounts.data->CountAccountsInDirectory("Accounts"));
}
BENCHMARK(BM_CountAccounts10k)->Unit(benchmark::kMillisecond);

void BM_FindAccountLast10k(benchmark::State& state) {
  Accounts accounts;
  for (auto _ : state) benchmark::DoNotOptimize(accounts.data->FindAccountEntry("Accounts", "b4999"));
}
BENCHMARK(BM_FindAccountLast10k)->Unit(benchmark::kMillisecond);

}  // namespace

// The tables here hold no loop and no syntax error, and tracing is off, so the library
// writes nothing into the report.
BENCHMARK_MAIN();
