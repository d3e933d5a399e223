// tarnwick-admin: the administrator's command-line tool.
//
// `tarnwick-admin [-C DIR] GROUP SUB ...`: main.cc handles the global options and
// picks the group from its table; each group lives in its own <group>_command.cc and
// receives the arguments after the group's name. Results go to standard output,
// diagnostics to standard error as "tarnwick-admin: SUBJECT: REASON".
//
// The library's own lines ("* ..." diagnostics that the mail server's helpers write
// on standard output) are sent to standard error by main, so standard output carries
// results only; groups write results with write_stdout.
//
// Secrets come from the environment or a file, never from the command line.
// Single-threaded.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace admin {

enum ExitCode {
  kExitOk = 0,
  kExitRefused = 1,  // refused, not found, an input that cannot be used, output not written
  kExitUsage = 2,
};

typedef std::vector<std::string> Args;

// Thrown by a group for a malformed command line; main prints it with the usage hint
// and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Group entry points, each defined in its own <group>_command.cc.
int data_command(const Args& args);
int pop3_command(const Args& args);
int cli_command(const Args& args);
int wssp_command(const Args& args);

// "tarnwick-admin: SUBJECT: REASON" on standard error.
void diagnostic(const std::string& subject, const std::string& reason);
// Writes all of `bytes` to standard output (descriptor 1); false on any failure.
bool write_stdout(const std::string& bytes);

// Reads a secret (a password) from the file given with --password-file when
// `file_option` is not empty, else from the environment variable TARNWICK_PASSWORD.
// One trailing line end is removed. False, with `error` set, when there is none or
// the file cannot be read.
bool read_secret(const std::string& file_option, std::string& secret, std::string& error);

// Whole content of a file, or of standard input for "-". False when it cannot be read.
bool read_input(const std::string& name, std::string& bytes);

// The non-empty lines of `input`, each without its LF or CR LF: what `cli session` and
// `route --batch` take from standard input, one command or address a line.
std::vector<std::string> input_lines(const std::string& input);

// Splits a group's arguments into positional ones and the values of options that take
// one (`with_value`, e.g. {"-o"}); any other word starting with "-" (except "-" alone)
// is a usage error. Options may come before or after the positional arguments.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  // The value of `name`, or "" when absent.
  std::string option(const std::string& name) const;
  bool has(const std::string& name) const;
};
ParsedArgs parse_args(const Args& args, const std::vector<std::string>& with_value,
                      const std::vector<std::string>& flags = {});

}  // namespace admin
