/*
 * Wraps POSIX file calls: path strings with backslashes read as slashes, stat and access queries
 * that answer -1 or false on failure, descriptors opened close-on-exec, directories made together
 * with their parents, and a directory reader that hides dot names. A backup is the file renamed to
 * its path, the extra text and a UTC stamp. list_backups finds backups through DirIterator by that
 * stamp, and purge_backups deletes those whose stamp date lies before a cutoff.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/datetime.h"
#include "support/numbers.h"

namespace hlb {

namespace {

// Backup stamps are ".YYYYMMDD-hhmmss"; anything that reads as a date of 2000 or
// later after the dot counts as one.
constexpr long long kOldestStamp = 20000000;

// Reads the number that starts at pos, giving 0 when pos is past the end. The qualified call
// reaches the library template, not this overload.
long long leading_number(const string& text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  return hlb::leading_number<long long>(std::string_view(text).substr(pos), kLikeStrtol);
}

}  // namespace

void path_normalize(string& path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
}

// "a\\b\\c.txt" gives "a/b/" and a bare name gives "./"; the result always ends in a slash.
string path_directory(const string& path) {
  string normal = path;
  path_normalize(normal);
  const std::size_t slash = normal.rfind('/');
  if (slash == string::npos) return "./";
  normal.resize(slash + 1);
  return normal;
}

// Joins a relative path to the working directory, so "/srv" and "x" give "/srv/x". The result is
// empty when getcwd fails or the joined path with its terminator would pass 1024 bytes.
string path_absolute(const string& path) {
  if (!path.empty() && path[0] == '/') return path;
  constexpr std::size_t kLimit = 1024;
  char cwd[kLimit];
  if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] == '\0') return string();
  if (std::strlen(cwd) + 1 + path.size() + 1 > kLimit) return string();
  return string(cwd) + "/" + path;
}

bool is_directory(const string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_file(const string& path) {
  if (::access(path.c_str(), F_OK) != 0) return false;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return true;
  return !S_ISDIR(status.st_mode);
}

bool is_readable(const string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Read access is required as well. The test opens for appending without O_CREAT and closes at
// once, so it neither writes nor creates.
bool is_appendable(const string& path) {
  if (!is_readable(path)) return false;
  // Non-blocking so that a FIFO without a reader answers at once instead of hanging.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  ::close(descriptor);
  return true;
}

std::int32_t file_mtime(const string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<std::int32_t>(status.st_mtime);
}

std::int32_t file_size(const string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(status.st_size));
}

std::int32_t stream_mtime(std::FILE* stream) {
  struct stat status;
  if (stream == nullptr || ::fstat(::fileno(stream), &status) != 0) return -1;
  return static_cast<std::int32_t>(status.st_mtime);
}

std::int32_t stream_size(std::FILE* stream) {
  struct stat status;
  if (stream == nullptr || ::fstat(::fileno(stream), &status) != 0) return -1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(status.st_size));
}

// With parents, "/a/b/c/" loses its trailing slash and makes "/a/b" and then "/a" first by
// recursion, stopping at the root slash at index 0.
bool make_directory(const string& path, bool with_parents) {
  string target = path;
  path_normalize(target);
  // "/" itself keeps its slash: it is the root, not an empty name.
  if (target.size() > 1 && target.back() == '/') target.pop_back();
  if (is_directory(target)) return true;

  if (with_parents) {
    const std::size_t slash = target.rfind('/');
    if (slash != string::npos && slash > 0 && !make_directory(target.substr(0, slash), true)) return false;
  }

  const bool created = ::mkdir(target.c_str(), 0755) == 0;
  // errno is saved here because chown may overwrite it.
  const int error = errno;
  // A process running with another effective identity hands what it creates to the
  // user and group that started it.
  if (::chown(target.c_str(), ::getuid(), ::getgid()) != 0) {
    // Not ours to report: the directory is usable either way.
  }
  // Someone else may have made it between the test and mkdir.
  if (!created && error == EEXIST) return is_directory(target);
  return created;
}

// The mode 0666 matters only when the flags create the file, and the umask reduces it.
int file_open(const string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); }

int file_close(int descriptor) { return ::close(descriptor); }

bool file_unlink(const string& path) { return ::unlink(path.c_str()) == 0; }

bool file_rename(const string& from, const string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool dir_remove(const string& path) { return ::rmdir(path.c_str()) == 0; }

string backup_rename(const string& path, const string& extra) {
  // The stamp is in UTC. On a clash ".1" is appended again and again, giving the stamp plus
  // ".1.1". The suffix used is returned, or an empty string when rename fails.
  string suffix = extra + DateTime::Format(DateTime::Now(false), ".YYYYMMDD-hhmmss");
  while (is_file(path + suffix)) suffix += ".1";
  return file_rename(path, path + suffix) ? suffix : string();
}

bool list_backups(const string& path, const string& extra, std::set<string>& backups) {
  backups.clear();
  const std::size_t slash = path.rfind('/');
  // Results are spelt as `path` is, so that they begin with it.
  const string prefix = slash == string::npos ? string() : path.substr(0, slash + 1);
  // "logs/mail.log" gives prefix "logs/", directory "logs" and stem "mail.log", while "/x" lists
  // "/" with prefix "/".
  const string directory = slash == string::npos ? string(".") : slash == 0 ? string("/") : path.substr(0, slash);
  const string stem = path.substr(prefix.size()) + extra;

  // open always returns an object, so a directory that cannot be opened just yields no entries and
  // the result is false.
  std::unique_ptr<DirIterator> listing = DirIterator::open(directory);
  while (listing->step()) {
    const string name = listing->name();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    // The byte after the stem is the stamp's dot.
    if (leading_number(name, stem.size() + 1) > kOldestStamp) backups.insert(prefix + name);
  }
  return !backups.empty();
}

bool purge_backups(const string& path, const string& extra, int days) {
  std::set<string> backups;
  if (!list_backups(path, extra, backups)) return false;
  // The cutoff is the UTC date that many days back, as a YYYYMMDD number. Only the date is
  // compared, so a backup from the cutoff day itself is kept and one from the day before is
  // deleted.
  const std::time_t cutoff_time = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  const long long cutoff = leading_number(DateTime::Format(DateTime(cutoff_time), "YYYYMMDD"), 0);
  // Each listed name is path, extra and a dot before the stamp, so the stamp's date starts at this
  // index.
  const std::size_t stamp_date = path.size() + extra.size() + 1;
  bool deleted = false;
  for (const string& backup : backups) {
    if (leading_number(backup, stamp_date) < cutoff && file_unlink(backup)) deleted = true;
  }
  return deleted;
}

std::unique_ptr<DirIterator> DirIterator::open(const string& path, std::uint8_t option) {
  // opendir may return null, and step then reports no entries.
  return std::unique_ptr<DirIterator>(new DirIterator(option, ::opendir(path.c_str())));
}

DirIterator::~DirIterator() {
  if (handle_ != nullptr) ::closedir(handle_);
}

bool DirIterator::step() {
  if (handle_ == nullptr) return false;
  while ((entry_ = ::readdir(handle_)) != nullptr) {
    // Skips every name that starts with ".", which covers "." and ".." and hidden files alike.
    if (entry_->d_name[0] != '.') return true;
  }
  return false;
}

// Empty before the first step and after the last. The name is copied because the next readdir may
// reuse the entry.
string DirIterator::name() const { return entry_ == nullptr ? string() : string(entry_->d_name); }

}  // namespace hlb
