#include "support/lockfile.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlb {

namespace {

constexpr off_t kLockedBytes = 30;

std::vector<locked_file>& lock_list() {
  static std::vector<locked_file> list;
  return list;
}

std::int32_t process_lock = 0;

// Opens a lock file for locking. The names are predictable, so a link planted
// there must not redirect the open (or the creation) elsewhere.
int open_lock_file(const string& path, int extra_flags) {
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0666);
}

bool set_lock(int fd, short type) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = kLockedBytes;
  int result;
  do {
    result = ::fcntl(fd, F_SETLK, &region);
  } while (result < 0 && errno == EINTR);
  return result == 0;
}

// Whether one of our held locks is on the file `status` describes.
bool held_here(const struct stat& status) {
  for (const locked_file& entry : lock_list()) {
    struct stat held {};
    if (entry.held && ::fstat(entry.descriptor, &held) == 0 && held.st_dev == status.st_dev &&
        held.st_ino == status.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

const std::vector<locked_file>& locked_files() { return lock_list(); }

int lock_file(const string& name, bool in_temp_directory, int attempts) {
  const string path = in_temp_directory ? string("/tmp/" + name + ".lck") : string(name + ".lck");
  int fd = open_lock_file(path, O_CREAT);
  if (fd < 0) return 0;
  for (;;) {
    if (set_lock(fd, F_WRLCK)) {
      lock_list().push_back(locked_file{true, fd, path});
      return static_cast<int>(lock_list().size());
    }
    if (attempts != 0) sleep_seconds(1);
    --attempts;
    if (attempts <= 0) break;
  }
  ::close(fd);
  return 0;
}

void unlock_file(int handle) {
  std::vector<locked_file>& list = lock_list();
  if (handle <= 0 || static_cast<std::size_t>(handle) > list.size()) return;
  locked_file& entry = list[static_cast<std::size_t>(handle) - 1];
  if (!entry.held) return;
  entry.held = false;
  set_lock(entry.descriptor, F_UNLCK);
  ::close(entry.descriptor);
  ::unlink(entry.path.c_str());
}

bool is_file_locked(const string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Only a missing path is known not to be a file.
    return errno != ENOENT && errno != ENOTDIR;
  }
  if (S_ISDIR(status.st_mode)) return false;
  // Closing any descriptor of a file drops every record lock this process has on
  // it, so a file we hold ourselves is answered without opening it: as the lock
  // test would answer, since our own lock never conflicts with us.
  if (held_here(status)) return false;
  int fd = open_lock_file(path, 0);
  if (fd < 0) return true;
  bool locked = true;
  if (set_lock(fd, F_WRLCK)) {
    set_lock(fd, F_UNLCK);
    locked = false;
  }
  ::close(fd);
  return locked;
}

bool lock_process(const string& directory, const string& name, bool in_temp_directory) {
  if (process_lock != 0) return true;
  process_lock = lock_file(in_temp_directory ? name : string(directory + name), in_temp_directory, 0);
  return process_lock != 0;
}

void unlock_process() {
  if (process_lock == 0) return;
  unlock_file(process_lock);
  process_lock = 0;
}

unsigned sleep_seconds(unsigned seconds) { return ::sleep(seconds); }

int terminate_process(pid_t pid) { return ::kill(pid, SIGTERM); }

bool process_exists(pid_t pid) { return ::getsid(pid) != -1; }

}  // namespace hlb
