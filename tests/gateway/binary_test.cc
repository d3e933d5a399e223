// The built tarnwick binary, driven through its standard input and output the way
// the mail server drives its helper.
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/fake_nntp_server.h"
#include "helpers/process.h"
#include "helpers/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FakeNntpOptions;
using testing_support::FakeNntpServer;
using testing_support::TempDir;

// Written once by the gateway at start-up.
const char* const kBanner = "* Tarnwick v1.0a running\n";
const char* const kWaiting = "* Filter is waiting for initialization command (INTF).\n";

// Splits on line feeds; a last line without one is still returned, and an empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The filter's lines: everything but the gateway's own start-up lines, which may come
// before or after the filter's first line.
std::string filter_lines(const std::string& out) {
  std::string result;
  for (const std::string& line : lines_of(out)) {
    // Drops the banner and every line beginning "* Error, ", so only the filter's output is
    // compared.
    if (line == "* Tarnwick v1.0a running" || line.rfind("* Error, ", 0) == 0) continue;
    result += line + "\n";
  }
  return result;
}

struct Installation {
  TempDir root;
  std::string program;
  std::string base;
  // The binary is installed under root/prog, where settings() writes its settings file; base is
  // created empty for the message files and the binary's own output.
  Installation() : program(testing_support::install_binary(root / "prog")), base(root / "base") {
    ::mkdir(base.c_str(), 0755);
  }
  void settings(const std::string& text) const { testing_support::write_file(root / "prog/tarnwick.settings", text); }
};

TEST(Binary, StartsWithoutSettingsFileAndEndsWhenStdinCloses) {
  Installation install;
  ChildProcess child(install.program, install.program, install.base);
  ASSERT_TRUE(child.wait_for_output(kBanner, 5s)) << child.out();
  ASSERT_TRUE(child.wait_for_output(kWaiting, 5s)) << child.out();
  // Gives the first pass time to run and report the missing settings before input closes.
  std::this_thread::sleep_for(300ms);
  child.close_stdin();
  // Timing starts at the close: the process must end within 2.5 seconds of it.
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 2500ms);
  // Once at start-up and once more by the first pass: a missing file is reported at every attempt.
  EXPECT_EQ(child.err(), "Settings Parser: Unable to open file\nSettings Parser: Unable to open file\n");
  EXPECT_TRUE(child.out() == std::string(kBanner) + kWaiting || child.out() == std::string(kWaiting) + kBanner)
      << child.out();
  struct stat status;
  EXPECT_NE(::stat((install.base + "/Submitted").c_str(), &status), 0) << "with no groups a pass touches nothing";
}

TEST(Binary, ReadsSettingsFromItsOwnDirectoryAndPrintsTheirMessages) {
  Installation install;
  // The bracketed header is reported as an invalid section, so SERVER is never read and both
  // server errors follow.
  install.settings("[GENERAL]\n  SERVER: 127.0.0.1\n");
  ChildProcess child(install.program, install.program, install.base);
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(5s), 0);
  const std::vector<std::string> lines = lines_of(child.out());
  const std::vector<std::string> expected = {
      "* Tarnwick v1.0a running", "* Settings Parser: Invalid Section Found ([GENERAL])",
      "* Error, no news server or port specified in settings file",
      "* Error, invalid news server specified in settings file"};
  std::vector<std::string> gateway;
  // Lines beginning "* Filter" come from the protocol engine and are left out, so only the
  // gateway's lines are compared, in order.
  for (const std::string& line : lines)
    if (line.rfind("* Filter", 0) != 0) gateway.push_back(line);
  EXPECT_EQ(gateway, expected) << child.out();
}

TEST(Binary, ArgumentZeroWithoutDirectoryMeansTheWorkingDirectory) {
  Installation install;
  testing_support::write_file(install.base + "/tarnwick.settings", "BOGUS HEADER\n");
  // Argument zero has no directory part, so the settings file is found in base, and nothing is
  // written to standard error.
  ChildProcess child(install.program, "tarnwick", install.base);
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(5s), 0);
  EXPECT_NE(child.out().find("* Settings Parser: Invalid Section Found (BOGUS HEADER)\n"), std::string::npos)
      << child.out();
  EXPECT_EQ(child.err(), "");
}

TEST(Binary, SpeaksTheFilterProtocol) {
  Installation install;
  testing_support::write_file(install.base + "/m.msg", "Subject: x\n\nbody\n");
  testing_support::write_file(install.base + "/a b.msg", "Subject: y\n\nbody\n");
  ::mkdir((install.base + "/dir").c_str(), 0755);
  ChildProcess child(install.program, install.program, install.base);
  const std::string quitRefusal = " REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n";
  // Relative paths are answered from files in base, as the expected OK lines show; only request 15
  // ends in CR LF.
  const std::string requests =
      "1 FILE m.msg\n"
      "2 intf\n"
      "3 INTF 4\n"
      "007 FILE m.msg\n"
      "8 FILE missing.msg\n"
      "9 FILE dir\n"
      "\n"
      "   \n"
      "10 BOGUS\n"
      "1\tINTF\n"
      "11 FILE\n"
      "12 FILE a b.msg\n"
      "x7 FILE m.msg\n"
      "13 QUIT\n"
      "14 INTF 3\n"
      "15 FILE m.msg\r\n";
  ASSERT_TRUE(child.write(requests));
  // On the binary's standard input, the CR and LF after 15 end two lines, so a FAILURE for an
  // empty line follows, unlike the stream case in the engine tests.
  ASSERT_TRUE(child.wait_for_output("15" + quitRefusal + "(null) FAILURE\n", 10s)) << child.out();
  // QUIT does not end the process: it runs until standard input closes.
  std::this_thread::sleep_for(1200ms);
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  // A last request without a line end is answered once input ends.
  ASSERT_TRUE(child.write("16 FILE m.msg"));
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(5s), 0);
  EXPECT_EQ(filter_lines(child.out()),
            std::string(kWaiting) +
                "1 REJECTED \"Please send INTF command first\"\n"
                "2 INTF 1\n* Filter is initialized and waiting for commands.\n"
                "3 INTF 3\n* Filter is initialized and waiting for commands.\n"
                "* OK\n7 OK\n"
                "* File Not Found missing.msg\n8 OK\n"
                "* File Not Found dir\n9 OK\n"
                "(null) FAILURE\n"
                "(null) FAILURE\n"
                "10 FAILURE\n"
                "1\tINTF FAILURE\n"
                "11 FAILURE\n"
                "* OK\n12 OK\n"
                "* OK\n0 OK\n"
                "* Filter is shutting down...\n13 OK\n"
                "* Filter is shut down and waiting for standard output to be closed.\n"
                "14" + quitRefusal +
                "15" + quitRefusal +
                "(null) FAILURE\n"
                "16" + quitRefusal);
}

TEST(Binary, ClosingStdinEndsAPassWaitingOnAStalledServer) {
  FakeNntpOptions options;
  // Three articles in group g, each with its number as its subject.
  for (int n = 1; n <= 3; ++n) options.groups["g"].articles[n] = "Subject: " + std::to_string(n) + "\n\nbody\n";
  // Counting commands, the third is the request for article 2, and the server never replies to it.
  options.stall.command = 3;  // ARTICLE 2 is never answered
  FakeNntpServer server(options);
  Installation install;
  install.settings("GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(server.port()) +
                   "\n  INTERVAL: 1\nGROUPS\n  g: g@example.com\n");
  ChildProcess child(install.program, install.program, install.base);
  const std::string state = install.root / "prog/groups/g.dat";
  // Polls for up to about five seconds until the group's state file records article 1.
  for (int i = 0; i < 100 && testing_support::read_file(state) != "1\n"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(testing_support::read_file(state), "1\n");
  std::this_thread::sleep_for(200ms);  // now waiting for ARTICLE 2's reply
  child.close_stdin();
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait_exit(10s), 0);
  // Closing input must end the process within two seconds, although the pass is still waiting for
  // a reply.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s) << child.out();
}

// Standard input closes while a batch of articles is synced in the background and the
// next one arrives: the process ends promptly with status 0, and every article the state
// names is in place exactly once, with nothing half-written left behind.
TEST(Binary, ClosingStdinDuringABackgroundHandOffLosesNothing) {
  FakeNntpOptions options;
  const int count = 2000;
  for (int n = 1; n <= count; ++n)
    options.groups["g"].articles[n] = "Subject: " + std::to_string(n) + "\n\n" + std::string(900, 'x') + "\n";
  // Small pieces keep the pass busy long enough to be cut short.
  for (std::size_t offset = 4096; offset < std::size_t{count} * 1000; offset += 4096) options.split.offsets.push_back(offset);
  options.split.pause_ms = 1;
  FakeNntpServer server(options);
  Installation install;
  install.settings("GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(server.port()) +
                   "\n  INTERVAL: 1\nGROUPS\n  g: g@example.com\n");
  ChildProcess child(install.program, install.program, install.base);
  const std::string state = install.root / "prog/groups/g.dat";
  auto recorded = [&state] { return std::atoi(testing_support::read_file(state).c_str()); };
  // The first batch is recorded when the second is handed over: both are on their way.
  for (int i = 0; i < 400 && recorded() < 128; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(recorded(), 128) << child.out();
  child.close_stdin();
  ASSERT_EQ(child.wait_exit(10s), 0) << child.out();
  EXPECT_EQ(child.err(), "");

  const int last = recorded();
  std::map<int, int> subs;
  int temporary = 0;
  if (DIR* dir = ::opendir((install.base + "/Submitted").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(".tmp") != std::string::npos) ++temporary;
      // atoi from character 12 reads the article number after the name's 12-character prefix,
      // stopping at the first non-digit.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sub") == 0) ++subs[std::atoi(name.c_str() + 12)];
    }
    ::closedir(dir);
  }
  EXPECT_EQ(temporary, 0);
  // Reading subs[n] inserts a zero for a missing number, so afterwards the map's size exceeds last
  // only if a file past the state was written.
  for (int n = 1; n <= last; ++n) EXPECT_EQ(subs[n], 1) << "article " << n;
  EXPECT_EQ(subs.size(), static_cast<std::size_t>(last)) << "nothing past the state was handed over";
  EXPECT_LT(last, count) << "the pass was cut short";
  for (const std::string& line : lines_of(child.out())) {
    // No request was sent, so every line the binary writes must be informational.
    EXPECT_TRUE(line.rfind("* ", 0) == 0) << line;
  }
}

TEST(Binary, ProgressLinesNeverSplitProtocolLines) {
  // A pass that prints a line per configured group, while the mail server floods the
  // filter with requests: every line must come out whole.
  FakeNntpServer server;
  Installation install;
  std::string settings = "GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(server.port()) + "\nGROUPS\n";
  // Four hundred unknown groups give four hundred error lines to interleave with the answers.
  const int groups = 400;
  for (int i = 0; i < groups; ++i) settings += "  no.such.group." + std::to_string(i) + ": x@example.com\n";
  install.settings(settings);
  testing_support::write_file(install.base + "/m.msg", "Subject: x\n\nbody\n");
  ChildProcess child(install.program, install.program, install.base);
  const int requests = 3000;
  std::string flood = "1 INTF 3\n";
  for (int i = 2; i <= requests; ++i) flood += std::to_string(i) + " FILE m.msg\n";
  ASSERT_TRUE(child.write(flood));
  // Waits for the last answer and then for the last group's error, so both kinds of output are
  // finished before input closes.
  ASSERT_TRUE(child.wait_for_output(std::to_string(requests) + " OK\n", 30s)) << child.out().substr(0, 2000);
  ASSERT_TRUE(child.wait_for_output("(no.such.group." + std::to_string(groups - 1) + ")", 30s));
  child.close_stdin();
  ASSERT_EQ(child.wait_exit(10s), 0);

  int answers = 0, progress = 0;
  for (const std::string& line : lines_of(child.out())) {
    if (line.rfind("* ", 0) == 0) {
      // Every informational line must be one of the known whole forms; a line cut by another would
      // match none of them.
      const bool known = line == "* OK" || line.rfind("* Filter is ", 0) == 0 || line == "* Tarnwick v1.0a running" ||
                         line.rfind("* ERROR: Invalid newsgroup (no.such.group.", 0) == 0;
      EXPECT_TRUE(known) << line;
      progress += line.rfind("* ERROR: ", 0) == 0;
      continue;
    }
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string rest = line.substr(space);
    EXPECT_TRUE(rest == " OK" || rest == " INTF 3") << line;
    // The text before the first space must be all digits, which fails if another line's text got
    // mixed in.
    EXPECT_EQ(line.find_first_not_of("0123456789"), space) << line;
    ++answers;
  }
  // One INTF answer plus 2999 OK answers make 3000.
  EXPECT_EQ(answers, requests);
  EXPECT_EQ(progress, groups);
}

TEST(Binary, RepeatedStartAndStopEndsCleanly) {
  Installation install;
  // Every run uses settings with an empty group list. Even runs send INTF and QUIT before closing
  // input, and odd runs close it at once.
  install.settings("GENERAL\n  SERVER: 127.0.0.1\n  PORT: 9\nGROUPS\n");
  for (int i = 0; i < 10; ++i) {
    ChildProcess child(install.program, install.program, install.base);
    if (i % 2 == 0) child.write("1 INTF 3\n2 QUIT\n");
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(5s), 0) << child.out() << child.err();
    // Sanitizer builds report leaks and races on standard error.
    EXPECT_EQ(child.err(), "") << "run " << i;
  }
}

}  // namespace
