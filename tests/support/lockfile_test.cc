#include "support/lockfile.h"

#include <chrono>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// A lock name under "/tmp/" unique to this test process, removed afterwards.
std::string unique_name(const std::string& label) {
  return "tarnwick-lockfile-test-" + std::to_string(::getpid()) + "-" + label;
}

std::string temp_path(const std::string& name) { return "/tmp/" + name + ".lck"; }

// Another process that takes the lock on "/tmp/<name>.lck" and holds it until
// release() (or destruction) ends it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& name) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      char locked = hlb::lock_file(name, true, 0) != 0 ? 'y' : 'n';
      if (::write(to_parent[1], &locked, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(to_child[0], &ignored, 1) < 0) {
      }
      // The lock goes with the process; the file stays, as after a crash.
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    release_fd_ = to_child[1];
    char locked = 'n';
    holding_ = ::read(to_parent[0], &locked, 1) == 1 && locked == 'y';
    ::close(to_parent[0]);
  }
  ~LockHolder() { release(); }
  bool holding() const { return holding_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

// Whether a fresh process can take the lock on "/tmp/<name>.lck".
bool another_process_can_lock(const std::string& name) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(hlb::lock_file(name, true, 0) != 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LockFile : public ::testing::Test {
 protected:
  void TearDown() override { ::unlink(temp_path(name).c_str()); }
  std::string name = unique_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(LockFile, TakesAndReleasesALockInTheTemporaryDirectory) {
  int handle = hlb::lock_file(name, true, 0);
  ASSERT_NE(handle, 0);
  const hlb::locked_file& entry = hlb::locked_files().at(static_cast<std::size_t>(handle) - 1);
  EXPECT_TRUE(entry.held);
  EXPECT_EQ(entry.path, temp_path(name));
  EXPECT_TRUE(exists(temp_path(name)));
  EXPECT_FALSE(another_process_can_lock(name));

  hlb::unlock_file(handle);
  EXPECT_FALSE(hlb::locked_files().at(static_cast<std::size_t>(handle) - 1).held);
  EXPECT_FALSE(exists(temp_path(name)));
  EXPECT_TRUE(another_process_can_lock(name));
}

TEST_F(LockFile, LockHeldByAnotherProcessIsRefusedAfterTheAttempts) {
  LockHolder holder(name);
  ASSERT_TRUE(holder.holding());
  struct Case {
    int attempts;
    long long min_ms;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 1900}}) {
    SCOPED_TRACE("attempts " + std::to_string(c.attempts));
    const auto start = Clock::now();
    EXPECT_EQ(hlb::lock_file(name, true, c.attempts), 0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), c.min_ms);
  }
  // A refused lock leaves the file in place.
  EXPECT_TRUE(exists(temp_path(name)));
  EXPECT_TRUE(hlb::is_file_locked(temp_path(name)));

  holder.release();
  // The system dropped the lock with its holder; the file left behind blocks nobody.
  EXPECT_FALSE(hlb::is_file_locked(temp_path(name)));
  int handle = hlb::lock_file(name, true, 0);
  EXPECT_NE(handle, 0);
  hlb::unlock_file(handle);
}

TEST_F(LockFile, UnlockIgnoresNoLockUnknownAndReleasedHandles) {
  int first = hlb::lock_file(name, true, 0);
  ASSERT_NE(first, 0);
  hlb::unlock_file(first);
  // The same name locked again: a stale handle must not touch the new lock.
  int second = hlb::lock_file(name, true, 0);
  ASSERT_NE(second, 0);
  for (int handle : {0, -1, static_cast<int>(hlb::locked_files().size()) + 1, first}) {
    SCOPED_TRACE("handle " + std::to_string(handle));
    hlb::unlock_file(handle);
    EXPECT_TRUE(hlb::locked_files().at(static_cast<std::size_t>(second) - 1).held);
    EXPECT_TRUE(exists(temp_path(name)));
    EXPECT_FALSE(another_process_can_lock(name));
  }
  hlb::unlock_file(second);
}

TEST_F(LockFile, PlantedSymbolicLinkIsNotFollowed) {
  testing_support::TempDir dir;
  const std::string target = dir / "victim";
  ASSERT_EQ(::symlink(target.c_str(), temp_path(name).c_str()), 0);
  EXPECT_EQ(hlb::lock_file(name, true, 0), 0);
  // The link would have made the lock create (and later delete) a file of the planter's choice.
  EXPECT_FALSE(exists(target));
  testing_support::write_file(target, "precious");
  EXPECT_EQ(hlb::lock_file(name, true, 3), 0);  // an open failure makes no further attempts
  EXPECT_EQ(testing_support::read_file(target), "precious");
}

TEST(IsFileLocked, PathsThatHoldNoLock) {
  testing_support::TempDir dir;
  dir.write("plain.lck", "");
  for (const std::string& path : {dir / "missing.lck", dir.path(), dir / "plain.lck"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(hlb::is_file_locked(path));
  }
}

TEST_F(LockFile, AskingAboutOurOwnLockKeepsIt) {
  int handle = hlb::lock_file(name, true, 0);
  ASSERT_NE(handle, 0);
  EXPECT_FALSE(hlb::is_file_locked(temp_path(name)));
  // Opening and closing the file in this process would have dropped the lock.
  EXPECT_FALSE(another_process_can_lock(name));
  hlb::unlock_file(handle);
}

TEST(LockProcess, SecondCallKeepsTheOneLock) {
  testing_support::TempDir dir;
  const std::string directory = dir.path() + "/";
  EXPECT_TRUE(hlb::lock_process(directory, "single", false));
  EXPECT_TRUE(hlb::lock_process(directory, "other", false));
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  ::closedir(listing);
  EXPECT_EQ(names, std::vector<std::string>{"single.lck"});

  hlb::unlock_process();
  EXPECT_FALSE(exists(dir / "single.lck"));
  hlb::unlock_process();  // nothing held: nothing happens
}

TEST(ProcessHelpers, TerminateEndsAProcessThatThenNoLongerExists) {
  EXPECT_TRUE(hlb::process_exists(::getpid()));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  EXPECT_TRUE(hlb::process_exists(child));
  EXPECT_EQ(hlb::terminate_process(child), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(hlb::process_exists(child));
  EXPECT_EQ(hlb::sleep_seconds(0), 0u);
}

}  // namespace
