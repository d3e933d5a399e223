// Web skin page loading: pages per second for a realistic 50 KB page (a mailbox list
// with its header include, menus, loops and conditions) and the same markup grown to
// 1 MB, and one 1 MB page whose single expression is a chain half a million deep
// (load and free).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cgp/wssp/wssp.h"

namespace {

// Every realistic page pulls this in through its INCLUDE line, so each load also reads this second
// file; it is written once, beside the pages, when the scratch directory is made.
const char kHeader[] =
    "<html><head><title>%%HTML:SETTINGS(ServerName)%% - %%HTML:accountName%%</title>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=%%HTML:charset%%\">\n"
    "<link rel=\"stylesheet\" href=\"%%URL:skinFiles%%/style.css\"></head>\n";

// One screen of a mailbox view: about 2.3 KB.
const char kBlock[] =
    "<table class=\"list\" width=\"100%\" cellspacing=\"0\">\n"
    "<tr><th>%%HTML:strings.From%%</th><th>%%HTML:strings.Subject%%</th><th>%%HTML:strings.Date%%</th>"
    "<th>%%HTML:strings.Size%%</th></tr>\n"
    "<!--%%FORALL msg IN messages-->\n"
    "<tr class=\"<!--%%IF ISEVEN(msg)-->even<!--%%ELSE-->odd<!--%%ENDIF-->\">\n"
    "  <td><input type=\"checkbox\" name=\"Msg\" value=\"%%msg.id%%\" "
    "<!--%%IF CHECKED(msg.selected)-->checked<!--%%ENDIF-->></td>\n"
    "  <td><a href=\"Message.wssp?MSG=%%URL:msg.id%%&amp;Mailbox=%%URL:mailbox%%\">"
    "%%HTMLTRUNCATED(40):msg.from%%</a></td>\n"
    "  <td>%%HTMLSUBST(msg.subject, \"&nbsp;\"):strings.NoSubject%%</td>\n"
    "  <td nowrap>%%DATETIME(SETTINGS(DatePictures).short):msg.date%%</td>\n"
    "  <td align=\"right\">%%ROUNDSIZE:msg.size%%</td>\n"
    "</tr>\n"
    "<!--%%EMPTYFOR msg-->\n"
    "<tr><td colspan=\"5\">%%HTML:strings.MailboxIsEmpty%%</td></tr>\n"
    "<!--%%ENDFOR msg-->\n"
    "</table>\n"
    "<form method=\"post\" action=\"Mailbox.wssp\">\n"
    "<select name=\"Sort\"><!--%%ENUMMENU sortField DEFAULT \"Date\" IN sortFields DISPLAY "
    "TRANSLATE(sortFields USING strings.SortNames)--></select>\n"
    "<select name=\"Limit\"><!--%%NUMERICMENU pageSize DEFAULT \"20\" IN (10, 20, 50, 100, 200)--></select>\n"
    "<select name=\"Move\"><!--%%MAILBOXMENU targetMailbox IN mailboxes NOINBOX--></select>\n"
    "<!--%%IF EXISTS(session.filter) & NOT(EQUALS(session.filter AND \"\"))-->\n"
    "<p>%%HTML:strings.Filtered%% &quot;%%HTML:session.filter%%&quot;</p>\n"
    "<!--%%ENDIF-->\n"
    "<!--%%IF ISSTRING(alert) | ISARRAY(alerts)--><div class=\"alert\">%%JAVASCRIPT:alert%%</div><!--%%ENDIF-->\n"
    "<input type=\"submit\" name=\"Update\" value=\"%%HTML:strings.Update%%\">\n"
    "<p>%%INDEX1:msg%% / %%SIZE:total%% &middot; %%LOCALDATETIME:now%% &middot; "
    "<!--%%DAYTIMEMENU wakeUp DEFAULT \"480\" PERIOD 30--></p>\n"
    "</form>\n";

// Owns a fresh temporary directory for the benchmark pages; the destructor removes exactly the
// four names it knows, then the directory itself.
class ScratchPages {
 public:
  ScratchPages() {
    // mkdtemp replaces the trailing X's in place, so `pattern` becomes the real directory name; a
    // failure aborts, since no benchmark can run without it.
    char pattern[] = "/tmp/wssp-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    write("header.wssp", kHeader);
  }
  ~ScratchPages() {
    for (const char* name : {"header.wssp", "page50k.wssp", "page1m.wssp", "deep.wssp"}) {
      ::unlink((dir_ + "/" + name).c_str());
    }
    ::rmdir(dir_.c_str());
  }
  ScratchPages(const ScratchPages&) = delete;
  ScratchPages& operator=(const ScratchPages&) = delete;

  // Writes `text` to dir_/name, replacing any earlier file, and returns the full path; a failed
  // open or a short write aborts rather than timing a missing page.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
    std::fclose(file);
    return path;
  }

 private:
  std::string dir_;
};

// Appends whole blocks until the text reaches `bytes`, so the page is at least that long and
// overshoots by less than one block plus the closing line.
std::string realistic_page(std::size_t bytes) {
  std::string page = "<!--%%INCLUDE \"header.wssp\"-->\n<body>\n";
  while (page.size() < bytes) page += kBlock;
  return page + "</body></html>\n";
}

// One expression, "a" followed by ".b" links: for 1 MB, 524287 appends bring the size from 3 to
// 1048577, and the closing "%%" makes 1048579 bytes.
std::string deep_page(std::size_t bytes) {
  std::string page = "%%a";
  while (page.size() < bytes) page += ".b";
  return page + "%%";
}

// Created on the first call and shared by all three benchmarks, so the header file is written only
// once.
ScratchPages& pages() {
  static ScratchPages* const scratch = new ScratchPages;
  return *scratch;
}

// Each iteration loads the page from disk and frees it when the unique_ptr leaves scope, so the
// timing covers both load and free; items count pages, and bytes count the page size per load.
void load_pages(benchmark::State& state, const std::string& path, std::size_t size) {
  long nodes = 0;
  for (auto _ : state) {
    std::unique_ptr<cgp::WSSPPage> page = cgp::WSSPPage::load(path);
    if (!page) {
      state.SkipWithError("the page does not load");
      return;
    }
    // Sampled while the page is still held, so the counter reports the node count of the last
    // loaded page.
    nodes = cgp::WSSPPage::live_nodes();
    // Keeps the compiler from discarding the loaded page.
    benchmark::DoNotOptimize(page.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<long>(size));
  state.counters["nodes"] = static_cast<double>(nodes);
}

// The page text is built and written before load_pages starts timing, so file creation is not
// measured.
void BM_Realistic50KB(benchmark::State& state) {
  const std::string text = realistic_page(50 * 1024);
  load_pages(state, pages().write("page50k.wssp", text), text.size());
}

void BM_Realistic1MB(benchmark::State& state) {
  const std::string text = realistic_page(1024 * 1024);
  load_pages(state, pages().write("page1m.wssp", text), text.size());
}

void BM_DeepExpression1MB(benchmark::State& state) {
  const std::string text = deep_page(1024 * 1024);
  load_pages(state, pages().write("deep.wssp", text), text.size());
}

// Units are chosen so each result is a readable number: microseconds for the small page,
// milliseconds for the 1 MB ones.
BENCHMARK(BM_Realistic50KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Realistic1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepExpression1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
