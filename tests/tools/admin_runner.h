// Runs the built tarnwick-admin with arguments, standard input from a string and its
// standard output and error captured in files, for the tool's end-to-end tests.
// One thread drives one run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers/temp_dir.h"

extern char** environ;

namespace testing_support {

struct AdminRun {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// `env` entries ("NAME=value") are added to the environment. With `stdoutClosed` the tool
// starts with no descriptor 1 at all, the way a careless cron job or `>&-` leaves it.
inline AdminRun run_admin(const std::vector<std::string>& args, const std::string& input = "",
                          const std::vector<std::string>& env = {}, bool stdoutClosed = false) {
  TempDir scratch;
  write_file(scratch / "stdin", input);
  std::vector<std::string> words = {TARNWICK_ADMIN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (scratch / "stdin").c_str(), O_RDONLY, 0);
  if (stdoutClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, (scratch / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  AdminRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!stdoutClosed) run.out = read_file(scratch / "stdout");
  run.err = read_file(scratch / "stderr");
  return run;
}

}  // namespace testing_support
