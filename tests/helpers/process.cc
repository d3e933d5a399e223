/*
 * Starts a child with fork and execl, with its standard input on a pipe and its output and error
 * in files under a private directory in /tmp. Callers then follow the child by polling waitpid
 * every 10 ms. reap records the exit status the first time it succeeds. wait_for_output,
 * wait_exit, kill_now and the destructor all go through reap, so the child is waited on at most
 * once and its status stays readable afterwards. install_binary copies the built binary into a
 * program directory.
 */
#include "helpers/process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/temp_dir.h"

namespace testing_support {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(10);
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::string& argv0, const std::string& workingDirectory,
                           bool mergeStderr, const std::vector<ChildLimit>& limits) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that is gone must not end the test
  char pattern[] = "/tmp/tarnwick-child-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  captureDir_ = pattern;
  const std::string outPath = captureDir_ + "/out";
  const std::string errPath = captureDir_ + "/err";
  int input[2];
  // O_CLOEXEC on the pipe and the capture files keeps them out of the exec'd program, except as
  // the descriptors that dup2 installs on 0, 1 and 2, which do not inherit the flag.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // With mergeStderr one descriptor serves both 1 and 2 and no err file is created, so err() then
  // reads "".
  const int err = mergeStderr ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create the output captures");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chdir(workingDirectory.c_str()) != 0 || ::dup2(input[0], 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    // A limit that cannot be set ends the child with 125. That keeps it apart from 126 for chdir
    // or dup2 and 127 for a failed exec, so the exit status tells which step failed.
    for (const ChildLimit& limit : limits) {
      if (::setrlimit(limit.resource, &limit.value) != 0) ::_exit(125);
    }
    ::execl(program.c_str(), argv0.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(out);
  // When merged, out and err are the same descriptor, already closed above.
  if (err != out) ::close(err);
  // The parent's copies are closed whether or not fork worked; on failure the write end is closed
  // as well and pid_ stays -1.
  if (pid < 0) {
    ::close(input[1]);
    throw std::runtime_error("fork failed");
  }
  pid_ = pid;
  in_ = input[1];
}

ChildProcess::~ChildProcess() {
  // Killing and reaping first means the capture files are removed only once the child can no
  // longer write them.
  kill_now();
  close_stdin();
  ::unlink((captureDir_ + "/out").c_str());
  ::unlink((captureDir_ + "/err").c_str());
  ::rmdir(captureDir_.c_str());
}

bool ChildProcess::write(const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(in_, p, left);
    // EINTR retries and a short write advances p; 0 or any other error returns false, including
    // EPIPE from a child that closed its input, since SIGPIPE is ignored.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  // Setting -1 makes repeated calls, including the destructor's, close nothing twice.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string ChildProcess::out() const { return read_file(captureDir_ + "/out"); }
std::string ChildProcess::err() const { return read_file(captureDir_ + "/err"); }

bool ChildProcess::reap(bool block) {
  // After reaping, the pid may belong to another process, so waitpid is not called again.
  if (reaped_) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG a child still running gives 0, which is not pid_, so the result is false.
  if (done != pid_) return false;
  reaped_ = true;
  // Example: exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reaped first, so that output written just before the end is still seen.
    const bool ended = reap(false);
    if (out().find(text) != std::string::npos) return true;
    // The deadline is checked only after a look at the output, so even a zero timeout searches
    // once.
    if (ended || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

void ChildProcess::kill_now() {
  // pid_ <= 0 covers a child that never started; reaped_ keeps SIGKILL away from a pid that may
  // have been reused.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string install_binary(const std::string& directory) {
  ::mkdir(directory.c_str(), 0755);
  const std::string target = directory + "/tarnwick";
  const std::string image = read_file(TARNWICK_BINARY);
  // read_file also gives "" for an unreadable file, so an empty image counts as failure.
  if (image.empty()) return "";
  write_file(target, image);
  // write_file reports nothing, so comparing the size read back is what catches a failed or short
  // copy.
  if (::chmod(target.c_str(), 0755) != 0 || read_file(target).size() != image.size()) return "";
  return target;
}

}  // namespace testing_support
