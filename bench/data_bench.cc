// The data-file reader and writer against nlohmann::json on the same value as JSON, plus
// the per-load cost of small files and adversarial inputs. See bench/README.md.
//
//   data_bench [--scale N]   N thousand dictionaries in the big file (default 110: ~64 MB)
//
// Peak RSS is the process's (ru_maxrss): run one benchmark per process
// (--benchmark_filter=) to read it for that benchmark alone.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "cgp/data/base64.h"
#include "cgp/data/dataset.h"

namespace {

// Thousands of dictionaries in the big file. `--scale` sets it in main before any benchmark runs,
// and big_files reads it only once, on first use. A non-numeric value gives 0 through atoi, which
// leaves an empty dictionary "{\n}\n".
int g_scale = 110;

// ru_maxrss is counted in kilobytes here, so dividing by 1024 gives MiB. It is the peak of the
// whole process so far, including every earlier benchmark in the run.
double peak_rss_mb() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Made once per process by a function-local static; every later call returns the same path. It
// aborts when mkdtemp fails because every file of the run lives under it.
std::string scratch_dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/data-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

// Two levels up from the benchmark binary, then tools. For example, build/bench/data_bench leads
// to build/tools/tarnwick-admin.
std::string admin_binary() {
  return (std::filesystem::path(TARNWICK_BINARY).parent_path().parent_path() / "tools" / "tarnwick-admin").string();
}

// One account-like dictionary of about 640 bytes: atoms, quoted strings with escapes,
// small arrays, a data block, a #T stamp.
void append_account(std::string& out, int i) {
  char id[32];
  // Zero-padded to six digits: i = 42 gives "000042".
  std::snprintf(id, sizeof id, "%06d", i);
  std::string cert;
  // Sixty bytes that differ from one dictionary to the next, so each data block is distinct;
  // base64 turns them into 80 characters.
  for (int k = 0; k < 60; ++k) cert.push_back(static_cast<char>((i * 31 + k * 7) & 0xFF));
  out += "  user";
  out += id;
  out += " = {\n    RealName = \"User ";
  out += id;
  out += " \\\"the admin\\\" Smith\";\n    Password = \"#I\\\\pw";
  out += id;
  out += "\\\\x\";\n    Aliases = (alias";
  out += id;
  out += ", \"postmaster dept\", info-";
  out += id;
  out += ");\n    MaxAccountSize = 100M;\n    Forwarding = \"first@example.com\\esecond@example.net\";\n"
         "    LastLogin = #T01-02-2024_10:20:30;\n"
         "    Rules = ((1, \"#Redirect\", (\"Header Field\", is, \"X-Spam*\")), (5, Vacation, ()));\n"
         "    Certificate = [";
  out += cgp::base64_encode(cert);
  out += "];\n    Notes = \"tab\\there, quote \\\" and a path C:\\\\mail\\\\";
  out += id;
  out += "\";\n    Enabled = YES;\n    ServiceClass = gold;\n  };\n";
}

// Where the two big files of one value live and how large each is; the byte counts feed bytes/s
// and file_MB.
struct BigFiles {
  std::string data_path, json_path;
  std::size_t data_bytes = 0, json_bytes = 0;
};

const BigFiles& big_files() {
  // Built on first use, before the first benchmark's timed loop. `reserve` allows 700 bytes for
  // each dictionary of about 640.
  static const BigFiles files = [] {
    BigFiles f;
    f.data_path = scratch_dir() + "/accounts.data";
    f.json_path = scratch_dir() + "/accounts.json";
    std::string text = "{\n";
    const int count = g_scale * 1000;
    text.reserve(static_cast<std::size_t>(count) * 700);
    for (int i = 0; i < count; ++i) append_account(text, i);
    text += "}\n";
    bench_support::write_file(f.data_path, text);
    f.data_bytes = text.size();
    // The JSON is what the tool makes of the same value.
    const std::string command = bench_support::shell_quote(admin_binary()) + " data to-json " +
                                bench_support::shell_quote(f.data_path) + " > " +
                                bench_support::shell_quote(f.json_path);
    // A failed conversion is only reported; the run goes on.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "to-json failed: %s\n", command.c_str());
    f.json_bytes = std::filesystem::file_size(f.json_path);
    return f;
  }();
  return files;
}

// `with_free`: the value is also destroyed inside the timed part (both libraries pay
// for their trees there); without, only the making of the value is timed.
void BM_DataLoad(benchmark::State& state) {
  const BigFiles& f = big_files();
  const bool with_free = state.range(0) != 0;
  for (auto _ : state) {
    // Loading includes reading the file, so this compares with BM_NlohmannParse, which also reads
    // and parses.
    cgp::DataSet v = cgp::DataSet::load(f.data_path);
    if (v->kind != cgp::Dictionary) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(v.get());
    if (!with_free) state.PauseTiming();
    // Assigning Null frees the tree here. Without `with_free`, this happens while timing is
    // paused, so only building the tree is measured.
    v = cgp::DataSet(cgp::Null);
    if (!with_free) state.ResumeTiming();
  }
  // Bytes are those of the data file. BM_NlohmannParse counts its JSON file, which holds the same
  // value in a different number of bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.data_bytes));
  state.counters["file_MB"] = static_cast<double>(f.data_bytes) / 1e6;
  state.counters["peak_RSS_MB"] = peak_rss_mb();
}

void BM_NlohmannParse(benchmark::State& state) {
  const BigFiles& f = big_files();
  const bool with_free = state.range(0) != 0;
  for (auto _ : state) {
    // Read and parse, as load reads and parses.
    const std::string text = bench_support::read_file(f.json_path);
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.size());
    if (!with_free) state.PauseTiming();
    // Freeing the json tree, paused or timed just like the DataSet in BM_DataLoad.
    j = nlohmann::json();
    if (!with_free) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json_bytes));
  state.counters["file_MB"] = static_cast<double>(f.json_bytes) / 1e6;
  state.counters["peak_RSS_MB"] = peak_rss_mb();
}

void BM_DataRender(benchmark::State& state) {
  const BigFiles& f = big_files();
  const cgp::DataSet v = cgp::DataSet::load(f.data_path);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const hlb::string text = cgp::DataSet::render(v, 0);
    // Every iteration renders the same value, so the size from the last one stands for all of
    // them.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_RSS_MB"] = peak_rss_mb();
}

void BM_DataSave(benchmark::State& state) {
  const BigFiles& f = big_files();
  const cgp::DataSet v = cgp::DataSet::load(f.data_path);
  const std::string out = scratch_dir() + "/saved.data";
  for (auto _ : state) {
    // Each iteration overwrites the same file; the size read after the loop is that of the last
    // save.
    if (!cgp::DataSet::save(v, out)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(out)));
  state.counters["peak_RSS_MB"] = peak_rss_mb();
}

void BM_NlohmannDump(benchmark::State& state) {
  const BigFiles& f = big_files();
  const nlohmann::json j = nlohmann::json::parse(bench_support::read_file(f.json_path));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Indents by two spaces, giving nlohmann a layout comparable to the rendered data text.
    const std::string text = j.dump(2);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_RSS_MB"] = peak_rss_mb();
}

// 10,000 files of about 500 bytes shaped like account.settings.
void BM_SmallFiles(benchmark::State& state) {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> list;
    const std::string dir = scratch_dir() + "/small";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 10000; ++i) {
      std::string account;
      append_account(account, i);
      // Keeps only the braces of one entry. The text "  user000042 = { ... };\n" becomes "{ ...
      // }", the span from the first '{' through the last '}'.
      const std::size_t open = account.find('{');
      const std::string path = dir + "/" + std::to_string(i) + ".settings";
      bench_support::write_file(path, account.substr(open, account.rfind('}') - open + 1) + "\n");
      list.push_back(path);
    }
    return list;
  }();
  std::size_t next = 0;
  for (auto _ : state) {
    cgp::DataSet v = cgp::DataSet::load(paths[next]);
    if (v->kind != cgp::Dictionary) state.SkipWithError("load failed");
    // Walks through all 10,000 files in turn and wraps back to 0, so consecutive loads never read
    // the same file.
    next = (next + 1) % paths.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Inputs built to hurt: time per MB is what to read.
void BM_Adversarial(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string path = scratch_dir() + "/adversarial" + std::to_string(which) + ".data";
  std::string text;
  if (which == 0) {
    // 1 MB string of \e escapes.
    text = "\"";
    // 524,288 two-byte escapes make 1 MiB, plus the two quotes.
    for (int i = 0; i < 512 * 1024; ++i) text += "\\e";
    text += "\"";
  } else if (which == 1) {
    // 50,000 keys with one value of h = 5h + byte: "af" and "ba" add the same to it.
    text = "{\n";
    for (int i = 0; i < 50000; ++i) {
      std::string key;
      // Sixteen bits pick sixteen pairs, giving 32-byte keys and 50,000 distinct patterns. With
      // 'a' = 97, 'f' = 102 and 'b' = 98, "af" gives 5·97+102 = 587 and "ba" gives 5·98+97 = 587.
      for (int bit = 0; bit < 16; ++bit) key += (i >> bit) & 1 ? "af" : "ba";
      text += key + " = x;\n";
    }
    text += "}";
  } else {
    // 9,000 nested arrays around one atom: 18,001 bytes.
    text = std::string(9000, '(') + "x" + std::string(9000, ')');
  }
  bench_support::write_file(path, text);
  for (auto _ : state) {
    cgp::DataSet v = cgp::DataSet::load(path);
    // Only Null counts as failure here, because the three cases load as a string, a dictionary and
    // an array.
    if (v->kind == cgp::Null) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(v.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  // The value is MB per iteration. kIsIterationInvariantRate multiplies it by iterations and
  // divides by time; kInvert flips the result into seconds per MB.
  state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

BENCHMARK(BM_DataLoad)->Arg(0)->Arg(1)->ArgNames({"with_free"})->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->ArgNames({"with_free"})->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DataRender)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DataSave)->Unit(benchmark::kMillisecond)->MinTime(3);
// Microseconds because each iteration loads just one small file.
BENCHMARK(BM_SmallFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Adversarial)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"case"})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // `--scale` must come before `--write-files` to change the files, since that option builds
    // them at once and returns.
    if (std::string(argv[i]) == "--scale" && i + 1 < argc) {
      g_scale = std::atoi(argv[++i]);
    } else if (std::string(argv[i]) == "--write-files") {
      // For the shell comparison: make the two files and print their paths.
      const BigFiles& f = big_files();
      std::printf("%s\n%s\n", f.data_path.c_str(), f.json_path.c_str());
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  // Every argument not taken above goes to the benchmark library.
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the big files, the small files and the adversarial inputs made during the run.
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
