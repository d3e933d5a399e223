// A real INN2 news server for end-to-end tests and benchmarks, and a runner for the built
// gateway.
//
// Inn2Server starts a private INN2 (innd for feeding, two nnrpd readers) on free ports of
// 127.0.0.1 through scripts/inn2-fixture.py, with all of INN's files in a temporary directory
// of its own, and stops it by pid and removes that directory in its destructor. Groups,
// articles and cancels go to it directly: NNTP over the project's socket layer, and INN's own
// ctlinnd run as user news. Needs root. A test binary starts one server for all its tests
// through Inn2Environment (helpers/inn2_environment.h).
//
// GatewayInstall lays out what the mail server would: a program directory holding a copy
// of the built `tarnwick` (the program directory is taken from argument 0) and its
// "tarnwick.settings", and a base directory that the gateway runs in. GatewayRun is one
// run of that copy with standard input kept open on a pipe until finish(); its standard
// output and error go to a file that the test polls.
//
// Everything here is used from one thread only (the test's, or the benchmark's main thread).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/process.h"

namespace testing_support {

// True under CI: an INN2 that will not start is then a failure, not a reason to skip.
bool inn2_required();

// A group that the readers serve only after AUTHINFO USER `user` / PASS `password`.
struct Inn2Account {
  std::string group;
  std::string user;
  std::string password;
};

// The standard data set: tarnwick.test.big (240 articles, number 120 about 1 MB),
// tarnwick.test.auth (5 articles, behind kScenarioAccount), tarnwick.test.gap (10
// articles, 5 cancelled), tarnwick.test.empty (none).
extern const Inn2Account kScenarioAccount;

class Inn2Server {
 public:
  // Starts the server; `accounts` protect their groups from the start. `script` is the
  // fixture script, by default the one of the source tree this was built from. running()
  // tells whether it came up; error() says why not.
  explicit Inn2Server(std::vector<Inn2Account> accounts = {}, const std::string& script = "");
  ~Inn2Server();
  Inn2Server(const Inn2Server&) = delete;
  Inn2Server& operator=(const Inn2Server&) = delete;

  bool running() const { return readerPort_ > 0; }
  // What went wrong in the last operation that failed.
  const std::string& error() const { return error_; }
  // Reader greeting 200 (MODE READER 200); read-only reader greeting 201; innd's port.
  int reader_port() const { return readerPort_; }
  int noposting_port() const { return noPostingPort_; }
  int feed_port() const { return feedPort_; }
  // Where INN's files are: what `scripts/inn2-fixture.py stop --dir` needs after a crash.
  std::string directory() const { return dir_ + "/news"; }

  // Creates the standard data set; the server must have been started with kScenarioAccount.
  bool scenario();
  // Creates `name` unless the readers serve it already.
  bool newgroup(const std::string& name);
  // Posts one article with `body` (LF line ends; lines may begin with "."); returns the
  // numbers it got, empty on failure.
  std::vector<int> post(const std::string& group, const std::string& body,
                        const std::string& subject = "Test article");
  // Posts `count` generated articles, each body between size / 2 and `size` bytes (exactly
  // `size` for small sizes), drawn from `seed`. Every body has lines beginning with "."
  std::vector<int> post_many(const std::string& group, int count, int size, unsigned seed = 1);
  // Cancels article `number`; true once the reader no longer serves it.
  bool cancel(const std::string& group, int number);
  // An article as the reader serves it: without its status line, dot-unstuffed, LF line
  // ends. nullopt when the reader does not serve it.
  std::optional<std::string> article(const std::string& group, int number);
  // Every article the reader serves in `group`, by number.
  std::map<int, std::string> articles(const std::string& group);

  // Marks the server unusable, with `why` as its error().
  void give_up(const std::string& why) {
    readerPort_ = 0;
    error_ = why;
  }

 private:
  class Session;
  struct Post {
    std::string subject;
    std::string body;
  };
  // Posts articles through innd's feeding port, each with a Message-ID of its own.
  std::vector<int> feed(const std::string& group, const std::vector<Post>& articles);
  // A reader session with `group` selected (AUTHINFO when asked); false with error() set.
  bool select(Session& session, const std::string& group, int* low, int* high);
  std::map<int, std::string> fetch(const std::string& group, const std::vector<int>& numbers);
  // Runs INN's ctlinnd as user news; true when it answers "Ok".
  bool ctlinnd(const std::vector<std::string>& args);
  bool fail(const std::string& what);
  // The interpreter and the script, to which the subcommand is appended.
  std::vector<std::string> script_command() const;

  std::vector<Inn2Account> accounts_;
  std::string script_;
  std::string dir_;
  std::string innConf_;
  std::string bin_;
  std::string error_;
  bool started_ = false;
  int readerPort_ = 0;
  int noPostingPort_ = 0;
  int feedPort_ = 0;
  unsigned messageCounter_ = 0;
};

struct GatewayGroup {
  std::string name;
  std::string recipient;
};

struct GatewaySettings {
  int port = 0;
  std::string user;      // AUTHUSER, left out when empty
  std::string password;  // AUTHPASS, left out when empty
  int interval_minutes = 1;
  std::vector<GatewayGroup> groups;
};

// One message file the gateway left in Submitted.
struct Submission {
  std::string name;       // file name
  int number = 0;         // article number from the name
  std::string recipient;  // address between the angle brackets of "Envelope-To: <...>"
  std::string content;
};

// A newsgroup that no server carries: listed last in the settings, its refusal
// "* ERROR: Invalid newsgroup (...)" shows that a pass has walked every group before it.
extern const char* const kPassEndGroup;
std::string pass_end_message();

// The bytes the gateway must store for `article` delivered to `recipient`.
std::string expected_submission(const std::string& recipient, const std::string& article);

class GatewayInstall {
 public:
  // Creates `root`/program (with a copy of the built binary) and `root`/base.
  explicit GatewayInstall(const std::string& root);

  const std::string& program_dir() const { return programDir_; }  // ends without "/"
  const std::string& base_dir() const { return baseDir_; }
  std::string binary() const { return programDir_ + "/tarnwick"; }
  bool installed() const { return installed_; }

  void write_settings(const GatewaySettings& settings) const;
  // Content of groups/<group>.dat; nullopt when there is no such file.
  std::optional<std::string> group_state(const std::string& group) const;
  // The ".sub" files in Submitted, and the names of every other file there.
  std::vector<Submission> submissions() const;
  std::vector<std::string> other_files() const;

 private:
  std::string programDir_;
  std::string baseDir_;
  bool installed_ = false;
};

class GatewayRun {
 public:
  // Starts the installed binary in the base directory, under `limits` when given.
  explicit GatewayRun(const GatewayInstall& install, const std::vector<ChildLimit>& limits = {});

  pid_t pid() const { return child_.pid(); }
  bool started() const { return child_.started(); }
  // Everything the process wrote to standard output and error so far.
  std::string output() const { return child_.out(); }
  // Waits until the output contains `text`; false after `seconds` or once the process
  // has ended without writing it.
  bool wait_for_output(const std::string& text, double seconds);
  // Closes standard input and waits up to `seconds` for the process to end. Returns its
  // exit status, 128 + signal when a signal ended it, or -1 when it had to be killed.
  int finish(double seconds);
  // As finish, but with standard input left open: the process has to end by itself.
  int wait_exit(double seconds);
  // SIGKILL, then reaps the process.
  void kill_hard() { child_.kill_now(); }

 private:
  ChildProcess child_;
};

}  // namespace testing_support
