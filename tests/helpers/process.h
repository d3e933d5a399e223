// Runs a program as a child process the way the mail server runs its helpers: its
// standard input on a pipe held here, its standard output and error captured in files,
// so a child that writes much while nobody reads never blocks. The one process runner
// of the tests. One thread drives one ChildProcess.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace testing_support {

// A resource limit for the child alone (setrlimit's resource and values).
struct ChildLimit {
  int resource;
  rlimit value;
};

class ChildProcess {
 public:
  // Starts `program` with argument 0 `argv0` (the program's own idea of where it
  // lives) in `workingDirectory`. `mergeStderr` sends standard error to the same
  // capture as standard output.
  // `limits` apply to the child from before the exec on.
  ChildProcess(const std::string& program, const std::string& argv0, const std::string& workingDirectory,
               bool mergeStderr = false, const std::vector<ChildLimit>& limits = {});
  // Kills the child (SIGKILL, by pid) if it still runs, reaps it, removes the captures.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Writes to the child's standard input; false when the pipe is closed.
  bool write(const std::string& data);
  void close_stdin();

  // Waits until standard output contains `text`; false after the timeout or once the
  // child has ended without writing it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the child to end; returns its exit status, 128 + signal when a signal
  // ended it, or -1 when it did not end within the timeout.
  int wait_exit(std::chrono::milliseconds timeout);
  // Sends SIGKILL by pid and reaps.
  void kill_now();

  // Everything written so far.
  std::string out() const;
  std::string err() const;

 private:
  bool reap(bool block);

  std::string captureDir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// Makes a program directory at `directory` holding a copy of the built binary and
// returns the copy's path ("" when the copy failed); the settings file goes next to it.
std::string install_binary(const std::string& directory);

}  // namespace testing_support
