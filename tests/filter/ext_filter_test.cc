/*
 * Tests the external-filter protocol engine through scripted subclasses. Each input line holds a
 * request identifier, a command word and arguments. The engine writes informational lines
 * beginning "* " and one answer line per request to the captured console. Table cases compare the
 * whole output for INTF, FILE, QUIT and malformed lines, with "$D" replaced by the scratch
 * directory in both input and expectation. Further tables cover how each answer code is printed,
 * how answer text is encoded, and how a leading envelope block in a message file is detected and
 * skipped. The threaded tests run the engine on its own thread, fed through a LineFeed, and hold
 * every request in Process until a gate opens, so the queue limit and the check on identifiers
 * still in use can be seen.
 */
#include "cgp/filter/ext_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter_test_support.h"
#include "helpers/temp_dir.h"

namespace {

using filter_testing::ConsoleCapture;
using filter_testing::eventually;
using filter_testing::LineFeed;

const std::string kWaiting = "* Filter is waiting for initialization command (INTF).";
const std::string kInitialized = "* Filter is initialized and waiting for commands.";
// Follows the identifier in the answer to every request that arrives after QUIT.
const std::string kQuitRefusal =
    " REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"";

// Answers every message with a fixed answer and remembers what it was asked.
class ScriptedFilter : public cgp::ExtFilter {
 public:
  // Passes false to the base, so requests run unthreaded, and gives every Process call the same
  // answer: OK with no lines unless another is supplied.
  explicit ScriptedFilter(cgp::Answer answer_ = cgp::Answer(cgp::Response::OK))
      : cgp::ExtFilter(false), answer(answer_) {}

  // Records the number and path exactly as the engine passed them, so parsing can be checked
  // without reading the output.
  cgp::Answer Process(unsigned long requestNumber, const hlb::string& path) override {
    asked.push_back(std::to_string(requestNumber) + ":" + path);
    return answer;
  }
  // Records the offered version but leaves the choice to the base, so the engine's negotiation is
  // seen unchanged.
  int InterfaceVersion(unsigned long serverVersion) override {
    offered.push_back(serverVersion);
    return cgp::ExtFilter::InterfaceVersion(serverVersion);
  }
  // Shows where in the output the engine calls it.
  void Shutdown() override { hlb::lock_console() << "* shutdown hook" << hlb::unlock_console; }

  cgp::Answer answer;
  std::vector<std::string> asked;
  std::vector<unsigned long> offered;
};

// The search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A scratch tree: a readable message, one with a space in its name, a directory, an
// unreadable message and a FIFO. "$D" in inputs and expectations stands for its path.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must exist before the files are written into it.
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    dir.write("a/x.msg", "S a\n\nbody\n");
    dir.write("a/b c.msg", "body\n");
    dir.write("a/locked.msg", "body\n");
    // Mode 0 makes the file unreadable for a non-root user; the test that needs this skips when
    // run as root.
    ASSERT_EQ(chmod((dir / "a/locked.msg").c_str(), 0), 0);
    // Nothing ever writes to this FIFO, yet the table still expects an OK answer for it.
    ASSERT_EQ(mkfifo((dir / "a/fifo").c_str(), 0644), 0);
  }

  // Runs the engine on `input` and returns everything it wrote.
  std::string run(cgp::ExtFilter& filter, const std::string& input) {
    // The capture is created before Run, so it sees every line the engine writes, and its text is
    // returned once Run ends.
    ConsoleCapture capture;
    std::istringstream in(replace_all(input, "$D", dir.path()));
    filter.Run(in);
    return capture.out();
  }
  std::string expand(const std::string& text) { return replace_all(text, "$D", dir.path()); }

  testing_support::TempDir dir;
};

struct EngineCase {
  const char* name;
  const char* input;
  const char* output;  // after the line announcing the wait for INTF
};

class EngineTableTest : public EngineTest, public ::testing::WithParamInterface<EngineCase> {};

// Every expectation is prefixed with the wait line, which the engine writes before it reads any
// input.
TEST_P(EngineTableTest, WritesExactlyTheseLines) {
  ScriptedFilter filter;
  EXPECT_EQ(run(filter, GetParam().input), kWaiting + "\n" + expand(GetParam().output));
}

// Worked cases: after Process, the answer carries the number as parsed, so 007 becomes 7 and msg9
// becomes 0; after File Not Found, the identifier's text is kept, as in 005. A trailing space
// stays part of the path. An empty or blank line is answered "(null) FAILURE". A tab does not
// separate words, so "1\tINTF" is echoed whole. After QUIT, every identified line is refused and
// only an empty line still fails.
const EngineCase kEngineCases[] = {
    {"IntfWithVersion", "1 INTF 3\n", "1 INTF 3\n* Filter is initialized and waiting for commands.\n"},
    {"IntfWithoutVersion", "1 INTF\n", "1 INTF 1\n* Filter is initialized and waiting for commands.\n"},
    {"IntfNewerVersionGetsOurs", "1 INTF 4\n", "1 INTF 3\n* Filter is initialized and waiting for commands.\n"},
    {"CommandWordIgnoresCase", "x1 iNtF 3\n", "x1 INTF 3\n* Filter is initialized and waiting for commands.\n"},
    {"IntfAnsweredAgain", "1 INTF\n2 INTF 2\n",
     "1 INTF 1\n* Filter is initialized and waiting for commands.\n"
     "2 INTF 3\n* Filter is initialized and waiting for commands.\n"},
    {"FileBeforeIntf", "2 FILE $D/a/x.msg\n", "2 REJECTED \"Please send INTF command first\"\n"},
    {"FileReadable", "1 INTF 3\n2 FILE $D/a/x.msg\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* OK\n2 OK\n"},
    {"FileAnswerCarriesTheNumber", "1 INTF 3\n007 FILE $D/a/x.msg\nmsg9 FILE $D/a/x.msg\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* OK\n7 OK\n* OK\n0 OK\n"},
    {"FilePathKeepsInnerSpaces", "1 INTF 3\n5 FILE $D/a/b c.msg\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* OK\n5 OK\n"},
    {"FilePathKeepsTrailingSpaces", "1 INTF 3\n5 FILE $D/a/x.msg \n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* File Not Found $D/a/x.msg \n5 OK\n"},
    {"FileMissing", "1 INTF 3\n005 FILE $D/a/none.msg\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* File Not Found $D/a/none.msg\n005 OK\n"},
    {"FileIsADirectory", "1 INTF 3\n5 FILE $D/a\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* File Not Found $D/a\n5 OK\n"},
    {"FileIsAFifoWithoutWriter", "1 INTF 3\n5 FILE $D/a/fifo\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n* OK\n5 OK\n"},
    // A device node is never opened: opening some has side effects.
    {"FileIsADeviceNode", "1 INTF 3\n5 FILE /dev/null\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n"
     "* Error: unable to open file /dev/null (did you mess with access rights?)\n5 OK\n"},
    {"FileWithoutPath", "1 INTF 3\n5 FILE\n6 FILE   \n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n5 FAILURE\n6 FAILURE\n"},
    {"EmptyAndBlankLinesGoOn", "\n   \n1 INTF\n", "(null) FAILURE\n(null) FAILURE\n1 INTF 1\n"
                                                    "* Filter is initialized and waiting for commands.\n"},
    {"IdentifierOnly", "3\n", "3 FAILURE\n"},
    {"UnknownCommand", "3 HELO there\n", "3 FAILURE\n"},
    {"TabIsNoSeparator", "1\tINTF\n", "1\tINTF FAILURE\n"},
    {"LeadingSpacesSkipped", "  1   INTF   3\n", "1 INTF 3\n* Filter is initialized and waiting for commands.\n"},
    {"LastLineWithoutLineEnd", "1 INTF 3", "1 INTF 3\n* Filter is initialized and waiting for commands.\n"},
    {"CrLfIsOneLineEndOnAStream", "1 INTF 3\r\n2 QUIT\r\n",
     "1 INTF 3\n* Filter is initialized and waiting for commands.\n"
     "* Filter is shutting down...\n* shutdown hook\n2 OK\n"
     "* Filter is shut down and waiting for standard output to be closed.\n"},
    {"QuitBeforeIntfThenEverythingRefused", "9 QUIT\n10 INTF 3\n11 FILE $D/a/x.msg\n12\n13 crash\n\n14 QUIT\n",
     "* Filter is shutting down...\n* shutdown hook\n9 OK\n"
     "* Filter is shut down and waiting for standard output to be closed.\n"
     "10 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n"
     "11 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n"
     "12 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n"
     "13 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n"
     "(null) FAILURE\n"
     "14 REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"\n"},
};

// Names each instance after its case, so a failure reports the case by name.
INSTANTIATE_TEST_SUITE_P(Lines, EngineTableTest, ::testing::ValuesIn(kEngineCases),
                         [](const ::testing::TestParamInfo<EngineCase>& param) { return param.param.name; });

TEST_F(EngineTest, FilterSeesTheNumberAndThePathAsReceived) {
  ScriptedFilter filter;
  // 99999999999 is clamped to 4294967295 and -4 reads as 0, while the path keeps its inner space.
  run(filter, "1 INTF 3\n007 FILE $D/a/b c.msg\n99999999999 FILE $D/a/x.msg\n-4 FILE $D/a/x.msg\n");
  EXPECT_EQ(filter.asked, (std::vector<std::string>{expand("7:$D/a/b c.msg"), expand("4294967295:$D/a/x.msg"),
                                                   expand("0:$D/a/x.msg")}));
}

TEST_F(EngineTest, IntfOffersTheServerVersionReadAsANumber) {
  ScriptedFilter filter;
  // abc gives 0, 12x gives 12, 99999999999 clamps to 4294967295, and INTF with no version makes no
  // call, hence four offers for five lines.
  run(filter, "1 INTF 7\n2 INTF abc\n3 INTF 12x\n4 INTF 99999999999\n5 INTF\n");
  EXPECT_EQ(filter.offered, (std::vector<unsigned long>{7, 0, 12, 4294967295UL}));
}

TEST_F(EngineTest, UnreadableFileIsLetThrough) {
  if (geteuid() == 0) GTEST_SKIP() << "root can read any file";
  ScriptedFilter filter;
  EXPECT_EQ(run(filter, "1 INTF 3\n4 FILE $D/a/locked.msg\n"),
            expand(kWaiting + "\n1 INTF 3\n" + kInitialized +
                   "\n* Error: unable to open file $D/a/locked.msg (did you mess with access rights?)\n4 OK\n"));
  // A file that cannot be opened is answered OK without ever reaching Process.
  EXPECT_TRUE(filter.asked.empty());
}

TEST_F(EngineTest, PathWithANulByteNamesNoFile) {
  ScriptedFilter filter;
  // The path holds a NUL byte followed by more text. The expected File Not Found line repeats it
  // whole, and Process is not called, so the part before the NUL is not opened in its place.
  const std::string path = expand("$D/a/x.msg") + std::string(1, '\0') + "tail";
  EXPECT_EQ(run(filter, "1 INTF 3\n4 FILE " + path + "\n"),
            kWaiting + "\n1 INTF 3\n" + kInitialized + "\n* File Not Found " + path + "\n4 OK\n");
  EXPECT_TRUE(filter.asked.empty());
}

TEST_F(EngineTest, CrashEndsTheProcessWithoutAnAnswer) {
  // The threadsafe style re-runs the test binary for the death test, which gtest needs once other
  // threads may have run in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScriptedFilter filter;
  // CRASH must end the process with status 70 before request 3 is read; exit(0) is reached only if
  // Run returns instead.
  EXPECT_EXIT(
      {
        ConsoleCapture quiet;
        std::istringstream in("1 INTF 3\n2 CRASH\n3 INTF 3\n");
        filter.Run(in);
        std::exit(0);
      },
      ::testing::ExitedWithCode(70), "");
}

struct AnswerCase {
  const char* name;
  cgp::Response::ENUM code;
  std::vector<hlb::string> lines;
  const char* output;
};

class AnswerTableTest : public EngineTest, public ::testing::WithParamInterface<AnswerCase> {};

// The request is sent as 042, so the expected answer line shows the parsed number 42.
TEST_P(AnswerTableTest, InformationalLineThenAnswerLine) {
  cgp::Answer answer(GetParam().code);
  answer.lines = GetParam().lines;
  ScriptedFilter filter(answer);
  EXPECT_EQ(run(filter, "1 INTF 3\n042 FILE $D/a/x.msg\n"),
            kWaiting + "\n1 INTF 3\n" + kInitialized + "\n" + GetParam().output);
}

// Each code has its own informational line. OK and DISCARD print no text, while REJECTED, ERROR
// and ADDHEADER print the encoded text in quotes, even when it is empty. ADDHEADER with no lines
// or one empty line falls back to OK. Two empty lines encode to one break, so the answer stays
// ADDHEADER.
const AnswerCase kAnswerCases[] = {
    {"Ok", cgp::Response::OK, {"ignored"}, "* OK\n42 OK\n"},
    {"Rejected", cgp::Response::REJECTED, {"try", "later"}, "* Postponing message\n42 REJECTED \"try\\elater\"\n"},
    {"RejectedWithoutText", cgp::Response::REJECTED, {}, "* Postponing message\n42 REJECTED \"\"\n"},
    {"Error", cgp::Response::ERROR, {"no \"such\" user"}, "* Rejecting message\n42 ERROR \"no \\\"such\\\" user\"\n"},
    {"Discard", cgp::Response::DISCARD, {"ignored"}, "* Discarding message\n42 DISCARD\n"},
    {"AddHeader", cgp::Response::ADDHEADER, {"X-A: 1", "X-B: 2"},
     "* Adding Header(s) to message\n42 ADDHEADER \"X-A: 1\\eX-B: 2\"\n"},
    {"AddHeaderWithoutLinesIsOk", cgp::Response::ADDHEADER, {}, "* OK\n42 OK\n"},
    {"AddHeaderWithOneEmptyLineIsOk", cgp::Response::ADDHEADER, {""}, "* OK\n42 OK\n"},
    {"AddHeaderWithTwoEmptyLinesKeepsABreak", cgp::Response::ADDHEADER, {"", ""},
     "* Adding Header(s) to message\n42 ADDHEADER \"\\e\"\n"},
};

INSTANTIATE_TEST_SUITE_P(Codes, AnswerTableTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

struct EncodeCase {
  std::vector<hlb::string> lines;
  const char* encoded;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, Encodes) {
  // Starts non-empty to show the output is replaced rather than appended to.
  hlb::string out = "stale";
  cgp::ExtFilter::EncodeAnswerText(GetParam().lines, out);
  EXPECT_EQ(out, GetParam().encoded);
}

// Worked cases: lines join with \e, and a run of empty lines, leading or trailing, collapses to
// one break, so {"", "", "", "x", "", ""} gives \ex\e. Tab, backslash and quote are escaped. CR
// LF, LF CR and a lone LF each make one break, and any other CR is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, EncodeTest,
    ::testing::Values(EncodeCase{{}, ""}, EncodeCase{{"plain text"}, "plain text"},
                      EncodeCase{{"A", "", "B"}, "A\\eB"}, EncodeCase{{"a\tb\\c\"d"}, "a\\tb\\\\c\\\"d"},
                      EncodeCase{{"one\r\ntwo\n\rthree\nfour"}, "one\\etwo\\ethree\\efour"},
                      EncodeCase{{"cr\rgone\r"}, "crgone"},
                      EncodeCase{{"a\r", "\rb"}, "a\\eb"},  // the join makes CR LF CR: one break
                      EncodeCase{{"", "", "", "x", "", ""}, "\\ex\\e"},
                      EncodeCase{{"\\e", "\\e\\e"}, "\\\\e\\e\\\\e\\\\e"},  // escaped text is never a break
                      EncodeCase{{"C:\\e", "next"}, "C:\\\\e\\enext"}));

struct EnvelopeCase {
  const char* content;
  bool has_envelope;
  const char* after_skip;  // the next line once SkipEnvelope has run; nullptr: nothing left
};

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {
 protected:
  testing_support::TempDir dir;
};

TEST_P(EnvelopeTest, RecognisesAndSkipsTheLeadingBlock) {
  dir.write("m.msg", GetParam().content);
  hlb::ifstream file(dir / "m.msg");
  ASSERT_TRUE(file.is_open());
  std::string line;
  // The stream is now past the first line, but the expectations judge that first line, so both
  // calls work from the start of the file.
  hlb::getline(file, line);  // the position must not matter
  EXPECT_EQ(cgp::ExtFilter::HasEnvelope(file), GetParam().has_envelope);
  // Without an envelope, the next line read is the file's first, so SkipEnvelope leaves the stream
  // at the start rather than where it found it.
  EXPECT_EQ(cgp::ExtFilter::SkipEnvelope(file), GetParam().has_envelope);
  if (GetParam().after_skip == nullptr) {
    EXPECT_FALSE(hlb::getline(file, line));
  } else {
    ASSERT_TRUE(hlb::getline(file, line));
    EXPECT_EQ(line, GetParam().after_skip);
  }
}

// An envelope line here is a one-character word followed by a space or tab and text; skipping runs
// to the first empty line, or to the end when there is none. A longer first word, a bare letter, a
// leading digit or a digit after the separator means no envelope. CR LF ends lines like LF.
INSTANTIATE_TEST_SUITE_P(
    Files, EnvelopeTest,
    ::testing::Values(EnvelopeCase{"S x\nR y\n\nSubject: s\n", true, "Subject: s"},
                      EnvelopeCase{"S\tx\r\n\r\nbody\r\n", true, "body"},
                      EnvelopeCase{"\xC0 \xFF\n\nbody\n", true, "body"},
                      EnvelopeCase{"S x\nR y\n", true, nullptr},  // no empty line: skipped to the end
                      EnvelopeCase{"Received: from x\n\nbody\n", false, "Received: from x"},
                      EnvelopeCase{"A\n\nbody\n", false, "A"}, EnvelopeCase{"1 x\n", false, "1 x"},
                      EnvelopeCase{"S 1\n", false, "S 1"}, EnvelopeCase{"\xD7 x\n", false, "\xD7 x"},
                      EnvelopeCase{"", false, nullptr}));

// A stream that was never opened counts as having no envelope, and skipping it reports false.
TEST(EnvelopeFileTest, ClosedFileHasNoEnvelope) {
  hlb::ifstream file;
  EXPECT_FALSE(cgp::ExtFilter::HasEnvelope(file));
  EXPECT_FALSE(cgp::ExtFilter::SkipEnvelope(file));
}

// Each request blocks in Process until the test opens the gate.
class BlockingFilter : public cgp::ExtFilter {
 public:
  // Passing true makes the base threaded, so Process runs on workers and can block without
  // stopping the reader.
  BlockingFilter() : cgp::ExtFilter(true) {}
  cgp::Answer Process(unsigned long, const hlb::string&) override {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate lets a worker pass at once if open() came first, and keeps spurious wake-ups
    // from releasing it.
    opened_.wait(hold, [this] { return open_; });
    return cgp::Answer(cgp::Response::OK);
  }
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    // Uses notify_all because every blocked worker must go on once the gate opens.
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Runs a threaded filter on its own thread, fed line by line. Lines end in CR LF so the
// reader never waits for the byte after a line end.
class ThreadedEngineTest : public EngineTest {
 protected:
  // The reader thread starts first and blocks on the empty feed until INTF is pushed.
  void start() {
    runner_ = std::thread([this] {
      std::istream in(&feed_);
      filter.Run(in);
    });
    send("1 INTF 3");
  }
  // Expands $D before pushing, as run does for whole inputs.
  void send(const std::string& line) { feed_.push(expand(line) + "\r\n"); }
  void expect_line(const std::string& line) {
    EXPECT_TRUE(eventually([&] { return capture.has_line(line); })) << "missing: " << line;
  }
  // The order matters. Opening the gate first lets blocked workers finish. Closing the feed then
  // ends Run so the thread can be joined. The last step waits for workers still writing.
  void TearDown() override {
    filter.open();
    feed_.close();
    if (runner_.joinable()) runner_.join();
    filter.WaitForRequests();
  }

  ConsoleCapture capture;
  BlockingFilter filter;

 private:
  LineFeed feed_;
  std::thread runner_;
};

TEST_F(ThreadedEngineTest, FiftyRequestsInProgressThenTheQueueIsFull) {
  start();
  // Fifty requests, 2 to 51, all held in Process.
  for (int n = 2; n <= 51; ++n) send(std::to_string(n) + " FILE $D/a/x.msg");
  send("52 FILE $D/a/x.msg");
  // The fifty-first request in flight, number 52, finds the queue full.
  expect_line("52 REJECTED \"Too much files in queue (50), try again in a few seconds.\"");
  for (int n = 2; n <= 51; ++n) EXPECT_TRUE(capture.has_line("* (" + std::to_string(n) + ") Thread processing started"));
  // No worker has answered yet, since every one is still held in Process.
  EXPECT_FALSE(capture.has_line("* OK"));

  filter.open();
  // Once the workers have drained, the queue has room and a new 52 is accepted.
  filter.WaitForRequests();
  send("52 FILE $D/a/x.msg");
  expect_line("* (52) Thread processing done");

  // Every answer follows its start line, and its "* OK" line comes right before it.
  const std::vector<std::string> lines = capture.lines();
  for (int n = 2; n <= 52; ++n) {
    const std::string id = std::to_string(n);
    // Each index starts at lines.size(), meaning not found. The last match wins, which for 52 is
    // its accepted run, since the refused try wrote no start line.
    std::size_t started = lines.size(), answered = lines.size(), done = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "* (" + id + ") Thread processing started") started = i;
      if (lines[i] == id + " OK") answered = i;
      if (lines[i] == "* (" + id + ") Thread processing done") done = i;
    }
    ASSERT_LT(done, lines.size()) << id;
    EXPECT_LT(started, answered) << id;
    EXPECT_LT(answered, done) << id;
    // answered - 1 is valid because started < answered puts answered at 1 or more.
    EXPECT_EQ(lines[answered - 1], "* OK") << id;
  }
}

TEST_F(ThreadedEngineTest, IdentifierInUseIsRefusedUntilItsRequestIsDone) {
  start();
  send("7 FILE $D/a/x.msg");
  expect_line("* (7) Thread processing started");
  // 007 is parsed as 7, so it clashes with the request still held in Process.
  send("007 FILE $D/a/x.msg");
  expect_line("007 REJECTED \"This request ID is already in use (7), try again in a few seconds.\"");
  // Checks before the dispatcher still come first.
  send("8 FILE $D/a/none.msg");
  expect_line("8 OK");

  filter.open();
  expect_line("* (7) Thread processing done");
  // Once 7 is done, the same identifier is accepted again, which shows as a second start line for
  // it.
  send("007 FILE $D/a/x.msg");
  EXPECT_TRUE(eventually([&] {
    int started = 0;
    for (const std::string& line : capture.lines()) started += line == "* (7) Thread processing started";
    return started == 2;
  }));
}

}  // namespace
