#include "gateway/delivery.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/capture.h"
#include "helpers/temp_dir.h"

namespace gateway {
namespace {

using testing_support::CaptureOutput;
using testing_support::read_file;
using testing_support::TempDir;

// Runs each test in a fresh base directory (the submission directory is relative to
// the working directory) with a program directory inside it.
class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(::chdir(base_.path().c_str()), 0);
    ASSERT_EQ(::mkdir("prog", 0755), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd_), 0); }

  static std::vector<std::string> submitted() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("Submitted")) {
      while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      ::closedir(dir);
    }
    return names;
  }

  TempDir base_;
  char oldCwd_[4096];
  const hlb::string programDirectory_ = "prog/";
};

TEST_F(DeliveryTest, DeliversAnArticleAndAdvancesTheState) {
  Delivery delivery(programDirectory_);
  CaptureOutput output;
  ASSERT_EQ(delivery.prepare_group("comp.test", 10), 10);
  EXPECT_EQ(read_file("prog/groups/comp.test.dat"), "0\n");  // nothing delivered yet

  ASSERT_TRUE(delivery.start(10, "list member@example.com"));
  const char* lines[] = {"Subject: hi", "", ".", "body"};
  for (const char* line : lines) delivery.write_line(line, std::strlen(line));
  ASSERT_TRUE(delivery.finish("comp.test", 10));
  EXPECT_EQ(delivery.pending(), 1u);
  EXPECT_EQ(read_file("prog/groups/comp.test.dat"), "0\n") << "not handed over before the commit";
  ASSERT_TRUE(delivery.commit());

  const std::vector<std::string> files = submitted();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("newsmessage-10-", 0), 0u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".sub");
  EXPECT_EQ(read_file("Submitted/" + files[0]),
            "Return-Path:<>\nEnvelope-To: <list member@example.com>\nSubject: hi\n\n.\nbody\n");
  EXPECT_EQ(read_file("prog/groups/comp.test.dat"), "10\n");
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(delivery.prepare_group("comp.test", 1), 11);
}

TEST_F(DeliveryTest, FirstArticleFollowsTheRecordedOne) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"120\n", 121}, {"150\n", 151}, {"0\n", 100}, {"junk\n", 100}, {"", 100}, {"  7 trailing\n", 8},
      {"2147483647\n", 2147483648LL},
  };
  ASSERT_EQ(::mkdir("prog/groups", 0755), 0);
  Delivery delivery(programDirectory_);
  for (const auto& [content, first] : cases) {
    testing_support::write_file("prog/groups/g.dat", content);
    EXPECT_EQ(delivery.prepare_group("g", 100), first) << content;
    EXPECT_EQ(read_file("prog/groups/g.dat"), content) << "a read never rewrites the state";
  }
}

TEST_F(DeliveryTest, StateFileThatExistsButCannotBeReadIsNotTakenForANewGroup) {
  ASSERT_EQ(::mkdir("prog/groups", 0755), 0);
  ASSERT_EQ(::symlink("g.dat", "prog/groups/g.dat"), 0);  // opening it fails with ELOOP
  Delivery delivery(programDirectory_);
  CaptureOutput output;
  EXPECT_FALSE(delivery.prepare_group("g", 1).has_value());
  EXPECT_EQ(output.out(), "* ERROR: Unable to write group data file (prog/groups/g.dat). Can't fetch this newsgroup\n");
}

TEST_F(DeliveryTest, UnwritableStateFileSkipsTheGroup) {
  testing_support::write_file("prog/groups", "a file where the directory should be");
  Delivery delivery(programDirectory_);
  CaptureOutput output;
  EXPECT_FALSE(delivery.prepare_group("g", 1).has_value());
  EXPECT_EQ(output.out(), "* ERROR: Unable to write group data file (prog/groups/g.dat). Can't fetch this newsgroup\n");
}

// Failure injection: the Nth call of one system call fails with an error.
struct Fault {
  std::string call;
  int failAt;  // 1-based call number
  int error;
};
Fault g_fault;
int g_calls;

bool should_fail(const char* call) {
  if (g_fault.call != call) return false;
  if (++g_calls != g_fault.failAt) return false;
  errno = g_fault.error;
  return true;
}

DeliveryIo faulty_io() {
  DeliveryIo io = DeliveryIo::system();
  io.open = [](const char* path, int flags, int mode) {
    return should_fail("open") ? -1 : ::open(path, flags, mode);
  };
  io.write = [](int fd, const void* data, std::size_t size) -> long {
    return should_fail("write") ? -1 : ::write(fd, data, size);
  };
  io.fsync = [](int fd) { return should_fail("fsync") ? -1 : ::fsync(fd); };
  io.close = [](int fd) {
    if (should_fail("close")) {
      ::close(fd);
      return -1;
    }
    return ::close(fd);
  };
  io.rename = [](const char* from, const char* to) { return should_fail("rename") ? -1 : ::rename(from, to); };
  return io;
}

struct FaultCase {
  Fault fault;
  std::string message;      // start of the error line
  bool submissionSurvives;  // the article itself reached ".sub"
  const char* state;        // the state file afterwards
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.fault.call << " #" << c.fault.failAt << ": " << std::strerror(c.fault.error);
}

class DeliveryFaults : public DeliveryTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(DeliveryFaults, FailureIsReportedAndNeverAdvancesPastALostArticle) {
  const FaultCase& c = GetParam();
  Delivery delivery(programDirectory_, faulty_io());
  CaptureOutput output;
  g_fault = Fault{};
  ASSERT_EQ(delivery.prepare_group("g", 1), 1);
  ASSERT_TRUE(delivery.start(1, "a@b"));
  ASSERT_TRUE(delivery.finish("g", 1));
  ASSERT_TRUE(delivery.commit());
  ASSERT_EQ(read_file("prog/groups/g.dat"), "1\n");

  g_fault = c.fault;
  g_calls = 0;
  const std::string big(100000, 'x');  // larger than the write buffer: several writes
  delivery.start(2, "a@b");
  delivery.write_line(big.data(), big.size());
  delivery.write_line("end", 3);
  EXPECT_FALSE(delivery.finish("g", 2) && delivery.commit());
  g_fault = Fault{};

  EXPECT_EQ(output.out().rfind(c.message, 0), 0u) << output.out();
  EXPECT_NE(output.out().find(std::strerror(c.fault.error)), std::string::npos) << output.out();
  EXPECT_EQ(read_file("prog/groups/g.dat"), c.state);
  std::size_t tmp = 0, sub = 0;
  for (const std::string& name : submitted()) (name.find(".tmp") != std::string::npos ? tmp : sub)++;
  EXPECT_EQ(tmp, 0u);
  EXPECT_EQ(sub, c.submissionSurvives ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DeliveryFaults,
    testing::Values(
        FaultCase{{"open", 1, EACCES}, "* ERROR: Unable to create message file Submitted/newsmessage-2-", false, "1\n"},
        FaultCase{{"write", 1, ENOSPC}, "* ERROR: Unable to write message file Submitted/newsmessage-2-", false, "1\n"},
        FaultCase{{"write", 2, EIO}, "* ERROR: Unable to write message file Submitted/newsmessage-2-", false, "1\n"},
        FaultCase{{"fsync", 1, EIO}, "* ERROR: Unable to save message file Submitted/newsmessage-2-", false, "1\n"},
        FaultCase{{"close", 1, EIO}, "* ERROR: Unable to close message file Submitted/newsmessage-2-", false, "1\n"},
        FaultCase{{"rename", 1, EXDEV}, "* ERROR: Unable to rename message file Submitted/newsmessage-2-", false, "1\n"},
        FaultCase{{"open", 2, ENOSPC}, "* ERROR: Unable to write group data file prog/groups/g.dat", false, "1\n"},
        FaultCase{{"fsync", 2, EIO}, "* ERROR: Unable to write group data file prog/groups/g.dat", false, "1\n"},
        FaultCase{{"close", 2, EIO}, "* ERROR: Unable to write group data file prog/groups/g.dat", true, "1\n"},
        FaultCase{{"rename", 2, EIO}, "* ERROR: Unable to write group data file prog/groups/g.dat", true, "1\n"},
        // The renames are done when the directory sync fails; it is reported all the same.
        FaultCase{{"fsync", 3, EIO}, "* ERROR: Unable to save directory Submitted", true, "2\n"},
        FaultCase{{"fsync", 4, EIO}, "* ERROR: Unable to save directory prog/groups", true, "2\n"}));

TEST_F(DeliveryTest, AbandonRemovesTheTemporaryFile) {
  Delivery delivery(programDirectory_);
  ASSERT_EQ(delivery.prepare_group("g", 5), 5);
  ASSERT_TRUE(delivery.start(5, "a@b"));
  delivery.write_line("partial", 7);
  delivery.abandon();
  EXPECT_TRUE(submitted().empty());
  EXPECT_EQ(read_file("prog/groups/g.dat"), "0\n");
}

TEST_F(DeliveryTest, BatchesAreHandedOverWhenFullAndUncommittedArticlesAreDiscarded) {
  const int count = static_cast<int>(Delivery::kBatchArticles) + 3;
  {
    Delivery delivery(programDirectory_);
    ASSERT_EQ(delivery.prepare_group("g", 1), 1);
    for (int n = 1; n <= count; ++n) {
      ASSERT_TRUE(delivery.start(n, "a@b"));
      delivery.write_line("x", 1);
      ASSERT_TRUE(delivery.finish("g", n));
    }
    EXPECT_EQ(read_file("prog/groups/g.dat"), std::to_string(Delivery::kBatchArticles) + "\n");
    EXPECT_EQ(delivery.pending(), 3u);
    EXPECT_EQ(submitted().size(), static_cast<std::size_t>(count)) << "three still as .tmp";
  }
  // Never committed: removed, and fetched again next time.
  EXPECT_EQ(submitted().size(), Delivery::kBatchArticles);
  for (const std::string& name : submitted()) EXPECT_NE(name.find(".sub"), std::string::npos) << name;
}

}  // namespace
}  // namespace gateway
