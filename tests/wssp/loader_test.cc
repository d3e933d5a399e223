// Loading pages: files that are no pages, INCLUDE resolution and refusal, the clean-up
// of failed loads, very deep trees, and loads from several threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgp/data/dataset.h"
#include "helpers/working_dir.h"
#include "wssp/page_helpers.h"

namespace {

using cgp::WSSPPage;
using testing_support::CaptureOutput;
using testing_support::TempDir;
using testing_wssp::tree_of;
using testing_wssp::tree_of_page;

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(WsspLoad, FilesThatAreNoPages) {
  TempDir dir;
  CaptureOutput capture;
  EXPECT_EQ(WSSPPage::load(dir / "missing.wssp"), nullptr);
  // A directory opens but never reads: the load fails, the process goes on.
  EXPECT_EQ(WSSPPage::load(dir.path()), nullptr);
  EXPECT_EQ(WSSPPage::load(std::string("page\0.wssp", 10)), nullptr);
  EXPECT_EQ(capture.out(), "");

  dir.write("empty.wssp", "");
  EXPECT_EQ(tree_of(dir / "empty.wssp"), "sequence\n");
}

TEST(WsspLoad, AFourGibPageIsNotEmpty) {
  TempDir dir;
  // Sparse: 4 GiB on paper, a few bytes on disk. Its size is 0 in 32 bits; the page
  // must still be read, and its first bytes are already a syntax error.
  const std::string path = dir / "huge.wssp";
  dir.write("huge.wssp", "%%%%");
  if (::truncate(path.c_str(), 4LL * 1024 * 1024 * 1024) != 0) GTEST_SKIP() << "no sparse 4 GiB file here";
  CaptureOutput capture;
  EXPECT_EQ(tree_of(path), "<none>");
  EXPECT_NE(capture.out().find("syntax error"), std::string::npos);
}

TEST(WsspLoad, TheDebugFlagAnnouncesEachLoad) {
  TempDir dir;
  dir.write("p.wssp", "x");
  CaptureOutput capture;
  cgp::wsspDebug = true;
  int argument = 0;
  EXPECT_NE(WSSPPage::load(dir / "p.wssp", &argument), nullptr);
  cgp::wsspDebug = false;
  EXPECT_EQ(WSSPPage::loader_argument(), &argument);
  EXPECT_EQ(capture.out(), "* WSSPPage: Loading from file " + (dir / "p.wssp") + "\n");
}

TEST(WsspInclude, NamesResolveInTheIncludingPagesDirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "skin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "skin/parts").c_str(), 0755), 0);
  dir.write("skin/page.wssp", "a<!--%%INCLUDE \"parts/head.wssp\"-->z");
  // head.wssp's own INCLUDE is looked up beside head.wssp, not beside page.wssp.
  dir.write("skin/parts/head.wssp", "b<!--%%INCLUDE\t\"title.wssp\"-->%%x%%c");
  dir.write("skin/parts/title.wssp", "T");
  dir.write("skin/title.wssp", "WRONG");
  // Text on both sides of an INCLUDE meets in one sequence and merges.
  EXPECT_EQ(tree_of(dir / "skin/page.wssp"),
            "sequence\n  text \"abT\"\n  substitution\n    empty\n    name x\n  text \"cz\"\n");

  // The same with a relative page path: the working directory is not the page's.
  std::string relative;
  {
    testing_support::ScopedWorkingDirectory inside(dir.path());
    relative = tree_of("skin/page.wssp");
  }
  EXPECT_EQ(relative, "sequence\n  text \"abT\"\n  substitution\n    empty\n    name x\n  text \"cz\"\n");
}

TEST(WsspInclude, OnlyFilesBelowThePageAreIncluded) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "skin").c_str(), 0755), 0);
  dir.write("secret", "password");
  dir.write("skin/ok.wssp", "fine");
  const std::vector<std::string> refused = {
      "<!--%%INCLUDE \"../secret\"-->",
      "<!--%%INCLUDE \"./../secret\"-->",
      "<!--%%INCLUDE \"sub/../../secret\"-->",
      "<!--%%INCLUDE \"" + (dir / "secret") + "\"-->",
      "<!--%%INCLUDE \"/etc/passwd\"-->",
      "<!--%%INCLUDE \"missing.wssp\"-->",
      "<!--%%INCLUDE \"\"-->",
      "<!--%%INCLUDE \".\"-->",  // a directory
      // The system call would stop at the NUL and open ok.wssp.
      std::string("<!--%%INCLUDE \"ok.wssp\0junk\"-->", 31),
  };
  for (const std::string& page : refused) {
    std::string said;
    EXPECT_EQ(tree_of_page(dir, page, &said, "skin/page.wssp"), "<none>") << page;
    // Refused like a missing file: the directive's end is the bad character.
    EXPECT_NE(said.find("syntax error : near \"-->\""), std::string::npos) << page << "\n" << said;
  }
  // Names that only look like climbing are fine.
  dir.write("skin/..ok", "dots");
  EXPECT_EQ(tree_of_page(dir, "<!--%%INCLUDE \"./..ok\"--><!--%%INCLUDE \"ok.wssp\"-->", nullptr,
                         "skin/page.wssp"),
            "sequence\n  text \"dotsfine\"\n");
}

// Only a plain file can be a page part. A FIFO would hold the load (and the parse lock
// every other load waits for) until someone writes to it; a device such as /dev/zero
// never ends. Both may sit in a skin directory as a link or a node its author made.
TEST(WsspInclude, OnlyPlainFilesAreIncluded) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "fifo-link").c_str()), 0);
  // Should the load open the FIFO and wait, this writer lets it go on (so a fault fails
  // the test instead of hanging it) and then sees an empty part.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      const int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::yield();
    }
  });
  for (const char* name : {"fifo", "fifo-link", "null"}) {
    std::string said;
    EXPECT_EQ(tree_of_page(dir, std::string("a<!--%%INCLUDE \"") + name + "\"-->b", &said), "<none>") << name;
    EXPECT_NE(said.find("syntax error : near \"-->\""), std::string::npos) << name << "\n" << said;
  }
  stop = true;
  writer.join();
  // A link to a plain file beside the page still works.
  dir.write("part.wssp", "P");
  ASSERT_EQ(::symlink("part.wssp", (dir / "part-link").c_str()), 0);
  EXPECT_EQ(tree_of_page(dir, "a<!--%%INCLUDE \"part-link\"-->b"), "sequence\n  text \"aPb\"\n");
}

TEST(WsspInclude, TenLevelsLoadAndTheEleventhFails) {
  TempDir dir;
  // i0 includes i1 ... i(n-1), which holds the text.
  auto chain = [&dir](int levels) {
    for (int i = 0; i < levels; ++i) {
      dir.write("i" + std::to_string(i), "<!--%%INCLUDE \"i" + std::to_string(i + 1) + "\"-->");
    }
    dir.write("i" + std::to_string(levels), "deep");
  };
  chain(10);
  EXPECT_EQ(tree_of(dir / "i0"), "sequence\n  text \"deep\"\n");
  chain(11);
  CaptureOutput capture;
  EXPECT_EQ(tree_of(dir / "i0"), "<none>");
  EXPECT_NE(capture.out().find("\"" + (dir / "i10") + "\" file: syntax error : near \"-->\""), std::string::npos)
      << capture.out();
}

TEST(WsspInclude, ErrorsNameTheIncludedFileAndItsLine) {
  TempDir dir;
  dir.write("part.wssp", "one\ntwo\n%%a b%%");
  std::string said;
  EXPECT_EQ(tree_of_page(dir, "x\n<!--%%INCLUDE \"part.wssp\"-->\n%%ok%%", &said), "<none>");
  EXPECT_EQ(said, "* while parsing \"" + (dir / "part.wssp") + "\" file: syntax error : near \"b\" (2:5)\n");

  // Back in the including page, its own name and lines count again.
  dir.write("part.wssp", "one\ntwo\n");
  EXPECT_EQ(tree_of_page(dir, "x\n<!--%%INCLUDE \"part.wssp\"-->\n%%a b%%", &said), "<none>");
  EXPECT_EQ(said, "* while parsing \"" + (dir / "page.wssp") + "\" file: syntax error : near \"b\" (2:5)\n");
}

TEST(WsspInclude, AnIncludeOfAnEmptyFileLeavesAnEmptyPage) {
  TempDir dir;
  dir.write("empty.wssp", "");
  EXPECT_EQ(tree_of_page(dir, "<!--%%INCLUDE \"empty.wssp\"-->"), "sequence\n");
  EXPECT_EQ(tree_of_page(dir, "a<!--%%INCLUDE \"empty.wssp\"-->b"), "sequence\n  text \"ab\"\n");
  // A block may not start in one file and end in another.
  dir.write("open.wssp", "<!--%%IF x-->");
  EXPECT_EQ(tree_of_page(dir, "<!--%%INCLUDE \"open.wssp\"-->y<!--%%ENDIF-->"), "sequence\n  condition\n    name x\n"
                                                                                 "    sequence\n      text \"y\"\n"
                                                                                 "    empty\n");
  dir.write("cut.wssp", "%%a");
  EXPECT_EQ(tree_of_page(dir, "<!--%%INCLUDE \"cut.wssp\"-->%%"), "<none>");
}

TEST(WsspCleanUp, AFailedLoadFreesItsNodesAndClosesItsFiles) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) {
    dir.write("i" + std::to_string(i), "text " + std::to_string(i) + " %%a.b%%<!--%%IF x-->y<!--%%INCLUDE \"i" +
                                           std::to_string(i + 1) + "\"--><!--%%ENDIF-->");
  }
  dir.write("i10", "<!--%%FORALL a IN b-->%%HTMLSUBST(\"p\",q):z%%<!--%%ENDFOR a--> %%broken");
  // Made by other code before the load: a failed load must leave it alone.
  std::unique_ptr<WSSPPage> mine(new WSSPPage(WSSPPage::kSequence));
  mine->append(new WSSPPage(WSSPPage::kText, 0, "kept"));
  const long nodes_before = WSSPPage::live_nodes();
  const int files_before = open_descriptors();
  {
    CaptureOutput capture;
    EXPECT_EQ(tree_of(dir / "i0"), "<none>");
    EXPECT_NE(capture.out().find("\"" + (dir / "i10") + "\" file: syntax error"), std::string::npos) << capture.out();
  }
  EXPECT_EQ(WSSPPage::live_nodes(), nodes_before);
  EXPECT_EQ(open_descriptors(), files_before);
  EXPECT_EQ(cgp::wssp::dump_tree(*mine), "sequence\n  text \"kept\"\n");

  // A loop check failure takes the same way out.
  {
    CaptureOutput capture;
    EXPECT_EQ(tree_of_page(dir, "<!--%%FORALL a IN b--><!--%%FORALL c IN d-->%%c%%<!--%%ENDFOR c--><!--%%ENDFOR e-->"),
              "<none>");
  }
  EXPECT_EQ(WSSPPage::live_nodes(), nodes_before);
  // And a good load leaves exactly its own tree alive.
  {
    dir.write("good.wssp", "a %%HTMLSUBST(\"p\",\"q\"):z%% <!--%%FORALL a IN b--><!--%%ENDFOR a-->");
    std::unique_ptr<WSSPPage> page = WSSPPage::load(dir / "good.wssp");
    ASSERT_NE(page, nullptr);
    // sequence, text, substitution, format, text "pq", name z, text, loop, name b, 2 empty
    EXPECT_EQ(WSSPPage::live_nodes(), nodes_before + 11) << cgp::wssp::dump_tree(*page);
  }
  EXPECT_EQ(WSSPPage::live_nodes(), nodes_before);
}

// A megabyte of '.b' after one name: a tree about half a million levels deep.
std::string deep_page(std::size_t bytes) {
  std::string page = "%%a";
  page.reserve(bytes + 8);
  while (page.size() < bytes) page += ".b";
  return page;
}

TEST(WsspDeep, AMegabyteExpressionLoadsAndIsFreed) {
  TempDir dir;
  dir.write("deep.wssp", deep_page(1 << 20) + "%%");
  const long nodes_before = WSSPPage::live_nodes();
  {
    std::unique_ptr<WSSPPage> page = WSSPPage::load(dir / "deep.wssp");
    ASSERT_NE(page, nullptr);
    std::size_t depth = 0;
    const WSSPPage* node = page.get();
    while (!node->children.empty()) {
      node = node->children.front()->kind == WSSPPage::kEmpty ? node->children.back() : node->children.front();
      ++depth;
    }
    EXPECT_GT(depth, 500000u);
    EXPECT_EQ(node->text, "a");
  }
  EXPECT_EQ(WSSPPage::live_nodes(), nodes_before);

  // The same depth, then a syntax error: the clean-up path frees it all too.
  dir.write("deep.wssp", deep_page(1 << 20) + ".%%");
  {
    CaptureOutput capture;
    EXPECT_EQ(WSSPPage::load(dir / "deep.wssp"), nullptr);
  }
  EXPECT_EQ(WSSPPage::live_nodes(), nodes_before);
}

TEST(WsspDeep, HandBuiltChainsAreFreedWithoutRecursion) {
  std::unique_ptr<WSSPPage> root(new WSSPPage(WSSPPage::kOperation, WSSPPage::kMember));
  WSSPPage* tip = root.get();
  for (int i = 0; i < 500000; ++i) {
    WSSPPage* next = new WSSPPage(WSSPPage::kOperation, WSSPPage::kMember);
    tip->append(next);
    tip->append(new WSSPPage(WSSPPage::kName, 0, "b"));
    tip = next;
  }
  EXPECT_EQ(tip->root(), root.get());
  root.reset();
}

TEST(WsspThreads, PageAndDataLoadsShareTheScannerSafely) {
  TempDir dir;
  dir.write("part.wssp", "<!--%%FORALL i IN l-->%%HTML:i.name%%<!--%%ENDFOR i-->");
  dir.write("page.wssp", "<html>\n<!--%%INCLUDE \"part.wssp\"-->\n<!--%%IF EXISTS(x)-->y<!--%%ENDIF-->\n");
  dir.write("bad.wssp", "<!--%%INCLUDE \"part.wssp\"--> %%a b%%");
  dir.write("data.settings", "{ a = (1, 2, \"three\"); b = { c = d; }; }");
  const std::string expected_page = tree_of(dir / "page.wssp");
  ASSERT_NE(expected_page, "<none>");
  const std::string expected_data = cgp::DataSet::render(cgp::DataSet::load(dir / "data.settings"), 0);

  CaptureOutput capture;  // the bad page's lines, from every thread
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t == 0 && cgp::DataSet::render(cgp::DataSet::load(dir / "data.settings"), 0) != expected_data) ++wrong;
        if (t != 0 && tree_of(dir / "page.wssp") != expected_page) ++wrong;
        if (t == 2 && WSSPPage::load(dir / "bad.wssp") != nullptr) ++wrong;
      }
    });
  }
  // Nodes made and dropped on another thread meanwhile touch nothing the loads use.
  std::thread maker([&] {
    while (!stop.load()) {
      std::unique_ptr<WSSPPage> node(new WSSPPage(WSSPPage::kSequence));
      node->append(new WSSPPage(WSSPPage::kText, 0, "x"));
    }
  });
  for (std::thread& thread : threads) thread.join();
  stop = true;
  maker.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
