#include "gateway/delivery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/capture.h"
#include "helpers/submitted.h"
#include "helpers/temp_dir.h"

namespace gateway {
namespace {

using testing_support::CaptureOutput;
using testing_support::read_file;
using testing_support::TempDir;

// Every test gets a base directory (holding Submitted) and a program directory inside it.
class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(programDirectory_.c_str(), 0755), 0); }

  std::vector<std::string> submitted() const { return testing_support::submitted_files(base_.path()); }
  std::string state() const { return read_file(programDirectory_ + "groups/g.dat"); }

  // Delivers articles `from`..`to` of group "g" into the batch, each with one line.
  static void finish_articles(Delivery& delivery, int from, int to) {
    for (int n = from; n <= to; ++n) {
      ASSERT_TRUE(delivery.start(n, "a@b"));
      delivery.write_line("x", 1);
      ASSERT_TRUE(delivery.finish());
    }
  }

  TempDir base_;
  const std::string baseDirectory_ = base_.path() + "/";
  const std::string programDirectory_ = base_ / "prog/";
};

TEST_F(DeliveryTest, DeliversAnArticleAndAdvancesTheState) {
  Delivery delivery(baseDirectory_, programDirectory_);
  CaptureOutput output;
  ASSERT_EQ(delivery.prepare_group("comp.test", 10), 10);
  EXPECT_EQ(read_file(programDirectory_ + "groups/comp.test.dat"), "0\n");  // nothing delivered yet

  ASSERT_TRUE(delivery.start(10, "list member@example.com"));
  const char* lines[] = {"Subject: hi", "", ".", "body"};
  for (const char* line : lines) delivery.write_line(line, std::strlen(line));
  ASSERT_TRUE(delivery.finish());
  EXPECT_EQ(delivery.pending(), 1u);
  EXPECT_EQ(read_file(programDirectory_ + "groups/comp.test.dat"), "0\n") << "not handed over before the commit";
  const CommitResult result = delivery.commit();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.handedOver, 1u);
  EXPECT_EQ(result.recorded, 10);

  const std::vector<std::string> files = submitted();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("newsmessage-10-", 0), 0u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".sub");
  EXPECT_EQ(read_file(base_ / ("Submitted/" + files[0])),
            "Return-Path:<>\nEnvelope-To: <list member@example.com>\nSubject: hi\n\n.\nbody\n");
  EXPECT_EQ(read_file(programDirectory_ + "groups/comp.test.dat"), "10\n");
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(delivery.prepare_group("comp.test", 1), 11);
}

TEST_F(DeliveryTest, FirstArticleFollowsTheRecordedOneButNeverPrecedesTheServersFirst) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"120\n", 121},   {"150\n", 151},  {"0\n", 100}, {"junk\n", 100}, {"", 100}, {"99\n", 100},
      {"  7 trailing\n", 100},  // expired on the server: no request for 8 to 99
      {"2147483647\n", 2147483648LL},
  };
  ASSERT_EQ(::mkdir((programDirectory_ + "groups").c_str(), 0755), 0);
  Delivery delivery(baseDirectory_, programDirectory_);
  for (const auto& [content, first] : cases) {
    testing_support::write_file(programDirectory_ + "groups/g.dat", content);
    EXPECT_EQ(delivery.prepare_group("g", 100), first) << content;
    EXPECT_EQ(state(), content) << "a read never rewrites the state";
  }
}

TEST_F(DeliveryTest, StateFileThatCannotBeReadOrCreatedSkipsTheGroup) {
  {
    ASSERT_EQ(::mkdir((programDirectory_ + "groups").c_str(), 0755), 0);
    // Exists but cannot be opened (ELOOP): must not be taken for a new group.
    ASSERT_EQ(::symlink("g.dat", (programDirectory_ + "groups/g.dat").c_str()), 0);
    Delivery delivery(baseDirectory_, programDirectory_);
    CaptureOutput output;
    EXPECT_FALSE(delivery.prepare_group("g", 1).has_value());
    EXPECT_EQ(output.out(), "* ERROR: Unable to write group data file (" + programDirectory_ +
                                "groups/g.dat). Can't fetch this newsgroup\n");
  }
  {
    const std::string other = base_ / "other/";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    testing_support::write_file(other + "groups", "a file where the directory should be");
    Delivery delivery(baseDirectory_, other);
    CaptureOutput output;
    EXPECT_FALSE(delivery.prepare_group("g", 1).has_value());
    EXPECT_EQ(output.out(), "* ERROR: Unable to write group data file (" + other +
                                "groups/g.dat). Can't fetch this newsgroup\n");
  }
}

// A DeliveryIo that records what it is asked to do and fails one chosen call: the
// `occurrence`th call of `call` on a path containing `pathPart`. Syncs of one commit
// run on several threads, so everything here is under one lock.
struct Fault {
  std::string call;
  std::string pathPart;
  int occurrence;
  int error;
  bool wholePath = false;  // `pathPart` must be the whole path
};
std::mutex g_lock;
Fault g_fault;
std::map<std::string, int> g_seen;
std::map<int, std::string> g_paths;  // open descriptors
std::vector<std::string> g_events;   // "fsync <path>", "rename <from> <to>"

void reset_io(const Fault& fault = {}) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_fault = fault;
  g_seen.clear();
  g_events.clear();
}

bool should_fail(const char* call, const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_fault.call != call) return false;
  if (g_fault.wholePath ? path != g_fault.pathPart : path.find(g_fault.pathPart) == std::string::npos) return false;
  if (++g_seen[call] != g_fault.occurrence) return false;
  errno = g_fault.error;
  return true;
}

std::string path_of(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_paths[fd];
}

void record(const std::string& event) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_events.push_back(event);
}

DeliveryIo watched_io() {
  DeliveryIo io = DeliveryIo::system();
  io.open = [](const char* path, int flags, int mode) {
    if (should_fail("open", path)) return -1;
    const int fd = ::open(path, flags, mode);
    std::lock_guard<std::mutex> hold(g_lock);
    if (fd >= 0) g_paths[fd] = path;
    return fd;
  };
  io.write = [](int fd, const void* data, std::size_t size) -> long {
    return should_fail("write", path_of(fd)) ? -1 : ::write(fd, data, size);
  };
  io.fsync = [](int fd) {
    const std::string path = path_of(fd);
    if (should_fail("fsync", path)) return -1;
    record("fsync " + path);
    return ::fsync(fd);
  };
  io.close = [](int fd) {
    const bool fail = should_fail("close", path_of(fd));
    ::close(fd);
    return fail ? -1 : 0;
  };
  io.rename = [](const char* from, const char* to) {
    if (should_fail("rename", std::string(from) + " " + to)) return -1;
    record("rename " + std::string(from) + " " + to);
    return ::rename(from, to);
  };
  return io;
}

struct FaultCase {
  Fault fault;
  std::string message;      // start of the error line, after "* ERROR: "
  bool submissionSurvives;  // article 2 reached ".sub"
  const char* state;        // the state file afterwards
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.fault.call << " #" << c.fault.occurrence << " on " << c.fault.pathPart << ": " << std::strerror(c.fault.error);
}

class DeliveryFaults : public DeliveryTest, public testing::WithParamInterface<FaultCase> {};

// Article 1 is delivered, then a batch of 2, 3 and 4 meets the fault: nothing after the
// failure is handed over, nothing is left behind, and the state never names an article
// past one that was not delivered.
TEST_P(DeliveryFaults, FailureIsReportedAndNeverAdvancesPastALostArticle) {
  const FaultCase& c = GetParam();
  reset_io();
  Delivery delivery(baseDirectory_, programDirectory_, watched_io());
  CaptureOutput output;
  ASSERT_EQ(delivery.prepare_group("g", 1), 1);
  finish_articles(delivery, 1, 1);
  ASSERT_TRUE(delivery.commit().ok);
  ASSERT_EQ(state(), "1\n");

  reset_io(c.fault);
  const std::string big(100000, 'x');  // larger than the write buffer: several writes
  // As the pass does, the group ends at the first article that fails.
  bool finished = true;
  for (int n = 2; n <= 4 && finished; ++n) {
    finished = delivery.start(n, "a@b");
    delivery.write_line(big.data(), big.size());
    delivery.write_line("end", 3);
    finished = finished && delivery.finish();
  }
  const CommitResult result = delivery.commit();
  EXPECT_FALSE(finished && result.ok);
  reset_io();

  const std::string expected = "* ERROR: " + c.message;
  EXPECT_EQ(output.out().substr(0, expected.size()), expected) << output.out();
  EXPECT_NE(output.out().find(std::strerror(c.fault.error)), std::string::npos) << output.out();
  EXPECT_EQ(state(), c.state);
  std::vector<std::string> subs;
  for (const std::string& name : submitted()) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (name.rfind("newsmessage-1-", 0) != 0) subs.push_back(name);
  }
  ASSERT_EQ(subs.size(), c.submissionSurvives ? 1u : 0u) << testing::PrintToString(subs);
  if (c.submissionSurvives) {
    EXPECT_EQ(subs[0].rfind("newsmessage-2-", 0), 0u) << subs[0];
  }
  EXPECT_EQ(::access((programDirectory_ + "groups/g.dat.tmp0").c_str(), F_OK), -1) << "no state leftovers";
}

const std::string kMessage2 = "Submitted/newsmessage-2-";
const std::string kStateTmp = "groups/g.dat.tmp";

INSTANTIATE_TEST_SUITE_P(
    Calls, DeliveryFaults,
    testing::Values(
        FaultCase{{"open", kMessage2, 1, EACCES}, "Unable to create message file", false, "1\n"},
        FaultCase{{"write", kMessage2, 1, ENOSPC}, "Unable to write message file", false, "1\n"},
        FaultCase{{"write", kMessage2, 2, EIO}, "Unable to write message file", false, "1\n"},
        FaultCase{{"fsync", kMessage2, 1, EIO}, "Unable to save message file", false, "1\n"},
        FaultCase{{"close", kMessage2, 1, EIO}, "Unable to close message file", false, "1\n"},
        FaultCase{{"rename", kMessage2, 1, EXDEV}, "Unable to rename message file", false, "1\n"},
        FaultCase{{"open", kStateTmp + "0", 1, ENOSPC}, "Unable to write group data file", false, "1\n"},
        FaultCase{{"write", kStateTmp + "0", 1, ENOSPC}, "Unable to write group data file", false, "1\n"},
        FaultCase{{"fsync", kStateTmp + "0", 1, EIO}, "Unable to write group data file", false, "1\n"},
        // The message was handed over, its number cannot be recorded: it is taken back,
        // or it would come again.
        FaultCase{{"close", kStateTmp + "0", 1, EIO}, "Unable to write group data file", false, "1\n"},
        FaultCase{{"rename", kStateTmp + "0", 1, EIO}, "Unable to write group data file", false, "1\n"},
        // A later article's failure keeps the earlier ones of the batch.
        FaultCase{{"fsync", "Submitted/newsmessage-3-", 1, EIO}, "Unable to save message file", true, "2\n"}));

TEST_F(DeliveryTest, FailedDirectorySyncIsReportedAfterTheArticlesWereRecorded) {
  for (const std::string directory : {"Submitted", "groups"}) {
    SCOPED_TRACE(directory);
    const std::string program = base_ / ("prog-" + directory + "/");
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    reset_io();
    Delivery delivery(baseDirectory_, program, watched_io());
    CaptureOutput output;
    ASSERT_EQ(delivery.prepare_group("g", 1), 1);
    reset_io(Fault{"fsync", directory == "groups" ? program + "groups" : baseDirectory_ + "Submitted", 1, EIO, true});
    finish_articles(delivery, 1, 2);
    EXPECT_FALSE(delivery.commit().ok);
    reset_io();
    EXPECT_EQ(output.out().rfind("* ERROR: Unable to save directory ", 0), 0u) << output.out();
    EXPECT_NE(output.out().find(directory), std::string::npos) << output.out();
    EXPECT_EQ(read_file(program + "groups/g.dat"), "2\n");
  }
}

TEST_F(DeliveryTest, AbandonRemovesTheTemporaryFile) {
  Delivery delivery(baseDirectory_, programDirectory_);
  ASSERT_EQ(delivery.prepare_group("g", 5), 5);
  ASSERT_TRUE(delivery.start(5, "a@b"));
  delivery.write_line("partial", 7);
  delivery.abandon();
  EXPECT_TRUE(submitted().empty());
  EXPECT_EQ(state(), "0\n");
}

TEST_F(DeliveryTest, UncommittedArticlesAreRemovedAndFetchedAgain) {
  const int count = static_cast<int>(Delivery::kBatchArticles) + 3;
  {
    Delivery delivery(baseDirectory_, programDirectory_);
    ASSERT_EQ(delivery.prepare_group("g", 1), 1);
    for (int n = 1; n <= count; ++n) {
      ASSERT_TRUE(delivery.start(n, "a@b"));
      delivery.write_line("x", 1);
      ASSERT_TRUE(delivery.finish());
      if (delivery.batch_full()) {
        ASSERT_TRUE(delivery.commit().ok);
      }
    }
    EXPECT_EQ(state(), std::to_string(Delivery::kBatchArticles) + "\n");
    EXPECT_EQ(delivery.pending(), 3u);
    EXPECT_EQ(submitted().size(), static_cast<std::size_t>(count)) << "three still as .tmp";
  }
  EXPECT_EQ(submitted().size(), Delivery::kBatchArticles);
  for (const std::string& name : submitted()) EXPECT_NE(name.find(".sub"), std::string::npos) << name;
}

// A batch handed over is synced in the background while the next one fills; its result
// comes with the next hand-over. A failure there removes the next batch, which follows
// an article that was not delivered.
TEST_F(DeliveryTest, BatchSyncedInTheBackgroundReportsWithTheNextHandOver) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "sync of article 2 fails" : "no fault");
    const std::string program = base_ / (fault ? "prog-fault/" : "prog-ok/");
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    reset_io(fault ? Fault{"fsync", kMessage2, 1, EIO} : Fault{});
    {
      Delivery delivery(base_ / (fault ? "fault/" : "ok/"), program, watched_io());
      ASSERT_EQ(::mkdir((base_ / (fault ? "fault" : "ok")).c_str(), 0755), 0);
      CaptureOutput output;
      ASSERT_EQ(delivery.prepare_group("g", 1), 1);
      finish_articles(delivery, 1, 2);
      const CommitResult first = delivery.hand_over();
      EXPECT_TRUE(first.ok);
      EXPECT_EQ(first.handedOver, 0u) << "nothing was on its way yet";
      finish_articles(delivery, 3, 4);
      const CommitResult second = delivery.hand_over();
      EXPECT_EQ(second.ok, !fault);
      EXPECT_EQ(second.handedOver, fault ? 1u : 2u);
      EXPECT_EQ(second.recorded, fault ? 1 : 2);
      const CommitResult last = delivery.commit();
      EXPECT_TRUE(last.ok);
      EXPECT_EQ(last.handedOver, fault ? 0u : 2u);
      EXPECT_EQ(read_file(program + "groups/g.dat"), fault ? "1\n" : "4\n");
      EXPECT_EQ(output.out().rfind("* ERROR: Unable to save message file", 0), fault ? 0u : std::string::npos)
          << output.out();
    }
    reset_io();
    const std::vector<std::string> names = testing_support::submitted_files(base_ / (fault ? "fault" : "ok"));
    EXPECT_EQ(names.size(), fault ? 1u : 4u) << testing::PrintToString(names);
    for (const std::string& name : names) EXPECT_NE(name.find(".sub"), std::string::npos) << name;
  }
}

// Once a hand-off of the group has failed, the delivery itself refuses the group's later
// articles, whatever its caller does: handing one over would record its number, past the
// articles that failed, and those would never be fetched again. A new group starts clean.
TEST_F(DeliveryTest, AfterAFailureLaterArticlesOfTheGroupAreRefused) {
  struct Case {
    const char* name;
    Fault fault;
    bool background;  // the failure comes back with a background hand-over
  };
  const Case cases[] = {
      {"rename in a commit", {"rename", "Submitted/newsmessage-1-", 1, EIO}, false},
      {"sync in a background batch", {"fsync", "Submitted/newsmessage-1-", 1, EIO}, true},
      {"message file not created", {"open", "Submitted/newsmessage-1-", 1, ENOSPC}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = base_ / (std::string("prog-") + std::to_string(&c - cases) + "/");
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    reset_io(c.fault);
    Delivery delivery(baseDirectory_, program, watched_io());
    CaptureOutput output;
    ASSERT_EQ(delivery.prepare_group("g", 1), 1);
    bool ok = delivery.start(1, "a@b");
    delivery.write_line("x", 1);
    ok = delivery.finish() && ok;
    if (c.background) {
      ASSERT_TRUE(ok);
      EXPECT_TRUE(delivery.hand_over().ok);
      ok = delivery.start(2, "a@b") && delivery.finish();
      ok = delivery.hand_over().ok && ok;
    } else if (ok) {
      ok = delivery.commit().ok;
    }
    EXPECT_FALSE(ok);
    reset_io();
    // A careless caller goes on with the group.
    if (delivery.start(3, "a@b")) {
      delivery.write_line("x", 1);
      delivery.finish();
    }
    delivery.commit();
    EXPECT_EQ(read_file(program + "groups/g.dat"), "0\n") << output.out();
    EXPECT_EQ(output.out().rfind("* ERROR: ", 0), 0u) << output.out();

    // The next group is delivered as usual.
    ASSERT_EQ(delivery.prepare_group("h", 1), 1);
    ASSERT_TRUE(delivery.start(1, "a@b"));
    ASSERT_TRUE(delivery.finish());
    EXPECT_TRUE(delivery.commit().ok);
    EXPECT_EQ(read_file(program + "groups/h.dat"), "1\n");
  }
}

// A crash (the process killed) at any step of the hand-off: from the k-th call through the
// I/O seam on, nothing reaches the disk any more, so the files are left as a kill there
// leaves them. Whatever k, every article the state names is in place as ".sub", and what
// the next pass delivers a second time stays within the bound: one article on one file
// system, one batch across devices.
std::atomic<int> g_callsLeft{0};
bool crashed() { return g_callsLeft.fetch_sub(1) <= 0; }
DeliveryIo crashing_io() {
  DeliveryIo io;
  io.open = [](const char* path, int flags, int mode) { return crashed() ? (errno = EIO, -1) : ::open(path, flags, mode); };
  io.write = [](int fd, const void* data, std::size_t size) -> long {
    return crashed() ? (errno = EIO, -1) : ::write(fd, data, size);
  };
  io.fsync = [](int fd) { return crashed() ? (errno = EIO, -1) : ::fsync(fd); };
  io.close = [](int fd) {
    ::close(fd);  // the descriptor is gone either way; a kill closes it too
    return 0;
  };
  io.rename = [](const char* from, const char* to) { return crashed() ? (errno = EIO, -1) : ::rename(from, to); };
  io.unlink = [](const char* path) { return crashed() ? (errno = EIO, -1) : ::unlink(path); };
  return io;
}

TEST(DeliveryCrash, KilledAtAnyStepLosesNothingAndRedeliversWithinTheBound) {
  struct stat shm {};
  struct stat tmp {};
  TempDir program;
  const bool haveTmpfs = ::stat("/dev/shm", &shm) == 0 && ::stat(program.path().c_str(), &tmp) == 0 &&
                         shm.st_dev != tmp.st_dev;
  for (const bool crossDevice : {false, true}) {
    if (crossDevice && !haveTmpfs) continue;
    SCOPED_TRACE(crossDevice ? "Submitted on tmpfs" : "one file system");
    bool completed = false;
    for (int k = 0; !completed; ++k) {
      SCOPED_TRACE("crash at call " + std::to_string(k));
      TempDir base = crossDevice ? TempDir("/dev/shm") : TempDir();
      const std::string programDirectory = program / ((crossDevice ? "cross" : "same") + std::to_string(k) + "/");
      ASSERT_EQ(::mkdir(programDirectory.c_str(), 0755), 0);
      g_callsLeft = k;
      {
        Delivery delivery(base.path() + "/", programDirectory, crashing_io());
        CaptureOutput output;
        // As the pass does: batches of three synced in the background, the rest at the end.
        bool failed = !delivery.prepare_group("g", 1).has_value();
        for (int n = 1; n <= 7 && !failed; ++n) {
          failed = !delivery.start(n, "a@b");
          delivery.write_line("body", 4);
          failed = !delivery.finish() || failed;
          if (!failed && n % 3 == 0) failed = !delivery.hand_over().ok;
        }
        if (!delivery.commit().ok) failed = true;
        completed = !failed && g_callsLeft > 0;
      }
      g_callsLeft = 1 << 30;
      int error = 0;
      const std::int64_t recorded = read_group_state(programDirectory + "groups/g.dat", error).value_or(0);
      std::map<int, int> subs;
      for (const std::string& name : testing_support::submitted_files(base.path())) {
        if (testing_support::is_submission(name)) ++subs[std::atoi(name.c_str() + std::strlen("newsmessage-"))];
      }
      for (int n = 1; n <= recorded; ++n) EXPECT_EQ(subs[n], 1) << "article " << n << " recorded, not in place";
      int again = 0;
      for (const auto& [n, count] : subs) {
        EXPECT_EQ(count, 1) << n;
        if (n > recorded) ++again;
      }
      EXPECT_LE(again, crossDevice ? 3 : 1) << "state " << recorded;
      if (completed) {
        EXPECT_EQ(recorded, 7);
      }
      ASSERT_LT(k, 1000) << "the hand-off never completed";
    }
  }
}

// Across devices the state is replaced once per batch, after the batch's messages were
// handed over and Submitted synced; when that fails, the batch is taken back, as on one
// file system the one article is.
TEST(DeliveryAcrossDevices, BatchWhoseStateCannotBeReplacedIsTakenBack) {
  struct stat shm {};
  struct stat tmp {};
  TempDir program;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(program.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no tmpfs at /dev/shm on a device of its own";
  }
  for (const Fault& fault : {Fault{"rename", kStateTmp, 1, EPERM}, Fault{"fsync", "/Submitted", 1, EIO}}) {
    SCOPED_TRACE(fault.call);
    TempDir base("/dev/shm");
    const std::string programDirectory = program / (fault.call + "/");
    ASSERT_EQ(::mkdir(programDirectory.c_str(), 0755), 0);
    reset_io();
    Delivery delivery(base.path() + "/", programDirectory, watched_io());
    CaptureOutput output;
    ASSERT_EQ(delivery.prepare_group("g", 1), 1);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(delivery.start(n, "a@b"));
      ASSERT_TRUE(delivery.finish());
    }
    reset_io(fault);
    const CommitResult result = delivery.commit();
    reset_io();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.handedOver, 0u);
    EXPECT_EQ(output.out().rfind("* ERROR: ", 0), 0u) << output.out();
    EXPECT_EQ(read_file(programDirectory + "groups/g.dat"), "0\n");
    EXPECT_EQ(testing_support::submitted_files(base.path()), std::vector<std::string>())
        << "neither .sub nor .tmp files stay";
  }
}

// The order of the renames and directory syncs of one batch of three, as seen through the
// I/O seam: on one file system each ".sub" rename is followed by the state rename naming
// it; with Submitted on another device (a tmpfs) the state is replaced once, after
// Submitted was synced.
TEST(DeliveryOrder, StateIsReplacedOnlyWhenTheMessagesItNamesAreDurable) {
  struct Layout {
    const char* name;
    std::string submittedParent;
  };
  struct stat shm {};
  struct stat tmp {};
  TempDir program;
  const bool haveTmpfs = ::stat("/dev/shm", &shm) == 0 && ::stat(program.path().c_str(), &tmp) == 0 &&
                         shm.st_dev != tmp.st_dev;
  std::vector<Layout> layouts = {{"one file system", ""}};
  if (haveTmpfs) layouts.push_back({"Submitted on tmpfs", "/dev/shm"});
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const bool crossDevice = !layout.submittedParent.empty();
    TempDir base = crossDevice ? TempDir(layout.submittedParent) : TempDir();
    const std::string programDirectory = program / (std::string(crossDevice ? "cross" : "same") + "/");
    ASSERT_EQ(::mkdir(programDirectory.c_str(), 0755), 0);
    reset_io();
    Delivery delivery(base.path() + "/", programDirectory, watched_io());
    CaptureOutput output;
    ASSERT_EQ(delivery.prepare_group("g", 1), 1);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(delivery.start(n, "a@b"));
      ASSERT_TRUE(delivery.finish());
    }
    reset_io();
    ASSERT_TRUE(delivery.commit().ok) << output.out();
    EXPECT_EQ(read_file(programDirectory + "groups/g.dat"), "3\n");

    // The events after the syncs of the files themselves, in short form.
    std::vector<std::string> order;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (const std::string& event : g_events) {
        if (event.find(".tmp ") != std::string::npos && event.find("newsmessage-") != std::string::npos) {
          order.push_back("sub " + event.substr(event.find("newsmessage-") + 12, 1));
        } else if (event.rfind("rename ", 0) == 0) {
          order.push_back("state " + event.substr(event.find(".dat.tmp") + 8, 1));
        } else if (event == "fsync " + base.path() + "/Submitted") {
          order.push_back("sync Submitted");
        } else if (event == "fsync " + programDirectory + "groups") {
          order.push_back("sync groups");
        }
      }
    }
    const std::vector<std::string> expected =
        crossDevice ? std::vector<std::string>{"sub 1", "sub 2", "sub 3", "sync Submitted", "state 2", "sync groups"}
                    : std::vector<std::string>{"sub 1", "state 0", "sub 2", "state 1", "sub 3", "state 2",
                                               "sync Submitted", "sync groups"};
    EXPECT_EQ(order, expected);
  }
  if (!haveTmpfs) GTEST_SKIP() << "no tmpfs at /dev/shm on a device of its own: only one layout checked";
}

}  // namespace
}  // namespace gateway
