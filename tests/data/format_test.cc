#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/capture.h"
#include "cgp/data/dataset.h"
#include "cgp/data/escape.h"
#include "cgp/data/scanner.h"
#include "helpers/temp_dir.h"
#include "data/value_builders.h"

namespace {

using cgp::DataSet;
using testing_data::A;
using testing_data::B;
using testing_data::D;
using testing_data::N;
using testing_data::S;

// A short printable form of a value for failure messages.
std::string show(const DataSet& v) {
  if (!v) return "<empty>";
  switch (v->kind) {
    case cgp::String: return "S\"" + v->text + "\"";
    case cgp::Data: return "B[" + v->text + "]";
    case cgp::Array: {
      std::string out = "A(";
      for (const auto& e : v->elements) out += show(e) + ",";
      return out + ")";
    }
    case cgp::Dictionary: {
      std::string out = "D{";
      for (const auto& e : v->entries) out += e.first + "=" + show(e.second) + ";";
      return out + "}";
    }
    default: return "Null";
  }
}

class DataFormat : public ::testing::Test {
 protected:
  // Loads `text` from a file; the loader's diagnostics are captured, not shown.
  DataSet load_text(const std::string& text) {
    dir_.write("in.data", text);
    testing_support::CaptureOutput capture;
    DataSet v = DataSet::load(dir_ / "in.data");
    out_ = capture.out();
    err_ = capture.err();
    // The check without values must agree, and say the same on a failure.
    capture.clear();
    EXPECT_EQ(DataSet::check(dir_ / "in.data"), v->kind != cgp::Null) << text;
    EXPECT_EQ(capture.out(), out_) << text;
    return v;
  }
  std::string save_text(const DataSet& v) {
    EXPECT_TRUE(DataSet::save(v, dir_ / "out.data"));
    return dir_.read("out.data");
  }

  testing_support::TempDir dir_;
  std::string out_, err_;
};

struct LoadCase {
  std::string text;
  DataSet expected;
};

TEST_F(DataFormat, LoadsWhatTheServerWrites) {
  const LoadCase cases[] = {
      {"abc", S("abc")},
      {"a, b", A({S("a"), S("b")})},
      {"{ a = b }", D({{"a", S("b")}})},
      {"{ a = b; }", D({{"a", S("b")}})},
      {"( a; )", A({S("a")})},
      {"()", A({})},
      {"{}", D({})},
      {"( ( x ) )", A({A({S("x")})})},
      {"{ k = (1, 2); d = { x = y; }; }", D({{"k", A({S("1"), S("2")})}, {"d", D({{"x", S("y")}})}})},
      {"{ a = 1; a = 2; }", D({{"a", S("2")}})},  // a repeated key: the last one counts
      {"user@host.dom-x_1", S("user@host.dom-x_1")},
      {"\"a b\"", S("a b")},
      {"\"\"", S("")},
      {"\"q\\\"q\"", S("q\"q")},
      {"\"C:\\\\temp\"", S("C:\\temp")},
      {"\"l1\\el2\\nl3\"", S("l1\nl2\nl3")},
      {"\"t\\tt\"", S("t\tt")},
      {"\"T\\Tt\"", S("T\\Tt")},          // upper case stays as written
      {"\"r\\rr\\E\"", S("r\\rr\\E")},     // \r is accepted but not decoded
      {"\"\\\\e\"", S("\\e")},             // decoded once: backslash, e
      {"\"\\065\\000x\"", S(std::string("A\0x", 3))},
      {"\"\\300\"", S("\\300")},           // above 255 it stays
      {"\"raw\nline\"", S("raw\nline")},
      {"[QUJD]", B("ABC")},
      {"[QQ==]", B("A")},
      {"[QQ]", B("A")},
      {"[]", B("")},
      {"( [], x )", A({B(""), S("x")})},
      {"#T01-01-2000_00:00:00", S("#T01-01-2000_00:00:00")},
      {"( #T01-01-2000, x )\n)", A({S("#T01-01-2000, x )")})},  // runs to the line end
      {"( #Ta\\eb\n)", A({S("#Ta\nb")})},  // #T items keep the mail server's unescaping
      {"\xEF\xBB\xBF{ a = b; }", D({{"a", S("b")}})},
      {"{ \"a\\\"b\" = x; \"\" = y; }", D({{"a\"b", S("x")}, {"", S("y")}})},
      {"abc;", S("abc")},
      {"\r\n  {\r\n a = b;\r\n}\r\n", D({{"a", S("b")}})},
  };
  for (const auto& c : cases) {
    DataSet v = load_text(c.text);
    EXPECT_TRUE(cgp::equal_values(v, c.expected)) << c.text << " gave " << show(v);
    EXPECT_EQ(out_, "") << c.text;
  }
}

TEST_F(DataFormat, RejectsMalformedInput) {
  const std::string bad[] = {
      "",
      "   \n",
      "{ a = b; ; }",
      "( a, b, )",
      "( a, b",
      "{ a = b",
      "{ a }",
      "{ (x) = y; }",
      "{ [QQ] = y; }",
      "a b",
      "\"unterminated",
      "\"bad \\x escape\"",
      "\"\\12\"",
      "[QQ!]",
      "abc \xEF\xBB\xBF",
      "\n\xEF\xBB\xBF abc",
      std::string("\"nul\0\"", 6),
      "a ) b",
      "==",
  };
  for (const auto& text : bad) {
    DataSet v = load_text(text);
    EXPECT_EQ(v->kind, cgp::Null) << text << " gave " << show(v);
    EXPECT_NE(out_.find("* while parsing \""), std::string::npos) << text;
  }
}

TEST_F(DataFormat, SyntaxErrorLine) {
  load_text("{\n  a = b;\n  c = ,\n}");
  EXPECT_EQ(out_, "* while parsing \"" + (dir_ / "in.data") + "\" file: syntax error : near \",\" (2:7)\n");
  // At the end of input the near text is empty; CR LF counts two lines.
  load_text("{ a = b;\r\n");
  EXPECT_EQ(out_, "* while parsing \"" + (dir_ / "in.data") + "\" file: syntax error : near \"\" (2:0)\n");
  // A raw line feed in the offending token would split the line on the protocol stream.
  load_text("( a \"x\ny\" )");
  EXPECT_EQ(out_, "* while parsing \"" + (dir_ / "in.data") + "\" file: syntax error : near \"\"x y\"\" (0:9)\n");
  load_text("( a #Tbad\r\n");
  EXPECT_EQ(out_.find('\r'), std::string::npos);
  EXPECT_NE(out_.find("near \"#Tbad \""), std::string::npos) << out_;
}

TEST_F(DataFormat, ControlBytesInThePathBecomeBlanks) {
  const std::string name = dir_ / "odd\nname\r.data";
  testing_support::write_file(name, "{ a = }");
  testing_support::CaptureOutput capture;
  EXPECT_EQ(DataSet::load(name)->kind, cgp::Null);
  const std::string out = capture.out();
  EXPECT_NE(out.find("odd name .data"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(DataFormat, NestingUpToTheParserStack) {
  const int deep = 9000;
  DataSet v = load_text(std::string(deep, '(') + "x" + std::string(deep, ')'));
  ASSERT_EQ(v->kind, cgp::Array);
  int depth = 0;
  DataSet at = v;
  while (at->kind == cgp::Array) {
    at = at->elements[0];
    ++depth;
  }
  EXPECT_EQ(depth, deep);
  EXPECT_EQ(at->text, "x");

  v = load_text(std::string(12000, '(') + "x" + std::string(12000, ')'));
  EXPECT_EQ(v->kind, cgp::Null);
  EXPECT_NE(out_.find("file: memory exhausted : near \"(\""), std::string::npos) << out_;
}

// Standard error at the descriptor level, where the scanner's own messages go.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(fileno(file), 2);
    std::fclose(file);
  }
  ~CaptureStderr() { restore(); }
  std::string text() {
    restore();
    return testing_support::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST_F(DataFormat, MissingDirectoryAndNulPathsGiveNull) {
  testing_support::CaptureOutput capture;
  EXPECT_EQ(DataSet::load(dir_ / "missing.data")->kind, cgp::Null);
  // A directory opens but cannot be read: the load fails, the process goes on.
  CaptureStderr err(dir_ / "stderr.txt");
  EXPECT_EQ(DataSet::load(dir_.path())->kind, cgp::Null);
  EXPECT_EQ(err.text(), "input in flex scanner failed\n");
  dir_.write("a", "abc");
  const std::string with_nul = dir_ / std::string("a\0b", 3);
  EXPECT_EQ(DataSet::load(with_nul)->kind, cgp::Null);
  EXPECT_FALSE(DataSet::save(S("x"), with_nul));
  EXPECT_EQ(dir_.read("a"), "abc");
  // And the next load still works.
  EXPECT_EQ(DataSet::load(dir_ / "a")->text, "abc");
  EXPECT_EQ(capture.out(), "");
}

TEST_F(DataFormat, ByteOrderMarkDependsOnlyOnTheFile) {
  // A previous file that ended mid-line must not leave the column behind.
  EXPECT_EQ(load_text("abc")->text, "abc");
  EXPECT_EQ(load_text("\xEF\xBB\xBF" "def")->text, "def");
  EXPECT_EQ(load_text("x,\n  y")->elements.size(), 2u);
  EXPECT_EQ(load_text("\xEF\xBB\xBF" "ghi")->text, "ghi");
}

TEST_F(DataFormat, ParentAndTrace) {
  DataSet parent = D({});
  dir_.write("p.data", "{ a = b; }");
  testing_support::CaptureOutput capture;
  DataSet v = DataSet::load(dir_ / "p.data", parent);
  EXPECT_EQ(v->parent.get(), parent.get());
  EXPECT_EQ(capture.out(), "");
  cgp::datasetTrace = true;
  DataSet::load(dir_ / "p.data");
  DataSet::load(dir_ / "none.data");
  cgp::datasetTrace = false;
  EXPECT_EQ(capture.out(), "* Dataset: Loading from file " + (dir_ / "p.data") + "\n" +
                               "* Dataset: Loading from file " + (dir_ / "none.data") + "\n" + "* Dataset: File " +
                               (dir_ / "none.data") + " not found or can't be read\n");
}

TEST_F(DataFormat, WriterLayout) {
  EXPECT_EQ(DataSet::render(D({{"a", S("x")}, {"b", A({S("1"), S("2")})}}), 0),
            "\n{\n  a = x;\n  b = \n  (\n    1,\n    2\n  );\n}");
  const std::pair<DataSet, std::string> cases[] = {
      {S("abc"), "abc"},
      {S("a b"), "\"a b\""},
      {S(""), "\"\""},
      {S("a@b"), "\"a@b\""},
      {S("1.5_x"), "1.5_x"},
      {S("C:\\temp"), "\"C:\\\\temp\""},
      {S("tab\there\r\nx"), "\"tab\\there\\ex\""},
      {S(std::string("a\0b", 3)), "\"a\\000b\""},
      {B("ABC"), "[QUJD]"},
      {B(""), "[]"},
      {N(), ""},
      {A({}), "\n(\n)"},
      {D({}), "\n{\n}"},
      // Null elements keep their place; Null entries and the empty key are left out.
      {A({N(), S("a")}), "\n(\n  \"\",\n  a\n)"},
      {D({{"n", N()}, {"", S("e")}, {"k", S("v")}}), "\n{\n  k = v;\n}"},
      {D({{"a\"b", S("1")}, {"c\\d", S("2")}}), "\n{\n  \"a\\\"b\" = 1;\n  \"c\\\\d\" = 2;\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataSet::render(c.first, 0), c.second) << show(c.first);
  std::ostringstream os;
  os << cgp::Level(1, A({S("x")}));
  EXPECT_EQ(os.str(), "\n  (\n    x\n  )");
}

TEST_F(DataFormat, KeysDifferingOnlyByCrCollapseToOne) {
  DataSet v = D({{"a\r", S("cr")}, {"a", S("plain")}, {"b\rz", S("1")}, {"ba", S("2")}, {"\r", S("only cr")}});
  const std::string saved = save_text(v);
  EXPECT_EQ(saved, "\n{\n  a = plain;\n  ba = 2;\n  bz = 1;\n}");
  EXPECT_EQ(save_text(load_text(saved)), saved);
}

TEST_F(DataFormat, SaveReplacesAtomicallyAndKeepsTheMode) {
  const std::string path = dir_ / "account.settings";
  dir_.write("account.settings", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(DataSet::save(D({{"k", S("v")}}), path));
  EXPECT_EQ(dir_.read("account.settings"), "\n{\n  k = v;\n}");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A symbolic link stays a link; its target is replaced.
  const std::string link = dir_ / "link.settings";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(DataSet::save(S("via link"), link));
  EXPECT_EQ(dir_.read("account.settings"), "\"via link\"");
  struct stat link_info;
  ASSERT_EQ(::lstat(link.c_str(), &link_info), 0);
  EXPECT_TRUE(S_ISLNK(link_info.st_mode));

  // Nothing is left beside it.
  int entries = 0;
  for (const char* name : {"account.settings", "link.settings"}) entries += ::access((dir_ / name).c_str(), F_OK) == 0;
  EXPECT_EQ(entries, 2);
  EXPECT_FALSE(DataSet::save(S("x"), dir_ / "no-such-dir/file"));
  EXPECT_FALSE(DataSet::save(S("x"), dir_.path()));
}

TEST_F(DataFormat, FailedWriteLeavesTheOldFile) {
  const std::string path = dir_ / "big.settings";
  dir_.write("big.settings", "{ keep = me; }");
  // A file-size limit makes the write fail as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = DataSet::save(S(std::string(5000, 'x')), path);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(saved);
  EXPECT_EQ(dir_.read("big.settings"), "{ keep = me; }");
  EXPECT_EQ(::system(("test $(ls -A '" + dir_.path() + "' | wc -l) -eq 1").c_str()), 0) << "temporary file left";
}

TEST_F(DataFormat, ReadOnlyTargetIsRefused) {
  // The directory would allow a rename over the file; the file's own mode must still count.
  const std::string path = dir_ / "ro.settings";
  dir_.write("ro.settings", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  // Root writes through any mode: save as an ordinary user in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    ::_exit(DataSet::save(S("y"), path) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved over a read-only file, 3: setuid failed";
  EXPECT_EQ(dir_.read("ro.settings"), "x");
  ::chmod(dir_.path().c_str(), 0700);
}

// Values the writer and reader must carry: backslashes, TAB, CR, NUL, quotes,
// empty keys, Null elements, empty Data, nesting.
class ValueGenerator {
 public:
  explicit ValueGenerator(unsigned seed) : random_(seed) {}

  DataSet value(int depth) {
    const int pick = static_cast<int>(random_() % (depth > 5 ? 3 : 6));
    switch (pick) {
      case 0: return S(text());
      case 1: return B(bytes());
      case 2: return random_() % 8 == 0 ? N() : S(text());
      case 3:
      case 4: {
        DataSet a(cgp::Array);
        const int n = static_cast<int>(random_() % 5);
        for (int i = 0; i < n; ++i) a->elements.push_back(value(depth + 1));
        return a;
      }
      default: {
        DataSet d(cgp::Dictionary);
        const int n = static_cast<int>(random_() % 5);
        for (int i = 0; i < n; ++i) d->entries[text()] = value(depth + 1);
        return d;
      }
    }
  }

 private:
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", "_", ".", "\\", "\\\\", "\"", "\t", "\r", "\n", "\\e",
                                         "\\t", "\\n", std::string("\0", 1).c_str(), " ", "#T", "=", ";",
                                         "\xEF\xBB\xBF", "\xC3\xA9", "\\065", "[", "("};
    std::string out;
    const int n = static_cast<int>(random_() % 6);
    for (int i = 0; i < n; ++i) {
      const std::size_t k = random_() % (sizeof pieces / sizeof pieces[0]);
      if (k == 14) {
        out.push_back('\0');
      } else {
        out += pieces[k];
      }
    }
    return out;
  }
  std::string bytes() {
    std::string out;
    const int n = static_cast<int>(random_() % 5);
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(random_() % 256));
    return out;
  }
  std::mt19937 random_;
};

// What a value becomes after a save and a load: CRs gone from strings and keys,
// empty keys and Null entries dropped, Null elements turned into "".
DataSet expected_after_round_trip(const DataSet& v) {
  if (!v || v->kind == cgp::Null) return N();
  DataSet out(v->kind);
  if (v->kind == cgp::String) {
    for (const char c : v->text) {
      if (c != '\r') out->text.push_back(c);
    }
  } else if (v->kind == cgp::Data) {
    out->text = v->text;
  } else if (v->kind == cgp::Array) {
    for (const auto& e : v->elements) {
      out->elements.push_back(e->kind == cgp::Null ? S("") : expected_after_round_trip(e));
    }
  } else if (v->kind == cgp::Dictionary) {
    // Of keys that differ only by CRs the one without CR wins, else the lowest.
    const std::map<std::string, DataSet> sorted(v->entries.begin(), v->entries.end());
    std::map<std::string, bool> exact_held;
    for (const auto& e : sorted) {
      if (e.second->kind == cgp::Null) continue;
      std::string key;
      for (const char c : e.first) {
        if (c != '\r') key.push_back(c);
      }
      if (key.empty()) continue;
      const bool exact = key.size() == e.first.size();
      if (out->entries.count(key) == 0 || (exact && !exact_held[key])) {
        out->entries[key] = expected_after_round_trip(e.second);
        exact_held[key] = exact;
      }
    }
  }
  return out;
}

TEST_F(DataFormat, RoundTripOfGeneratedValues) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    ValueGenerator generator(seed);
    DataSet v = generator.value(0);
    const std::string saved = DataSet::render(v, 0);
    DataSet back = load_text(saved);
    if (v->kind == cgp::Null) {
      EXPECT_EQ(saved, "");
      EXPECT_EQ(back->kind, cgp::Null);
      continue;
    }
    ASSERT_EQ(out_, "") << "seed " << seed << ": " << saved;
    DataSet expected = expected_after_round_trip(v);
    EXPECT_TRUE(cgp::equal_values(back, expected))
        << "seed " << seed << ": " << saved << "\n gave " << show(back) << "\n expected " << show(expected);
    EXPECT_EQ(DataSet::render(back, 0), saved) << "seed " << seed;
  }
}

TEST_F(DataFormat, RoundTripOfDeepNesting) {
  // Alternating dictionaries and arrays, as deep as the reader's stack allows for them.
  DataSet root = D({});
  DataSet at = root;
  for (int i = 0; i < 1500; ++i) {
    DataSet next = i % 2 == 0 ? A({S("x\\y")}) : D({{"k\t", S("")}});
    if (at->kind == cgp::Dictionary) {
      at->entries["d"] = next;
    } else {
      at->elements.push_back(next);
    }
    at = next;
  }
  const std::string saved = DataSet::render(root, 0);
  DataSet back = load_text(saved);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(cgp::equal_values(back, root));
  EXPECT_EQ(DataSet::render(back, 0), saved);
}

TEST_F(DataFormat, TwoThreadsLoadAtOnce) {
  dir_.write("one.data", "{ a = (1, 2, 3); b = \"x y\"; }");
  dir_.write("two.data", "( [QUJD], { k = v; } )");
  testing_support::CaptureOutput capture;
  auto work = [this](const std::string& name, int kind) {
    for (int i = 0; i < 200; ++i) {
      DataSet v = DataSet::load(dir_ / name);
      if (v->kind != kind) ADD_FAILURE() << name;
    }
  };
  std::thread a(work, "one.data", cgp::Dictionary);
  std::thread b(work, "two.data", cgp::Array);
  a.join();
  b.join();
}

// Drives the scanner alone: the router mode's tokens (its grammar lives elsewhere).
std::vector<std::pair<int, std::string>> router_tokens(const std::string& path) {
  std::vector<std::pair<int, std::string>> tokens;
  hlb::ScopedLock hold(cgp::parser::parse_lock());
  std::FILE* file = std::fopen(path.c_str(), "r");
  cgp::parser::set_input(file, path);
  cgp::parser::enter_router_mode();
  bool failed = false;
  for (int token; (token = cgp::parser::next_token(failed)) != 0 && tokens.size() < 100;) {
    const bool has_text = token == cgp::parser::ROUTER_WORD || token == cgp::parser::ROUTER_QUOTED;
    tokens.emplace_back(token, has_text ? cgp::parser::tokenText : "");
  }
  cgp::parser::release_input();
  std::fclose(file);
  return tokens;
}

TEST_F(DataFormat, RouterModeTokens) {
  using namespace cgp::parser;
  dir_.write("Router.data", "Relay: <a@b> = c@d.e ; comment\n\"x y\"@dom = [1.2.3.4]\nlast=x");
  const std::vector<std::pair<int, std::string>> expected = {
      {ROUTER_PREFIX, ""}, {LESS, ""},   {ROUTER_WORD, "a@b"}, {GREATER, ""},     {EQUALS, ""},
      {ROUTER_WORD, "c@d.e"}, {LINEEND, ""}, {ROUTER_QUOTED, "\"x y\"@dom"}, {EQUALS, ""},
      {ROUTER_WORD, "[1.2.3.4]"}, {LINEEND, ""}, {ROUTER_WORD, "last"}, {EQUALS, ""}, {ROUTER_WORD, "x"},
      {LINEEND, ""}};
  EXPECT_EQ(router_tokens(dir_ / "Router.data"), expected);
  // The made-up line end comes again on the next load, also of a changed file.
  dir_.write("Router.data", "a = b");
  const std::vector<std::pair<int, std::string>> second = {
      {ROUTER_WORD, "a"}, {EQUALS, ""}, {ROUTER_WORD, "b"}, {LINEEND, ""}};
  EXPECT_EQ(router_tokens(dir_ / "Router.data"), second);
  EXPECT_EQ(router_tokens(dir_ / "Router.data"), second);
  // A prefix is one only at the start of a line.
  dir_.write("Router.data", "x Relay: y");
  const std::vector<std::pair<int, std::string>> mid = {
      {ROUTER_WORD, "x"}, {ROUTER_WORD, "Relay"}, {BADCHAR, ""}, {ROUTER_WORD, "y"}, {LINEEND, ""}};
  EXPECT_EQ(router_tokens(dir_ / "Router.data"), mid);
}

TEST_F(DataFormat, PageModeTokens) {
  using namespace cgp::parser;
  dir_.write("inc.wssp", "INCLUDED");
  dir_.write("page.wssp", "<b>%%HTML:name%% <!--%%IF exists(Settings(\"x\")) & y.2 -->\n"
                          "<!--%%INCLUDE \"inc.wssp\"-->%% a %%");
  hlb::ScopedLock hold(parse_lock());
  std::FILE* file = std::fopen((dir_ / "page.wssp").c_str(), "r");
  // An INCLUDE names a file beside the including page.
  set_input(file, dir_ / "page.wssp");
  enter_page_mode();
  bool failed = false;
  std::vector<int> tokens;
  std::string texts;
  for (int token; (token = next_token(failed)) != 0 && tokens.size() < 100;) {
    tokens.push_back(token);
    if (token == 280 || token == 278 || token == 279 || token == 281) texts += tokenText + "|";
  }
  release_input();
  std::fclose(file);
  EXPECT_FALSE(failed);
  const std::vector<int> expected = {280, 280, 330, 278, 277, 280, 356, 292, 290, 281, 261, 261,
                                     286, 278, 287, 279, 275, 280, 280, 276, 278, 277};
  EXPECT_EQ(tokens, expected);
  EXPECT_EQ(texts, "<|b>|name| |x|y|2|\n|INCLUDED|a|");
}

}  // namespace

namespace more {

using cgp::DataSet;
using testing_data::A;
using testing_data::D;
using testing_data::S;

// Wraps `leaf` in `levels` containers made by `wrap`.
DataSet nest(int levels, DataSet leaf, DataSet (*wrap)(const DataSet&)) {
  for (int i = 0; i < levels; ++i) leaf = wrap(leaf);
  return leaf;
}

DataSet in_dictionary(const DataSet& inner) { return D({{"a", inner}}); }
DataSet second_in_dictionary(const DataSet& inner) { return D({{"a", S("1")}, {"b", inner}}); }
DataSet second_in_array(const DataSet& inner) { return A({S("1"), inner}); }
DataSet first_in_array(const DataSet& inner) { return A({inner}); }

class DeepSave : public DataFormat {};

// The writer adds what a reader's stack must hold (a ";" after every dictionary value,
// the "," between elements): a value that loads may not load again once saved. Such a
// save must fail and leave the old file, not write a file that loses everything.
TEST_F(DeepSave, ValuesTooDeepForTheReaderAreNotWritten) {
  struct Case {
    const char* name;
    DataSet (*wrap)(const DataSet&);
    int loadable;  // the deepest nesting whose saved text still loads
    bool load;     // check by loading too (the indentation makes deep arrays' text large)
  };
  const Case cases[] = {
      {"first in dictionary", in_dictionary, 3331, true},
      {"second in dictionary", second_in_dictionary, 2498, true},
      {"second in array", second_in_array, 3332, false},
      {"first in array", first_in_array, 9995, false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(DataSet::fits_reader(nest(c.loadable, S("x"), c.wrap))) << c.name;
    EXPECT_FALSE(DataSet::fits_reader(nest(c.loadable + 1, S("x"), c.wrap))) << c.name;
    if (!c.load) continue;
    const DataSet fits = nest(c.loadable, S("x"), c.wrap);
    EXPECT_TRUE(cgp::equal_values(load_text(DataSet::render(fits, 0)), fits)) << c.name;
    EXPECT_EQ(load_text(DataSet::render(nest(c.loadable + 1, S("x"), c.wrap), 0))->kind, cgp::Null) << c.name;
  }
  const std::string path = dir_ / "deep.settings";
  dir_.write("deep.settings", "old");
  EXPECT_FALSE(DataSet::save(nest(2499, S("x"), second_in_dictionary), path));
  EXPECT_EQ(dir_.read("deep.settings"), "old");
  EXPECT_TRUE(DataSet::save(nest(2498, S("x"), second_in_dictionary), path));

  // A file the reader just takes (no ";" after the innermost value) is refused when
  // saved, since the writer's form would not load.
  std::string text;
  for (int i = 0; i < 3332; ++i) text += "{a=";
  text += "x";
  text += std::string(3332, '}');
  const DataSet loaded = load_text(text);
  ASSERT_EQ(loaded->kind, cgp::Dictionary);
  EXPECT_FALSE(DataSet::fits_reader(loaded));
  EXPECT_TRUE(DataSet::fits_reader(loaded->entries["a"]));
}

TEST_F(DeepSave, LongestFileNameCanBeSaved) {
  // The temporary file beside it must not need a longer name than the system allows.
  const std::string name(255, 'n');
  ASSERT_TRUE(DataSet::save(S("x"), dir_ / name));
  EXPECT_EQ(dir_.read(name), "x");
  ASSERT_TRUE(DataSet::save(S("y"), dir_ / name));
  EXPECT_EQ(dir_.read(name), "y");
  EXPECT_EQ(::system(("test $(ls -A '" + dir_.path() + "' | wc -l) -eq 1").c_str()), 0) << "temporary file left";
}

TEST_F(DeepSave, TraceLinesKeepControlBytesOutOfThePath) {
  const std::string name = dir_ / "a\nb.data";
  testing_support::CaptureOutput capture;
  cgp::datasetTrace = true;
  DataSet::load(name);
  cgp::datasetTrace = false;
  EXPECT_EQ(capture.out(), "* Dataset: Loading from file " + (dir_ / "a b.data") + "\n" + "* Dataset: File " +
                               (dir_ / "a b.data") + " not found or can't be read\n");
}

}  // namespace more
