// Files, directories and paths for the rest of the program.
//
// Small wrappers over the POSIX file system: path arithmetic, existence and type
// tests, modification time and size, directory creation with ownership, a listing
// cursor (DirIterator), and time-stamped backups. Paths use "/"; a backslash is
// accepted wherever a path is normalised. Failures come back as results (false,
// -1, "" or a cursor without a handle); nothing throws or prints.
//
// Nothing here keeps state, so every function may be called from any thread; a
// test followed by an action is of course not atomic. A DirIterator belongs to the
// thread that uses it.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>

#include "support/string.h"

namespace hlb {

// Turns every "\" into "/", in place.
void path_normalize(string& path);
// The normalised path up to and including its last "/"; "./" when it has none.
string path_directory(const string& path);
// `path` when it begins with "/", else working directory + "/" + path; "" when the
// working directory is unreadable or the result would not fit 1024 bytes with its NUL.
string path_absolute(const string& path);

bool is_directory(const string& path);
// True for anything that exists and is not a directory (and for what exists but
// whose status cannot be read).
bool is_file(const string& path);
bool is_readable(const string& path);
// Readable, and can be opened for appending (never created or truncated here).
bool is_appendable(const string& path);

// Seconds since the epoch (32 bits); -1 when the status cannot be read.
std::int32_t file_mtime(const string& path);
// The low 32 bits of the size; -1 when the status cannot be read.
std::int32_t file_size(const string& path);
// The same for the file behind an open stream; -1 for a null stream.
std::int32_t stream_mtime(std::FILE* stream);
std::int32_t stream_size(std::FILE* stream);

// True when `path` is a directory afterwards. Creates it with mode 0755 (less the
// umask), after its parents when `with_parents`, and hands it to the process's real
// user and group.
bool make_directory(const string& path, bool with_parents);
// open(2) with mode 0666 for new files; the descriptor is close-on-exec. -1 on failure.
int file_open(const string& path, int flags);
int file_close(int descriptor);
bool file_unlink(const string& path);
bool file_rename(const string& from, const string& to);
// Removes an empty directory.
bool dir_remove(const string& path);

// Renames `path` to `path` + `extra` + ".YYYYMMDD-hhmmss" (UTC now), adding ".1"
// until the name is free. Returns the appended suffix, "" on failure.
string backup_rename(const string& path, const string& extra);
// Fills `backups` (cleared first) with the backups of `path` made with suffix
// `extra`, in byte order, which is oldest first. True when there is at least one.
bool list_backups(const string& path, const string& extra, std::set<string>& backups);
// Deletes the backups of `path` dated more than `days` days before today (UTC).
// True when at least one was deleted.
bool purge_backups(const string& path, const string& extra, int days);

// A directory listing that skips every name beginning with "." (".", ".." and
// hidden files). Owned by its creator; the destructor closes the directory.
class DirIterator {
 public:
  // Always returns a cursor; when the directory cannot be opened it has no handle
  // and step() is false at once.
  static std::unique_ptr<DirIterator> open(const string& path, std::uint8_t option = 0);
  // Closes and frees a cursor taken out of its unique_ptr; usable as its deleter.
  static void release(DirIterator* cursor) { delete cursor; }

  ~DirIterator();
  DirIterator(const DirIterator&) = delete;
  DirIterator& operator=(const DirIterator&) = delete;

  // Moves to the next name not beginning with "."; false at the end.
  bool step();
  // The current name, "" before the first step and after the end.
  string name() const;
  // Whatever the creator passed to open(); the listing itself ignores it.
  std::uint8_t option() const { return option_; }

 private:
  DirIterator(std::uint8_t option, DIR* handle) : option_(option), handle_(handle) {}

  std::uint8_t option_;
  DIR* handle_;
  struct dirent* entry_ = nullptr;
};

}  // namespace hlb
