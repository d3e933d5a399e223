/*
 * Checks how Settings reads a settings file. Each entry of a table of file texts is loaded from a
 * fresh temporary directory while console output is captured. The result is then compared field by
 * field with the expected groups, resolved address, port, credentials, interval and exact printed
 * messages. Further tests set a file's modification time by hand to show that reload reads again
 * only when that time differs, and that a missing file is reported on standard error at every
 * attempt. They also show that a re-read keeps a server that no longer resolves and starts in the
 * section where the previous read ended. The last test pins down how entry_value treats the byte
 * after the colon.
 */
#include "gateway/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "helpers/capture.h"
#include "helpers/temp_dir.h"

namespace gateway {
namespace {

using testing_support::CaptureOutput;
using testing_support::TempDir;

// One file's expected outcome; the port is compared only when server is not empty, since an unset
// address leaves no port worth checking.
struct Expected {
  std::vector<std::pair<std::string, std::string>> groups;
  std::string server;  // dotted address, "" for all zero
  int port = 0;
  std::string user, password;
  // Default when no INTERVAL line is read; the table expects INTERVAL: 5 to come out as 300 and
  // INTERVAL: 3 as 180, that is the file's value times 60.
  int interval = 60;
  // Compared with the whole captured standard output, so an extra or a missing message line fails
  // the case.
  std::string out;  // exact standard output
};

struct Case {
  const char* name;
  const char* file;
  Expected expected;
};

// Dotted text of the resolved address, or an empty string when both address and port are zero,
// which is how the table spells an address that was never set.
std::string address_of(const sockaddr_in& address) {
  if (address.sin_addr.s_addr == 0 && address.sin_port == 0) return "";
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// With no GENERAL section at all both lines appear, in this order; a missing port alone gives only
// the first, an unresolvable name only the second.
const char* const kNoServer = "* Error, no news server or port specified in settings file\n";
const char* const kBadServer = "* Error, invalid news server specified in settings file\n";

// The first string of each entry names the behaviour and also becomes the test's name, so names
// must stay distinct after their punctuation becomes underscores.
const Case kCases[] = {
    {"complete",
     "GENERAL\n  SERVER: 127.0.0.1\n  PORT: 119\n  AUTHUSER: reader\n  AUTHPASS: s3cret\n  INTERVAL: 5\n"
     "GROUPS\n  comp.lang.c: c@example.com\n\tde.test: test@example.com\n",
     {{{"comp.lang.c", "c@example.com"}, {"de.test", "test@example.com"}}, "127.0.0.1", 119, "reader", "s3cret", 300, ""}},
    {"port without blank after colon loses its first digit",
     "GENERAL\n  SERVER: 127.0.0.1\n  PORT:119\n", {{}, "127.0.0.1", 19, "", "", 60, ""}},
    {"several blanks after colon", "GENERAL\n  SERVER:    127.0.0.1  \t\n  PORT:   119\n",
     {{}, "127.0.0.1", 119, "", "", 60, ""}},
    {"CR LF and LF CR line ends, last line without end",
     "GENERAL\r\n  SERVER: 127.0.0.1\n\r  PORT: 119\rGROUPS\r\n  a.b: x@y",
     {{{"a.b", "x@y"}}, "127.0.0.1", 119, "", "", 60, ""}},
    {"lower-case headers with trailing words, prefix keys",
     "general settings\n  serverName: 127.0.0.2\n  portnumber: 120\n  intervalMinutes: 2\ngroups follow\n  g: r\n",
     {{{"g", "r"}}, "127.0.0.2", 120, "", "", 120, ""}},
    {"blank before colon stays in the group name",
     "GROUPS\n  alt.test : a@b\n", {{{"alt.test ", "a@b"}}, "", 0, "", "", 60, std::string(kNoServer) + kBadServer}},
    {"groups lines without colon or value add nothing, duplicates stay",
     "GENERAL\n  SERVER: 127.0.0.1\n  PORT: 119\nGROUPS\n  nocolon\n  empty: \n  empty2:\n  a: x\n  a: x\n",
     {{{"a", "x"}, {"a", "x"}}, "127.0.0.1", 119, "", "", 60, ""}},
    {"bracketed header is invalid and its entries ignored",
     "[GENERAL]\n  SERVER: 127.0.0.1\n  PORT: 119\nGROUPS\n  a: x\n",
     {{{"a", "x"}}, "", 0, "", "", 60,
      std::string("* Settings Parser: Invalid Section Found ([GENERAL])\n") + kNoServer + kBadServer}},
    {"password entry that lost its indentation is not echoed",
     "GENERAL\n  SERVER: 127.0.0.1\n  PORT: 119\nAUTHPASS: s3cret\nauthpass s3cret\n",
     {{}, "127.0.0.1", 119, "", "", 60,
      "* Settings Parser: Invalid Section Found (AUTHPASS: *****)\n"
      "* Settings Parser: Invalid Section Found (authpass *****)\n"}},
    {"comments and blank lines",
     "; a comment\nGENERAL\n   ; indented comment\n\n   \t \n  SERVER: 127.0.0.1\n  PORT: 119\n",
     {{}, "127.0.0.1", 119, "", "", 60, ""}},
    {"GENERAL twice overwrites key by key",
     "GENERAL\n  SERVER: 127.0.0.1\n  PORT: 119\n  INTERVAL: 3\nGENERAL\n  PORT: 120\n",
     {{}, "127.0.0.1", 120, "", "", 180, ""}},
    {"missing port still resolves the server name",
     "GENERAL\n  SERVER: 127.0.0.1\n", {{}, "127.0.0.1", 0, "", "", 60, kNoServer}},
    {"unresolvable server keeps the address unset",
     "GENERAL\n  SERVER: no-such-host.invalid\n  PORT: 119\n", {{}, "", 0, "", "", 60, kBadServer}},
    {"unknown keys are ignored", "GENERAL\n  COLOUR: blue\n  SERVER: 127.0.0.1\n  PORT: 119\n",
     {{}, "127.0.0.1", 119, "", "", 60, ""}},
};

// Lets gtest show a failing parameter by its name instead of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SettingsFiles : public testing::TestWithParam<Case> {};

TEST_P(SettingsFiles, ReadAsExpected) {
  const Case& c = GetParam();
  TempDir dir;
  dir.write("tarnwick.settings", c.file);
  // A fresh Settings for every case, so nothing from an earlier file carries over.
  Settings settings;
  // Created after the file is written and before load, so only what load prints is captured.
  CaptureOutput output;
  // load returns true whenever the file could be opened, even when it reports invalid sections or
  // a missing server, as several cases expect.
  EXPECT_TRUE(settings.load(dir / "tarnwick.settings"));
  const Expected& e = c.expected;
  std::vector<std::pair<std::string, std::string>> groups;
  for (const GroupEntry& g : settings.groups) groups.emplace_back(g.name, g.recipient);
  EXPECT_EQ(groups, e.groups);
  EXPECT_EQ(address_of(settings.serverAddress), e.server);
  // The family and the port mean something only once an address was resolved.
  if (!e.server.empty()) {
    EXPECT_EQ(settings.serverAddress.sin_family, AF_INET);
    EXPECT_EQ(ntohs(settings.serverAddress.sin_port), e.port);
  }
  EXPECT_EQ(settings.authUser, e.user);
  EXPECT_EQ(settings.authPassword, e.password);
  EXPECT_EQ(settings.interval, e.interval);
  EXPECT_EQ(output.out(), e.out);
  EXPECT_EQ(output.err(), "");
  // The password never appears in anything the gateway prints.
  EXPECT_EQ(output.out().find("s3cret"), std::string::npos);
}

// gtest names allow only letters, digits and underscores, so every other byte becomes '_', e.g.
// "CR LF and LF CR line ends, last line without end" gives
// "CR_LF_and_LF_CR_line_ends__last_line_without_end".
INSTANTIATE_TEST_SUITE_P(Table, SettingsFiles, testing::ValuesIn(kCases), [](const auto& param_info) {
  std::string name;
  for (const char* p = param_info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Sets access and modification time to whole seconds, so a rewritten file can be given its old
// time again, or a time exactly 60 seconds later.
void set_mtime(const std::string& path, time_t seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(SettingsReload, ReadsAgainOnlyWhenTheModificationTimeChanges) {
  TempDir dir;
  const std::string path = dir / "tarnwick.settings";
  dir.write("tarnwick.settings", "GENERAL\n  SERVER: 127.0.0.1\n  PORT: 119\nGROUPS\n  a: x\n");
  set_mtime(path, 1000000);
  Settings settings;
  CaptureOutput output;
  ASSERT_TRUE(settings.load(path));
  EXPECT_EQ(settings.lastModified, 1000000);

  // Same time: not read, even though the content changed.
  dir.write("tarnwick.settings", "GENERAL\n  SERVER: 127.0.0.1\n  PORT: 119\nGROUPS\n  b: y\n");
  set_mtime(path, 1000000);
  // reload decides by modification time alone: with the old time kept, the changed content is not
  // read and false is returned.
  EXPECT_FALSE(settings.reload());
  ASSERT_EQ(settings.groups.size(), 1u);
  EXPECT_EQ(settings.groups[0].name, "a");

  set_mtime(path, 1000060);
  EXPECT_TRUE(settings.reload());
  ASSERT_EQ(settings.groups.size(), 1u);
  EXPECT_EQ(settings.groups[0].name, "b");
}

TEST(SettingsReload, UnchangedFileWithErrorsIsNotReadOrReportedAgain) {
  TempDir dir;
  const std::string path = dir / "tarnwick.settings";
  dir.write("tarnwick.settings", "BOGUS\n");
  set_mtime(path, 2000000);
  Settings settings;
  CaptureOutput output;
  EXPECT_TRUE(settings.load(path));
  EXPECT_NE(output.out(), "");
  output.clear();
  // Unchanged time: no re-read, so the invalid-section message is not printed a second time.
  EXPECT_FALSE(settings.reload());
  EXPECT_EQ(output.out(), "");
}

TEST(SettingsReload, MissingFileIsReportedOnStandardErrorAtEveryAttempt) {
  TempDir dir;
  Settings settings;
  CaptureOutput output;
  EXPECT_FALSE(settings.load(dir / "tarnwick.settings"));
  EXPECT_FALSE(settings.reload());
  EXPECT_EQ(output.err(), "Settings Parser: Unable to open file\nSettings Parser: Unable to open file\n");
  EXPECT_EQ(output.out(), "");
  // A failed open leaves the defaults: interval 60 and no groups.
  EXPECT_EQ(settings.interval, 60);
  EXPECT_TRUE(settings.groups.empty());
}

TEST(SettingsReload, RereadKeepsServerWhenTheNewOneDoesNotResolveAndSectionCarriesOver) {
  TempDir dir;
  const std::string path = dir / "tarnwick.settings";
  dir.write("tarnwick.settings", "GENERAL\n  SERVER: 127.0.0.3\n  PORT: 119\n  AUTHUSER: u\nGROUPS\n  a: x\n");
  set_mtime(path, 3000000);
  Settings settings;
  CaptureOutput output;
  ASSERT_TRUE(settings.load(path));
  ASSERT_EQ(address_of(settings.serverAddress), "127.0.0.3");

  // No header at the top: the lines belong to GROUPS, where the previous read ended.
  dir.write("tarnwick.settings", "  c: z\nGENERAL\n  SERVER: no-such-host.invalid\n  PORT: 120\n");
  set_mtime(path, 3000060);
  output.clear();
  // The new time makes reload read the file again; it returns true although SERVER no longer
  // resolves.
  ASSERT_TRUE(settings.reload());
  EXPECT_EQ(output.out(), kBadServer);
  // Address and port both stay from the earlier read, so the PORT: 120 of the new file is not
  // applied on its own.
  EXPECT_EQ(address_of(settings.serverAddress), "127.0.0.3");
  EXPECT_EQ(ntohs(settings.serverAddress.sin_port), 119);
  ASSERT_EQ(settings.groups.size(), 1u);
  EXPECT_EQ(settings.groups[0].name, "c");
  EXPECT_EQ(settings.authUser, "");  // reset by the re-read
  // The section where this read ended, which the next read starts from when its first lines come
  // before any header.
  EXPECT_EQ(settings.currentSection, Settings::GENERAL);
}

TEST(EntryValue, SkipsExactlyOneByteAfterTheColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"  PORT: 119", "119"},  {"  PORT:119", "19"},     {"  PORT:\t119 \t", "119"},
      {"  PORT", ""},          {"  PORT:", ""},          {"  PORT: ", ""},
      {"  a: b: c", "b: c"},   {"  name: x y  ", "x y"},
  };
  // The cases show one byte after the first colon skipped whatever it is (the '1' of ":119", or a
  // tab). Later colons stay in the value, trailing blanks and tabs are dropped, and a line without
  // colon or value gives an empty string.
  for (const auto& [line, value] : cases) EXPECT_EQ(entry_value(line), value) << line;
}

}  // namespace
}  // namespace gateway
