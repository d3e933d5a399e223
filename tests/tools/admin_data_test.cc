// tarnwick-admin data, end to end through the built binary.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/temp_dir.h"
#include "tools/admin_runner.h"

namespace {

using testing_support::run_admin;
using testing_support::TempDir;

// Fixture shared by every AdminData test. Each entry feeds a specific expectation: a few bytes
// before the opening brace, a quoted value with a space, nested lists and dictionaries, and a
// bracketed data block. It also holds a key spelled like the JSON tag "#data", escaped bytes that
// are not text, control escapes with an embedded NUL, and a value that starts with '#'. Get and
// JsonRoundTripIsLossless compare against the exact text of these entries.
const char kSettings[] =
    "\xEF\xBB\xBF{\n"
    "  Password = \"s3cret word\";\n"
    "  prefs = { list = (a, \"C:\\\\temp\", [QUJD], { k = v; }); Count = 7; };\n"
    "  \"#data\" = { \"#data\" = z; };\n"
    "  odd = \"\\192\\173\";\n"
    "  text = \"line\\eTab\\t\\\"quoted\\\" \\000nul\";\n"
    "  Stamp = #T01-01-2000_00:00:00\n"
    "}\n";

// SetUp writes account.settings into a fresh TempDir before each test body runs, so a test may
// overwrite any other file in dir_ without affecting other tests.
class AdminData : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("account.settings", kSettings); }
  // Expected output is built from the same absolute path the tool receives, because the tool
  // echoes each path as it was given.
  std::string path(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
};

// check prints one verdict line per argument, in argument order, and exits 1 when any of them is
// not ok. A missing file and a directory both count as unreadable, not invalid.
TEST_F(AdminData, Check) {
  dir_.write("bad.data", "{ a = ; }");
  // The four arguments cover the four verdicts: a good file, a syntax error, an absent name and a
  // directory.
  auto run = run_admin({"data", "check", path("account.settings"), path("bad.data"), path("missing"), dir_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, path("account.settings") + ": ok\n" + path("bad.data") + ": invalid\n" + path("missing") +
                         ": unreadable\n" + dir_.path() + ": unreadable\n");
  // The library's own diagnostic goes to standard error, unchanged.
  EXPECT_NE(run.err.find("* while parsing \"" + path("bad.data") + "\" file: syntax error : near \";\""),
            std::string::npos)
      << run.err;

  // -C changes directory first, so the relative name resolves inside dir_ and is echoed as typed.
  // "-" reads standard input, here the bare word abc, which parses as valid data.
  run = run_admin({"-C", dir_.path(), "data", "check", "account.settings", "-"}, "abc");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "account.settings: ok\n-: ok\n");
}

TEST_F(AdminData, FmtWritesWhatSaveWrites) {
  // The result on standard output is reused below, both as fmt's own input and as the expected
  // content of the -o file.
  auto run = run_admin({"data", "fmt", path("account.settings")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Formatting is a fixed point, and -o goes through the atomic save keeping the mode.
  dir_.write("formatted", run.out);
  auto again = run_admin({"data", "fmt", path("formatted")});
  EXPECT_EQ(again.out, run.out);
  // The file starts as "old" with mode 0600, so both the replaced content and the kept mode can be
  // seen after the save.
  dir_.write("out.settings", "old");
  ASSERT_EQ(::chmod(path("out.settings").c_str(), 0600), 0);
  auto to_file = run_admin({"data", "fmt", path("account.settings"), "-o", path("out.settings")});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.out, "");
  // The saved file lacks the final newline that standard output ends with, hence the appended "\n"
  // before comparing.
  EXPECT_EQ(dir_.read("out.settings") + "\n", run.out);
  struct stat info;
  ASSERT_EQ(::stat(path("out.settings").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Invalid input writes nothing anywhere.
  dir_.write("bad.data", "( a, )");
  // -o names the file written above, whose content is checked again after this refused run.
  auto bad = run_admin({"data", "fmt", path("bad.data"), "-o", path("out.settings")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("tarnwick-admin: " + path("bad.data") + ": invalid"), std::string::npos) << bad.err;
  // out.settings still holds the earlier formatted text, so the failed run left the target
  // untouched.
  EXPECT_EQ(dir_.read("out.settings") + "\n", run.out);
  // The parent directory does not exist, so the save cannot succeed and the run ends with status
  // 1.
  auto unwritable = run_admin({"data", "fmt", path("account.settings"), "-o", path("no/such/dir")});
  EXPECT_EQ(unwritable.status, 1);
}

// Paths are split on dots, and numeric parts index lists from zero: prefs.list.1 is the second
// element. Strings print with their escapes resolved, a data block prints its text, and a
// dictionary prints in formatted form after a leading newline.
TEST_F(AdminData, Get) {
  struct Case {
    const char* path;
    std::string out;
  } cases[] = {
      {"Password", "s3cret word\n"},
      {"prefs.Count", "7\n"},
      {"prefs.list.1", "C:\\temp\n"},
      {"prefs.list.2", "QUJD\n"},
      {"prefs.list.3", "\n{\n  k = v;\n}\n"},
      {"text", std::string("line\nTab\t\"quoted\" \0nul\n", 23)},
      {"Stamp", "#T01-01-2000_00:00:00\n"},
  };
  for (const auto& c : cases) {
    auto run = run_admin({"data", "get", path("account.settings"), c.path});
    EXPECT_EQ(run.status, 0) << c.path << run.err;
    EXPECT_EQ(run.out, c.out) << c.path;
  }
  // These are an absent key, an index past the four-element list, a step into a string, and a key
  // that differs from prefs.Count only in case. Lookup is case-sensitive.
  for (const char* missing : {"nothing", "prefs.list.9", "Password.x", "prefs.count"}) {
    auto run = run_admin({"data", "get", path("account.settings"), missing});
    EXPECT_EQ(run.status, 1) << missing;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tarnwick-admin: " + path("account.settings") + ": " + missing + ": not found\n");
  }
}

TEST_F(AdminData, JsonRoundTripIsLossless) {
  auto json = run_admin({"data", "to-json", path("account.settings")});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"#data\": {\n    \"#dict\": {\n      \"#data\": \"z\"\n    }\n  }"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"odd\": {\n    \"#bytes\": \"wK0=\"\n  }"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\n        \"#data\": \"QUJD\"\n      }"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"text\": \"line\\nTab\\t\\\"quoted\\\" \\u0000nul\""), std::string::npos) << json.out;

  // Reading that JSON back must produce exactly what fmt produces from the original file, which
  // shows the tagging loses nothing.
  dir_.write("value.json", json.out);
  auto back = run_admin({"data", "from-json", path("value.json")});
  ASSERT_EQ(back.status, 0) << back.err;
  auto original = run_admin({"data", "fmt", path("account.settings")});
  EXPECT_EQ(back.out, original.out);

  // The same text Python's json module writes for the same value.
  if (std::system("python3 -c 'import json' 2>/dev/null") == 0) {
    // Python reloads the file and dumps it with a two-space indent, sorted keys and non-ASCII left
    // unescaped. Matching its text byte for byte pins to-json's layout and key order.
    const std::string command = "python3 -c \"import json,sys; v=json.load(open(sys.argv[1])); "
                                "sys.stdout.write(json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False)+'\\n')\" " +
                                path("value.json") + " > " + path("python.json");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(dir_.read("python.json"), json.out);
  }
}

// Each refusal names the offending value as a JSON pointer. In /a~1b~0, a '/' inside a key is
// written ~1 and '~' is written ~0. An empty key gives "/", a key with a carriage return appears
// raw, and the whole document is "".
TEST_F(AdminData, FromJsonRefusesWhatCannotBeStored) {
  struct Case {
    const char* json;
    const char* message;  // after "tarnwick-admin: -: "
  } cases[] = {
      {"{\"a\": [1, null]}", "JSON pointer \"/a/1\": null has no counterpart in the data format"},
      {"{\"a/b~\": \"x\\ry\"}", "JSON pointer \"/a~1b~0\": a carriage return cannot be stored"},
      {"{\"\": 1}", "JSON pointer \"/\": the empty key cannot be stored"},
      {"{\"k\\r\": 1}", "JSON pointer \"/k\r\": a key with a carriage return cannot be stored"},
      {"{\"a\": 1, \"a\": 2}", "JSON pointer \"/a\": repeated key"},
      {"{\"d\": {\"#data\": \"QQ=\"}}", "JSON pointer \"/d/#data\": not a base64 string"},
      {"{\"#bytes\": 5}", "JSON pointer \"/#bytes\": not a base64 string"},
      {"{\"#dict\": []}", "JSON pointer \"/#dict\": not an object"},
      {"null", "JSON pointer \"\": null has no counterpart in the data format"},
  };
  for (const auto& c : cases) {
    auto run = run_admin({"data", "from-json", "-"}, c.json);
    EXPECT_EQ(run.status, 1) << c.json;
    EXPECT_EQ(run.out, "") << c.json;
    EXPECT_EQ(run.err, std::string("tarnwick-admin: -: ") + c.message + "\n") << c.json;
  }
  // For a syntax error, the pointer is that of the value being read when parsing stopped. Only the
  // prefix is compared, because the message ends in a byte offset.
  const std::pair<const char*, const char*> invalid[] = {
      {"", "\"\""}, {"{", "\"/\""}, {"[1,]", "\"/1\""}, {"{\"a\" 1}", "\"/a\""},
      {"\"\xff\"", "\"\""}, {"{\"a\": [true, {\"b\": x}]}", "\"/a/1/b\""}};
  for (const auto& c : invalid) {
    auto run = run_admin({"data", "from-json", "-"}, c.first);
    EXPECT_EQ(run.status, 1) << c.first;
    EXPECT_EQ(run.err.rfind(std::string("tarnwick-admin: -: JSON pointer ") + c.second + ": invalid JSON at byte ", 0),
              0u)
        << run.err;
  }
  // 20000 opening brackets exceed the stated limit of 10000 levels, and the refusal names that
  // limit.
  auto deep = run_admin({"data", "from-json", "-"}, std::string(20000, '['));
  EXPECT_EQ(deep.status, 1);
  EXPECT_NE(deep.err.find("nesting deeper than 10000 levels"), std::string::npos) << deep.err;
}

TEST_F(AdminData, FromJsonValues) {
  // Numbers keep their JSON spelling, including 1.50, 1e5 and an integer wider than 64 bits, but
  // those starting with '-' are written quoted. Keys come out sorted, booleans become YES and NO,
  // and the tagged objects turn back into a dictionary and a byte string.
  auto run = run_admin({"data", "from-json", "-"},
                       "{\"n\": [1.50, -0, 1e5, 18446744073709551616, -7], \"b\": [true, false],"
                       " \"w\": {\"#dict\": {\"#data\": \"QQ==\"}}, \"s\": {\"#bytes\": \"wK0=\"}, \"e\": []}");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\n{\n  b = \n  (\n    YES,\n    NO\n  );\n  e = \n  (\n  );\n  n = \n  (\n    1.50,\n    \"-0\",\n"
            "    1e5,\n    18446744073709551616,\n    \"-7\"\n  );\n  s = \"\xc0\xad\";\n  w = \n  {\n"
            "    \"#data\" = \"QQ==\";\n  };\n}\n");
}

// Output of a shell pipeline, for inputs that must be pipes.
std::string shell_output(const std::string& command, int& status) {
  std::string out;
  // popen runs the command through the shell, so pipes and quoting work.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  // A shell ended by a signal gives -1, the same as a failed popen, so no exit code is mistaken
  // for it.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST_F(AdminData, PipesAreReadOnce) {
  // /dev/stdin on a pipe, as <(...) gives: whatever a first look at the input takes is
  // gone when the file is opened again.
  const std::string binary = TARNWICK_ADMIN_BINARY;
  int status = -1;
  // The binary path is wrapped in single quotes for the shell. The input arrives only through the
  // pipe, so a second open of /dev/stdin would find it empty.
  std::string out = shell_output("printf '{ a = b; c = \"x y\"; }' | '" + binary + "' data fmt /dev/stdin", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "\n{\n  a = b;\n  c = \"x y\";\n}\n");
  out = shell_output("printf 'abc' | '" + binary + "' data check /dev/stdin", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "/dev/stdin: ok\n");
  // The input abc is not a list, so looking up index 0 fails with status 1. The diagnostic is
  // discarded.
  out = shell_output("printf 'abc' | '" + binary + "' data get /dev/stdin 0 2>/dev/null", status);
  EXPECT_EQ(status, 1);
}

TEST_F(AdminData, TooDeepForTheReaderIsRefused) {
  // Loadable input whose written form (a ";" after each value) is one entry too deep,
  // and JSON that would make such a file: refused, nothing written.
  std::string text;
  // 3332 nested dictionaries load, as the check on the next lines confirms. Written out with a ';'
  // after each value, they would be one level deeper than the reader accepts.
  for (int i = 0; i < 3332; ++i) text += "{a=";
  text += "x" + std::string(3332, '}');
  dir_.write("deep.data", text);
  ASSERT_EQ(run_admin({"data", "check", path("deep.data")}).status, 0);
  // The file stays "old" to show, in the final check, that neither -o run replaced it.
  dir_.write("out.data", "old");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"data", "fmt", path("deep.data")}, {"data", "fmt", path("deep.data"), "-o", path("out.data")}}) {
    auto run = run_admin(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("nested too deeply"), std::string::npos) << run.err;
  }
  std::string json;
  // 3400 nested arrays are well under from-json's 10000-level reading limit, so this refusal comes
  // from the writing side, the same as for fmt.
  for (int i = 0; i < 3400; ++i) json += "[1, ";
  json += "2" + std::string(3400, ']');
  for (const auto& args : std::vector<std::vector<std::string>>{{"data", "from-json", "-"},
                                                                {"data", "from-json", "-", "-o", path("out.data")}}) {
    auto run = run_admin(args, json);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("nested too deeply"), std::string::npos) << run.err;
  }
  EXPECT_EQ(dir_.read("out.data"), "old");
}

TEST_F(AdminData, UsageErrors) {
  // Each of these command lines must exit 2, print nothing on standard output, and start its
  // diagnostic with the usage prefix.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"nogroup"},
      {"data"},
      {"data", "nosub"},
      {"data", "check"},
      {"data", "fmt"},
      {"data", "fmt", "a", "b"},
      {"data", "fmt", "a", "-o"},
      {"data", "fmt", "a", "--bogus"},
      {"data", "get", "a"},
      {"-C"},
      {"--bogus", "data"},
  };
  for (const auto& args : bad) {
    auto run = run_admin(args);
    // The trace shows the first argument, or nothing for the empty command line.
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tarnwick-admin: usage: ", 0), 0u) << run.err;
  }
  auto help = run_admin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("data "), std::string::npos);
  auto data_help = run_admin({"data", "--help"});
  EXPECT_EQ(data_help.status, 0);
  EXPECT_NE(data_help.out.find("from-json"), std::string::npos);
  auto version = run_admin({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tarnwick-admin ", 0), 0u);
  // A missing -C directory is a runtime failure with status 1, not a usage error.
  auto no_dir = run_admin({"-C", dir_ / "missing", "data", "check", "x"});
  EXPECT_EQ(no_dir.status, 1);
}

}  // namespace
