// Advisory lock files and small process helpers.
//
// A lock file is "<name>.lck", in "/tmp/" or where the caller says, created when
// missing and never written. The lock is a POSIX write record lock on its first 30
// bytes, so it excludes other processes (not other threads of this one) and the
// system drops it when the holder ends: a file left behind by a crashed process
// blocks nobody. Lock files live under predictable names, so a symbolic link
// planted at the path is never followed.
//
// The process-wide list of locks taken (`locked_files`) owns the descriptors of
// held locks; a lock's handle is its 1-based position in the list, 0 means no
// lock. Entries are appended and never removed. The list and the single-instance
// handle are not locked: use them from one thread. The process helpers keep no
// state and may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <sys/types.h>

#include "support/string.h"

namespace hlb {

struct locked_file {
  bool held;
  int descriptor;
  string path;
};

// Every lock this process has taken, in the order taken.
const std::vector<locked_file>& locked_files();

// Locks "/tmp/<name>.lck" (with `in_temp_directory`) or "<name>.lck". `attempts`
// tries in all, a second's sleep after each failure; 0 makes one try without
// sleeping. Handle of the new lock, or 0 when the file cannot be opened (no
// further tries then) or every try found it locked.
int lock_file(const string& name, bool in_temp_directory, int attempts);

// Releases a held lock, closes its file and deletes it. Handle 0, a handle past
// the list and one already released are ignored.
void unlock_file(int handle);

// Whether another process holds the lock on the file at `path`. False when `path`
// is missing or a directory; true when it exists but cannot be opened (a symbolic
// link counts as such, since lock files are never opened through one). Asking about
// a lock this process holds answers false and keeps the lock (a plain open and close
// of the file would drop it).
bool is_file_locked(const string& path);

// Single-instance lock: locks "<directory><name>.lck", or "/tmp/<name>.lck" with
// `in_temp_directory`, with one try. True when the process holds the lock, also
// when it already did.
bool lock_process(const string& directory, const string& name, bool in_temp_directory);
// Releases the single-instance lock, if held.
void unlock_process();

// Sleeps whole seconds; the seconds left when a signal cut the sleep short.
unsigned sleep_seconds(unsigned seconds);
// Sends SIGTERM; the result of kill.
int terminate_process(pid_t pid);
// True when the system knows a session for the process id.
bool process_exists(pid_t pid);

}  // namespace hlb
