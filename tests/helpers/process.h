// Runs a program as a child process with pipes on its standard input, output and
// error, the way the mail server runs its helpers. Used by the tests of the built
// binary. One thread drives one ChildProcess.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `program` with argument 0 `argv0` (the program's own idea of where it
  // lives) and the given working directory.
  ChildProcess(const std::string& program, const std::string& argv0, const std::string& workingDirectory,
               const std::vector<std::string>& extraEnvironment = {});
  // Kills the child (SIGKILL, by pid) if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; false when the pipe is closed.
  bool write(const std::string& data);
  void close_stdin();

  // Reads standard output until it contains `text` or the timeout passes; returns
  // whether it was seen. Everything read so far is in out().
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the child to end, collecting its output; returns the exit status, or
  // -1 when it did not end within the timeout, or 128 + signal when killed.
  int wait_exit(std::chrono::milliseconds timeout);
  // Sends SIGKILL by pid and reaps.
  void kill_now();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -1;
  bool reaped_ = false;
};

// Makes a program directory at `directory` holding a copy of the built binary and
// returns the copy's path; the settings file goes next to it.
std::string install_binary(const std::string& directory);

}  // namespace testing_support
