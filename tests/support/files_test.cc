/*
 * Exercises the hlb file helpers inside a scratch directory from TempDir. It covers path splitting
 * and normalising, kind checks, times and sizes, directory creation, open/close/rename/unlink, the
 * DirIterator cursor, and the timestamped backup routines. Each test builds its files, calls one
 * helper, then checks the outcome mostly through plain POSIX calls (stat, fcntl, getcwd) or
 * TempDir's own read. ScopedUmask and ScopedWorkingDirectory change process-wide state and restore
 * it on destruction, so they must stay alive across the calls they are meant to affect. Tests that
 * depend on the current second retry up to five times when the clock crosses a second boundary
 * mid-test.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/temp_dir.h"
#include "helpers/working_dir.h"
#include "support/datetime.h"

namespace {

using testing_support::ScopedWorkingDirectory;
using testing_support::TempDir;

// Holds a process umask for its lifetime; because the mask is process-wide, any directory or file
// created while an instance lives gets its mode masked by it.
class ScopedUmask {
 public:
  // ::umask returns the mask it replaced, which is exactly what the destructor has to put back.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails; no mode
// expected in these tests is 0, so a missing path fails the comparison instead of passing
// silently.
mode_t mode_of(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Backslashes count as separators and the result always ends in "/", with "./" when there is no
// separator at all, the empty string included; e.g. "a\\b/c\\d" is cut after its last separator
// and normalised to "a/b/c/".
TEST(Paths, Directory) {
  const std::pair<const char*, const char*> cases[] = {
      {"bin/gw", "bin/"},     {"gw", "./"},       {"bin\\gw", "bin/"},   {"a\\b/c\\d", "a/b/c/"},
      {"/x", "/"},            {"/", "/"},         {"a/", "a/"},          {"", "./"},
      {"/usr/local/bin/tarnwick", "/usr/local/bin/"}, {"./tarnwick", "./"},
  };
  for (const auto& c : cases) EXPECT_EQ(hlb::path_directory(c.first), c.second) << c.first;
}

TEST(Paths, Normalize) {
  hlb::string path = "C:\\cgp\\Submitted\\x.sub";
  // Works in place on the hlb::string, turning every backslash into a slash and leaving the drive
  // prefix as it is.
  hlb::path_normalize(path);
  EXPECT_EQ(path, "C:/cgp/Submitted/x.sub");
}

TEST(Paths, Absolute) {
  TempDir dir;
  ScopedWorkingDirectory cwd(dir.path());
  char here[PATH_MAX];
  // The expected relative result is built from what getcwd reports after the change of directory,
  // since that is the prefix path_absolute is checked against.
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(hlb::path_absolute("/etc/x"), "/etc/x");
  EXPECT_EQ(hlb::path_absolute("sub/f"), std::string(here) + "/sub/f");
  // Working directory, "/", the path and the NUL must fit 1024 bytes.
  const std::size_t room = 1024 - std::string(here).size() - 2;
  // Worked case: with a 20-byte working directory, room is 1002 and 20 + 1 + 1002 + NUL is exactly
  // 1024, so the longest accepted name still fits.
  EXPECT_EQ(hlb::path_absolute(std::string(room, 'x')), std::string(here) + "/" + std::string(room, 'x'));
  // One byte more no longer fits, and path_absolute returns "" rather than a truncated path.
  EXPECT_EQ(hlb::path_absolute(std::string(room + 1, 'x')), "");
}

TEST(FileTests, KindsOfPath) {
  TempDir dir;
  dir.write("file", "data");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    bool is_file, is_directory, is_readable, is_appendable;
  };
  // A FIFO counts as a file and is readable but not appendable; a directory is readable but never
  // appendable; a regular file used as a path component makes every check false.
  const Case cases[] = {
      {dir / "file", true, false, true, true},
      {dir / "dir", false, true, true, false},
      {dir / "missing", false, false, false, false},
      {dir / "file/below", false, false, false, false},
      // Nobody reads the FIFO: opening it to append must not hang.
      {dir / "fifo", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hlb::is_file(c.path), c.is_file);
    EXPECT_EQ(hlb::is_directory(c.path), c.is_directory);
    EXPECT_EQ(hlb::is_readable(c.path), c.is_readable);
    EXPECT_EQ(hlb::is_appendable(c.path), c.is_appendable);
  }
  EXPECT_EQ(dir.read("file"), "data");  // appending test neither truncates nor writes
}

TEST(FileTests, UnreadableFileIsNotAppendable) {
  // Permission bits do not stop root, so the expected refusals could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  TempDir dir;
  dir.write("secret", "x");
  // Mode 0200 lets the owner write but not read; is_appendable still answers false, so appending
  // also requires read access.
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0200), 0);
  EXPECT_FALSE(hlb::is_readable(dir / "secret"));
  EXPECT_FALSE(hlb::is_appendable(dir / "secret"));
}

TEST(FileAttributes, TimeAndSize) {
  TempDir dir;
  dir.write("f", "hello");
  // Access and modification time are both set to one fixed value so the reported mtime can be
  // compared exactly; missing paths and a null stream give -1 for both time and size.
  const struct utimbuf stamp = {1204725789, 1204725789};
  ASSERT_EQ(::utime((dir / "f").c_str(), &stamp), 0);

  EXPECT_EQ(hlb::file_mtime(dir / "f"), 1204725789);
  EXPECT_EQ(hlb::file_size(dir / "f"), 5);
  EXPECT_EQ(hlb::file_mtime(dir / "missing"), -1);
  EXPECT_EQ(hlb::file_size(dir / "missing"), -1);

  std::FILE* stream = std::fopen((dir / "f").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(hlb::stream_mtime(stream), 1204725789);
  EXPECT_EQ(hlb::stream_size(stream), 5);
  std::fclose(stream);
  EXPECT_EQ(hlb::stream_mtime(nullptr), -1);
  EXPECT_EQ(hlb::stream_size(nullptr), -1);

  dir.write("empty", "");
  EXPECT_EQ(hlb::file_size(dir / "empty"), 0);
}

TEST(FileAttributes, SizeKeepsTheLow32Bits) {
  TempDir dir;
  const int descriptor = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(descriptor, 0);
  // 2^32 + 7 bytes, made sparse by ftruncate so no data is written; file_size then reports only
  // the low 32 bits: (2^32 + 7) mod 2^32 = 7.
  const bool sized = ::ftruncate(descriptor, (1LL << 32) + 7) == 0;
  ::close(descriptor);
  if (!sized) GTEST_SKIP() << "file system refuses a 4 GiB sparse file";
  EXPECT_EQ(hlb::file_size(dir / "sparse"), 7);
}

TEST(MakeDirectory, WithAndWithoutParents) {
  TempDir dir;
  // With umask 022, the directories requested at 0755 come out at 0755 & ~022 = 0755, which is
  // what the mode checks below expect.
  ScopedUmask mask(022);
  // Without parents a missing "a" makes the call fail, and nothing is created even partly.
  EXPECT_FALSE(hlb::make_directory(dir / "a/b/", false));
  EXPECT_FALSE(hlb::is_directory(dir / "a"));

  EXPECT_TRUE(hlb::make_directory(dir / "a/b/", true));
  EXPECT_TRUE(hlb::is_directory(dir / "a"));
  EXPECT_TRUE(hlb::is_directory(dir / "a/b"));
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0755u);

  // An existing directory counts as success, as does "/" below; a backslash path is normalised
  // before creation, so "a\\d\\e" builds a/d/e.
  EXPECT_TRUE(hlb::make_directory(dir / "a/b", false));  // already there
  EXPECT_TRUE(hlb::make_directory(dir / "a/c", false));  // parent exists
  EXPECT_TRUE(hlb::make_directory(dir / "a\\d\\e", true));
  EXPECT_TRUE(hlb::is_directory(dir / "a/d/e"));
  EXPECT_TRUE(hlb::make_directory("/", false));
}

TEST(MakeDirectory, ModeIs0755BeforeTheMask) {
  TempDir dir;
  {
    ScopedUmask mask(0);
    ASSERT_TRUE(hlb::make_directory(dir / "open", false));
  }
  {
    ScopedUmask mask(077);
    ASSERT_TRUE(hlb::make_directory(dir / "closed", false));
  }
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  // 0755 & ~077 = 0700, so the requested mode is 0755 and not 0777: under umask 0 the "open"
  // directory would otherwise be 0777.
  EXPECT_EQ(mode_of(dir / "closed"), 0700u);
}

TEST(MakeDirectory, OwnedByTheRealUser) {
  TempDir dir;
  ASSERT_TRUE(hlb::make_directory(dir / "mine", false));
  struct stat status;
  ASSERT_EQ(::stat((dir / "mine").c_str(), &status), 0);
  // The owner is compared with the real user and group IDs from getuid and getgid.
  EXPECT_EQ(status.st_uid, ::getuid());
  EXPECT_EQ(status.st_gid, ::getgid());
}

TEST(MakeDirectory, AFileInTheWayFails) {
  TempDir dir;
  dir.write("plain", "x");
  EXPECT_FALSE(hlb::make_directory(dir / "plain", false));
  // Neither the plain file's own name nor a path below it can become a directory, and the file's
  // content survives both attempts.
  EXPECT_FALSE(hlb::make_directory(dir / "plain/sub", true));
  EXPECT_EQ(dir.read("plain"), "x");
}

TEST(FileChanges, OpenCloseUnlinkRename) {
  TempDir dir;
  // Umask 0 exposes file_open's creation mode unchanged, which is expected to be 0666.
  ScopedUmask mask(0);
  const int descriptor = hlb::file_open(dir / "new", O_CREAT | O_WRONLY | O_TRUNC);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(mode_of(dir / "new"), 0666u);
  EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::write(descriptor, "abc", 3), 3);
  EXPECT_EQ(hlb::file_close(descriptor), 0);
  // A second close of the same descriptor reports -1; rename and unlink answer false when their
  // source is already gone.
  EXPECT_EQ(hlb::file_close(descriptor), -1);
  EXPECT_EQ(hlb::file_open(dir / "missing", O_RDONLY), -1);

  EXPECT_TRUE(hlb::file_rename(dir / "new", dir / "renamed"));
  EXPECT_FALSE(hlb::file_rename(dir / "new", dir / "again"));
  EXPECT_EQ(dir.read("renamed"), "abc");
  EXPECT_TRUE(hlb::file_unlink(dir / "renamed"));
  EXPECT_FALSE(hlb::file_unlink(dir / "renamed"));

  ASSERT_TRUE(hlb::make_directory(dir / "d", false));
  dir.write("d/f", "");
  // dir_remove refuses a directory that still has entries and also fails once the directory is
  // gone.
  EXPECT_FALSE(hlb::dir_remove(dir / "d"));  // not empty
  EXPECT_TRUE(hlb::file_unlink(dir / "d/f"));
  EXPECT_TRUE(hlb::dir_remove(dir / "d"));
  EXPECT_FALSE(hlb::dir_remove(dir / "d"));
}

// Collects every name of one listing into a set, since the iterator's order is not asserted;
// name() is "" before the first step and after the last, and step() stays false once exhausted.
std::set<std::string> list(const std::string& path) {
  std::set<std::string> names;
  // open must return a cursor even for missing paths, because it is dereferenced without a null
  // check.
  std::unique_ptr<hlb::DirIterator> cursor = hlb::DirIterator::open(path, 7);
  EXPECT_EQ(cursor->option(), 7);
  EXPECT_EQ(cursor->name(), "");
  while (cursor->step()) names.insert(cursor->name());
  EXPECT_EQ(cursor->name(), "");
  EXPECT_FALSE(cursor->step());
  return names;
}

TEST(DirIterator, SkipsNamesBeginningWithADot) {
  TempDir dir;
  dir.write("b", "");
  dir.write("a", "");
  dir.write(".hidden", "");
  dir.write("..also", "");
  ASSERT_TRUE(hlb::make_directory(dir / "sub", false));
  ASSERT_TRUE(hlb::make_directory(dir / ".git", false));
  // Every name beginning with a dot is skipped, including "..also" and the ".git" directory; plain
  // files and subdirectories are both listed.
  EXPECT_EQ(list(dir.path()), (std::set<std::string>{"a", "b", "sub"}));
}

TEST(DirIterator, OnlyDotNamesYieldNothing) {
  TempDir dir;
  dir.write(".profile", "");
  EXPECT_TRUE(list(dir.path()).empty());
}

TEST(DirIterator, MissingDirectoryGivesACursorWithoutEntries) {
  TempDir dir;
  // A missing path and a regular file both yield a cursor that simply steps zero times.
  EXPECT_TRUE(list(dir / "missing").empty());
  dir.write("file", "");
  EXPECT_TRUE(list(dir / "file").empty());
}

TEST(DirIterator, ReleaseWorksAsADeleter) {
  TempDir dir;
  dir.write("x", "");
  // release is a static function of the right shape to serve as a unique_ptr deleter.
  std::unique_ptr<hlb::DirIterator, void (*)(hlb::DirIterator*)> cursor(
      hlb::DirIterator::open(dir.path()).release(), &hlb::DirIterator::release);
  ASSERT_TRUE(cursor->step());
  EXPECT_EQ(cursor->name(), "x");
  // cursor.release() gives up ownership before the explicit call, so the deleter does not run a
  // second time; release(nullptr) is accepted.
  hlb::DirIterator::release(cursor.release());
  hlb::DirIterator::release(nullptr);
}

// ".YYYYMMDD-hhmmss" after `extra`.
bool is_stamp(const std::string& suffix, const std::string& extra) {
  // Checks that suffix has exactly extra followed by a dot, eight digits, a dash and six digits;
  // the "d" test only applies past extra, so a "d" inside extra itself must match literally. E.g.
  // extra ".bak" accepts ".bak.20080305-140309".
  const std::string shape = extra + ".dddddddd-dddddd";
  if (suffix.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = suffix[i] >= '0' && suffix[i] <= '9';
    if (i >= extra.size() && shape[i] == 'd' ? !digit : suffix[i] != shape[i]) return false;
  }
  return true;
}

// What backup_rename will stamp if the clock does not pass a second boundary first.
std::string current_stamp() { return hlb::DateTime::Format(hlb::DateTime::Now(false), ".YYYYMMDD-hhmmss"); }

TEST(BackupRename, AppendsTheUtcStamp) {
  TempDir dir;
  dir.write("f", "content");
  // The stamps are fixed-width with the most significant fields first, so string comparison orders
  // them in time and before/after bracket the call.
  const std::string before = current_stamp();
  const std::string suffix = hlb::backup_rename(dir / "f", "");
  const std::string after = current_stamp();
  EXPECT_TRUE(is_stamp(suffix, "")) << suffix;
  EXPECT_GE(suffix, before);
  EXPECT_LE(suffix, after);
  EXPECT_FALSE(hlb::is_file(dir / "f"));
  EXPECT_EQ(dir.read("f" + suffix), "content");
}

TEST(BackupRename, ExtraSuffixComesFirst) {
  TempDir dir;
  dir.write("f", "");
  const std::string suffix = hlb::backup_rename(dir / "f", ".bak");
  EXPECT_TRUE(is_stamp(suffix, ".bak")) << suffix;
  EXPECT_TRUE(hlb::is_file(dir / ("f" + suffix)));
}

TEST(BackupRename, TakenNamesGetDotOneAppended) {
  TempDir dir;
  // The taken names must carry the stamp backup_rename uses; when the second turns
  // over in between, try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    dir.write("f", "new");
    const std::string stamp = current_stamp();
    dir.write("f" + stamp, "first");
    dir.write("f" + stamp + ".1", "second");
    const std::string suffix = hlb::backup_rename(dir / "f", "");
    // A suffix not starting with the prepared stamp means the second turned over; the stray backup
    // is deleted so the next attempt starts clean.
    if (suffix.compare(0, stamp.size(), stamp) != 0) {
      ASSERT_TRUE(hlb::file_unlink(dir / ("f" + suffix)));
      continue;
    }
    // With the stamp and stamp.1 both taken, ".1" is appended to the last taken candidate, giving
    // ".1.1" rather than ".2"; the existing backups keep their contents.
    EXPECT_EQ(suffix, stamp + ".1.1");
    EXPECT_EQ(dir.read("f" + stamp), "first");
    EXPECT_EQ(dir.read("f" + stamp + ".1"), "second");
    EXPECT_EQ(dir.read("f" + stamp + ".1.1"), "new");
    return;
  }
  FAIL() << "the clock kept turning over a second";
}

TEST(BackupRename, Failures) {
  TempDir dir;
  // A missing source yields an empty suffix.
  EXPECT_EQ(hlb::backup_rename(dir / "missing", ""), "");

  // A directory under the stamped name is not skipped; renaming onto it fails.
  for (int attempt = 0; attempt < 5; ++attempt) {
    dir.write("f", "kept");
    const std::string stamp = current_stamp();
    ASSERT_TRUE(hlb::make_directory(dir / ("f" + stamp), false));
    const std::string suffix = hlb::backup_rename(dir / "f", "");
    // An empty suffix means the rename failed, and the original file must be intact; otherwise the
    // stamp moved on, and both the backup and the blocking directory are removed before retrying.
    if (suffix.empty()) {
      EXPECT_EQ(dir.read("f"), "kept");
      return;
    }
    ASSERT_TRUE(hlb::file_unlink(dir / ("f" + suffix)));
    ASSERT_TRUE(hlb::dir_remove(dir / ("f" + stamp)));
  }
  FAIL() << "the clock kept turning over a second";
}

TEST(ListBackups, OldestFirstAndOnlyStamps) {
  TempDir dir;
  const std::vector<std::string> names = {
      "f",                       // the file itself
      "f.20080305-140309",       // backups
      "f.20071231-235959",
      "f.20080305-140309.1",
      "f.20000101-000000",
      "f.19991231-235959",       // before 2000: not a stamp
      "f.notes",                 // no number
      "f.",                      // nothing after the dot
      "g.20080305-140309",       // another file
      "ff.20080305-140309",      // "f" then "f.2008...": no number after one byte
      ".f.20080305-140309",      // hidden
  };
  for (const std::string& name : names) dir.write(name, "");
  // The stale entry shows that list_backups replaces the set's contents instead of adding to them.
  std::set<hlb::string> backups = {"stale"};
  EXPECT_TRUE(hlb::list_backups(dir / "f", "", backups));
  // Results are full paths; only the bare stamp and the stamp followed by ".1" qualify, and
  // because stamps sort lexically the set's first element is the oldest backup.
  const std::set<hlb::string> expected = {dir / "f.20000101-000000", dir / "f.20071231-235959",
                                          dir / "f.20080305-140309", dir / "f.20080305-140309.1"};
  EXPECT_EQ(backups, expected);
  EXPECT_EQ(*backups.begin(), dir / "f.20000101-000000");
}

TEST(ListBackups, NoneFoundClearsTheSet) {
  TempDir dir;
  dir.write("f", "");
  std::set<hlb::string> backups = {"stale"};
  EXPECT_FALSE(hlb::list_backups(dir / "f", "", backups));
  EXPECT_TRUE(backups.empty());
  // A missing directory also reports no backups.
  EXPECT_FALSE(hlb::list_backups(dir / "missing-dir/f", "", backups));
}

TEST(ListBackups, ExtraSuffixAndBarePath) {
  TempDir dir;
  dir.write("f.bak.20080305-140309", "");
  dir.write("f.20080305-140309", "");
  std::set<hlb::string> backups;
  // With ".bak" only names carrying ".bak" before the stamp match, so the plain-stamp backup is
  // left out.
  EXPECT_TRUE(hlb::list_backups(dir / "f", ".bak", backups));
  EXPECT_EQ(backups, (std::set<hlb::string>{dir / "f.bak.20080305-140309"}));

  ScopedWorkingDirectory cwd(dir.path());
  // A bare relative path yields bare names, without a directory prefix.
  EXPECT_TRUE(hlb::list_backups("f", "", backups));
  EXPECT_EQ(backups, (std::set<hlb::string>{"f.20080305-140309"}));
}

TEST(PurgeBackups, DeletesOnlyOlderThanTheCutOff) {
  TempDir dir;
  const std::string today = current_stamp();
  // 40 × 86400 seconds is 40 days back, past the 30-day cut-off used below, while today's stamp is
  // well inside it.
  const std::string old_day =
      hlb::DateTime::Format(hlb::DateTime(std::time(nullptr) - 40 * 86400), ".YYYYMMDD-hhmmss");
  dir.write("f", "");
  dir.write("f" + today, "");
  dir.write("f" + old_day, "");
  dir.write("f.20000102-000000", "");
  dir.write("f.bak.20000102-000000", "");

  // Backups older than 30 days are deleted; the base file, today's backup and backups under
  // another suffix stay.
  EXPECT_TRUE(hlb::purge_backups(dir / "f", "", 30));
  EXPECT_TRUE(hlb::is_file(dir / ("f" + today)));
  EXPECT_FALSE(hlb::is_file(dir / ("f" + old_day)));
  EXPECT_FALSE(hlb::is_file(dir / "f.20000102-000000"));
  EXPECT_TRUE(hlb::is_file(dir / "f"));
  EXPECT_TRUE(hlb::is_file(dir / "f.bak.20000102-000000"));  // another suffix

  EXPECT_FALSE(hlb::purge_backups(dir / "f", "", 30));  // nothing left to delete
  EXPECT_TRUE(hlb::purge_backups(dir / "f", ".bak", 30));
  EXPECT_FALSE(hlb::is_file(dir / "f.bak.20000102-000000"));
}

}  // namespace
