// tarnwick-admin cli: the mail server's command-line administration port through
// the library's CLI client. `list` prints the command table, `call` runs one
// command operation, `session` sends raw command lines read from standard input.
//
// Connection options come after the sub-command and before its arguments; the
// password comes only from TARNWICK_PASSWORD or --password-file. Diagnostics never
// show a command line or a password, only the failure's own message.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cgp/cli/catalogue.h"
#include "cgp/cli/cli.h"
#include "cgp/data/dataset.h"
#include "tools/admin/admin.h"
#include "tools/admin/json_mapping.h"

namespace admin {

namespace {

// Exit codes beyond those in admin.h, as listed in kHelp's exit status paragraph; with kExitOk,
// kExitRefused and kExitUsage they cover 0 to 6.
constexpr int kExitCannotConnect = 3;
constexpr int kExitProtocol = 4;
constexpr int kExitLoginRefused = 5;
constexpr int kExitOutput = 6;

const char kHelp[] =
    "usage: tarnwick-admin cli list\n"
    "       tarnwick-admin cli call [OPTIONS] WORD [ARG...]\n"
    "       tarnwick-admin cli session [OPTIONS] < LINES\n"
    "\n"
    "  list      every command operation: WORD, result (none, data, text, flag), line pattern\n"
    "  call      run one command operation; ARGs in the order the pattern names them, flags\n"
    "            as true/false, data in the server's notation; an ARG \"@env:VAR\" or\n"
    "            \"@file:PATH\" is read from the environment or a file (\"@@...\" is \"@...\")\n"
    "  session   send each line of standard input as it is; one JSON line per command\n"
    "\n"
    "options:\n"
    "  --host A.B.C.D        server address (default 127.0.0.1)\n"
    "  --port N              server port (default 106)\n"
    "  --user NAME           administrator (required)\n"
    "  --timeout SECONDS     limit on connecting and on each wait for the server (default 60)\n"
    "  --plain               log in with user/pass, never APOP\n"
    "  --password-file FILE  the password is the file's first line\n"
    "  --format json|cgp     how call prints data (default json)\n"
    "\n"
    "The password is read from TARNWICK_PASSWORD unless --password-file is given.\n"
    "Exit status: 0 done, 1 refused by the server, 2 usage or argument refused before\n"
    "sending, 3 cannot connect, 4 connection or protocol failure, 5 login refused,\n"
    "6 output not written.\n";

// Thrown, never returned: parse_options, expand, run_call and run_session throw it, and
// cli_command catches it, printing message as the diagnostic's reason and returning code as the
// exit status.
struct Failure {
  int code;
  std::string message;
};

// Filled by parse_options; a default here stands when its option is absent. apop turns false only
// through --plain, and cgpFormat turns true only through --format cgp.
struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 106;
  std::string user;
  std::string password;
  int timeout = 60;
  bool apop = true;
  bool cgpFormat = false;
};

// Server texts end up on the terminal: no line ends or control bytes.
std::string printable(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing CR and LF come off first, then every byte below 0x20 and DEL becomes '?', so
  // "a\tb\r\n" comes out as "a?b".
  for (char& c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

// Accepts only a whole decimal number in [low, high]. strtol alone also takes leading spaces and a
// '+', so the first character must be a digit or '-': " 5" and "+5" are refused. errno catches
// values beyond long, and *end must be the terminator, so "12x" fails.
bool parse_number(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 19) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0' && value >= low && value <= high &&
         (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
}

// Maps a library exception to an exit code and message. Server and login texts pass through
// printable; an argument refusal becomes kExitUsage, and any code not listed becomes
// kExitProtocol.
Failure failure_of(const cgp::CLIException& e) {
  switch (e.code) {
    case cgp::kArgumentRefused:
      return {kExitUsage, e.message};
    case cgp::kServerRefused:
      return {kExitRefused, "server refused: " + printable(e.message)};
    case cgp::kCannotConnect:
      return {kExitCannotConnect, e.message};
    case cgp::kLoginRefused:
      return {kExitLoginRefused, "login refused: " + printable(e.message)};
    default:
      return {kExitProtocol, printable(e.message)};
  }
}

// Options up to the first word that is not one; the rest are positional.
std::vector<std::string> parse_options(const Args& args, Settings& settings, bool call) {
  std::string passwordFile;
  bool passwordFromFile = false;
  // args[0] is the sub-command, so options start at index 1. The loop stops at the first word not
  // starting with "--", or just after a "--", and i is then the first positional index.
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) break;
    // A password offered as an argument is refused outright, so it never reaches read_secret or
    // the server.
    if (arg == "--password" || arg.compare(0, 11, "--password=") == 0 || arg == "--pass") {
      throw UsageError("a password is never given as an argument: set TARNWICK_PASSWORD or use --password-file");
    }
    if (arg == "--plain") {
      settings.apop = false;
      continue;
    }
    // Every option except --plain takes the next word as its value; an unknown option is refused
    // before any value is looked at.
    if (arg != "--host" && arg != "--port" && arg != "--user" && arg != "--timeout" && arg != "--password-file" &&
        arg != "--format") {
      throw UsageError("unknown option " + arg);
    }
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    const std::string value = args[++i];
    long number = 0;
    if (arg == "--host") {
      unsigned a, b, c, d;
      char tail;
      if (std::sscanf(value.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
          c > 255 || d > 255) {
        throw UsageError("--host needs a dotted IPv4 address");
      }
      settings.host = value;
    } else if (arg == "--port") {
      if (!parse_number(value, 1, 65535, number)) throw UsageError("--port needs a number 1-65535");
      settings.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--timeout") {
      // The upper bound INT_MAX / 1000 keeps the seconds times 1000 within an int.
      if (!parse_number(value, 1, INT_MAX / 1000, number)) throw UsageError("--timeout needs a positive number");
      settings.timeout = static_cast<int>(number);
    } else if (arg == "--user") {
      settings.user = value;
    } else if (arg == "--password-file") {
      passwordFile = value;
      passwordFromFile = true;
    } else if (arg == "--format") {
      // Only call prints data; session always writes JSON lines.
      if (!call) throw UsageError("--format goes with call only");
      if (value != "json" && value != "cgp") throw UsageError("--format is json or cgp");
      settings.cgpFormat = value == "cgp";
    }
  }
  if (settings.user.empty()) throw UsageError("--user is required");
  std::string error;
  // An empty file name would make read_secret fall back to TARNWICK_PASSWORD, so it is refused
  // here instead.
  if (passwordFromFile && passwordFile.empty()) throw UsageError("--password-file needs a file");
  // A missing or unreadable secret is a Failure with kExitUsage rather than a UsageError, so it is
  // reported without the usage hint.
  if (!read_secret(passwordFile, settings.password, error)) throw Failure{kExitUsage, error};
  // The first line only; one CR goes with its line end.
  const std::size_t lineEnd = settings.password.find('\n');
  // For example, "secret\r\nsecond" becomes "secret"; a password with no LF is kept whole.
  if (lineEnd != std::string::npos) {
    settings.password.resize(lineEnd);
    if (!settings.password.empty() && settings.password.back() == '\r') settings.password.pop_back();
  }
  // std::min keeps the start within the arguments even when "--" was the last word.
  return std::vector<std::string>(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
}

// "@env:VAR" and "@file:PATH" name where a secret is; "@@x" is the text "@x".
std::string expand(const std::string& argument) {
  // Checked first, so "@@env:HOME" yields the literal "@env:HOME" and is not expanded.
  if (argument.compare(0, 2, "@@") == 0) return argument.substr(1);
  if (argument.compare(0, 5, "@env:") == 0) {
    // An unset variable is a usage error; a variable that is set but empty yields an empty
    // argument.
    const char* value = std::getenv(argument.substr(5).c_str());
    if (value == nullptr) throw UsageError("the environment has no " + argument.substr(5));
    return value;
  }
  if (argument.compare(0, 6, "@file:") == 0) {
    std::string bytes;
    if (!read_input(argument.substr(6), bytes)) throw Failure{kExitUsage, argument.substr(6) + ": cannot read"};
    // A file holds one line: its line end is not part of the value.
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    // At most one LF and then one CR come off: "pw\r\n" gives "pw", and "pw\n\n" gives "pw\n".
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    return bytes;
  }
  return argument;
}

// Sets the class-wide cgp::CLI::defaultTimeout before constructing the session. The caller owns
// the returned object, and both callers hold it in a unique_ptr.
cgp::CLI* open_session(const Settings& settings) {
  cgp::CLI::defaultTimeout = settings.timeout;
  return new cgp::CLI(settings.host, settings.port, settings.user, settings.password, settings.apop);
}

// One tab-separated line per row: word, result name, pattern. It needs no connection or password,
// which is why cli_command runs it before parse_options.
int run_list() {
  std::string text;
  for (const cgp::CommandRow& row : cgp::CommandTable()) {
    text += row.word + "\t" + cgp::ResultName(row.result) + "\t" + row.pattern + "\n";
  }
  return write_stdout(text) ? kExitOk : kExitOutput;
}

// One form for an error message: the word, then each parameter name in pattern order with a type
// hint, as in "WORD count(number) on(true|false)"; Text parameters get no hint.
std::string describe(const cgp::CommandRow& row) {
  std::string text = row.word;
  for (int index : row.patternOrder) {
    const cgp::CommandParameter& parameter = row.parameters[index];
    text += " " + parameter.name;
    if (parameter.type == cgp::CommandParameter::Flag) text += "(true|false)";
    if (parameter.type == cgp::CommandParameter::Number) text += "(number)";
    if (parameter.type == cgp::CommandParameter::DataArg) text += "(data)";
  }
  return text;
}

int run_call(const Settings& settings, const std::vector<std::string>& positional) {
  if (positional.empty()) throw UsageError("call needs a command word (tarnwick-admin cli list)");
  // Rows for one word differ by argument count: the first row whose parameter count equals the
  // number of ARGs is used.
  const std::vector<const cgp::CommandRow*> rows = cgp::FindCommandWord(positional[0]);
  if (rows.empty()) throw UsageError("no command " + printable(positional[0]) + " (tarnwick-admin cli list)");
  const std::size_t given = positional.size() - 1;
  const cgp::CommandRow* row = nullptr;
  for (const cgp::CommandRow* candidate : rows) {
    if (candidate->parameters.size() == given && row == nullptr) row = candidate;
  }
  if (row == nullptr) {
    std::string forms;
    for (const cgp::CommandRow* candidate : rows) forms += (forms.empty() ? "" : " | ") + describe(*candidate);
    throw UsageError(std::to_string(given) + " arguments do not fit: " + forms);
  }

  // Values in the row's parameter order; the command line names them in pattern order.
  std::vector<hlb::string> texts(row->parameters.size());
  std::vector<cgp::DataSet> data(row->parameters.size());
  std::vector<int> numbers(row->parameters.size(), 0);
  std::vector<bool> flags(row->parameters.size(), false);
  // positional[k + 1] fills parameter patternOrder[k]: with patternOrder {1, 0}, the first ARG
  // goes to parameter 1 and the second to parameter 0.
  for (std::size_t k = 0; k < row->patternOrder.size(); ++k) {
    const int index = row->patternOrder[k];
    const cgp::CommandParameter& parameter = row->parameters[index];
    // expand runs on every ARG, so a value of any type may come from @env: or @file:.
    const std::string value = expand(positional[k + 1]);
    switch (parameter.type) {
      case cgp::CommandParameter::Text:
        texts[index] = value;
        break;
      case cgp::CommandParameter::Number: {
        long number = 0;
        if (!parse_number(value, INT_MIN, INT_MAX, number)) throw UsageError(parameter.name + " needs a number");
        numbers[index] = static_cast<int>(number);
        break;
      }
      case cgp::CommandParameter::Flag:
        if (value != "true" && value != "false") throw UsageError(parameter.name + " is true or false");
        flags[index] = value == "true";
        break;
      case cgp::CommandParameter::DataArg:
        try {
          data[index] = cgp::ParseCLIData(value);
        } catch (const cgp::CLIException& e) {
          // The message quotes the rest of the value: none of it for a secret.
          if (value != positional[k + 1]) throw Failure{kExitUsage, parameter.name + ": not a valid value"};
          throw Failure{kExitUsage, parameter.name + ": " + printable(e.message)};
        }
        break;
    }
  }
  std::vector<cgp::CLIArgument> arguments;
  // The arguments are rebuilt in the row's parameter order, whatever order the command line used.
  for (std::size_t index = 0; index < row->parameters.size(); ++index) {
    switch (row->parameters[index].type) {
      case cgp::CommandParameter::Text:
        arguments.emplace_back(texts[index]);
        break;
      case cgp::CommandParameter::Number:
        arguments.emplace_back(numbers[index]);
        break;
      case cgp::CommandParameter::Flag:
        // flags is a vector<bool>, whose operator[] yields a proxy; the cast makes emplace_back
        // receive a plain bool.
        arguments.emplace_back(static_cast<bool>(flags[index]));
        break;
      case cgp::CommandParameter::DataArg:
        arguments.emplace_back(data[index]);
        break;
    }
  }

  // The connection is opened only after every argument has been checked, so a usage error never
  // connects.
  std::unique_ptr<cgp::CLI> session(open_session(settings));
  // An exception from Call reaches cli_command through failure_of, and the unique_ptr still
  // destroys the session.
  const cgp::CLICallResult result = session->Call(*row, arguments);
  try {
    session->Quit();
  } catch (const cgp::CLIException&) {
    // The command's result stands; a refused goodbye changes nothing.
  }
  std::string out;
  switch (result.kind) {
    // A command with no result prints nothing, not even a line end.
    case cgp::CLIResult::None:
      return kExitOk;
    case cgp::CLIResult::Flag:
      out = result.flag ? "true\n" : "false\n";
      break;
    case cgp::CLIResult::Text:
      out = result.text + "\n";
      break;
    case cgp::CLIResult::Data:
      if (settings.cgpFormat) {
        // An absent value is rendered as Null, and a line end is added only when the rendering
        // lacks one.
        out = cgp::DataSet::render(result.data ? result.data : cgp::DataSet(cgp::Null));
        if (out.empty() || out.back() != '\n') out += "\n";
      } else {
        std::string error;
        if (!data_to_json(result.data, out, error)) throw Failure{kExitOutput, error};
        out += "\n";
      }
      break;
  }
  return write_stdout(out) ? kExitOk : kExitOutput;
}

// Reads all of standard input before connecting, then sends each non-empty line unchanged and
// writes one JSON object per line with n, code, and then data or error. The exit status is the
// highest failure code met, or 0.
int run_session(const Settings& settings) {
  std::string input;
  if (!read_input("-", input)) throw Failure{kExitUsage, "standard input: cannot read"};
  std::unique_ptr<cgp::CLI> session(open_session(settings));
  int status = kExitOk;
  long n = 0;
  for (const std::string& line : input_lines(input)) {
    nlohmann::json answer;
    answer["n"] = ++n;
    bool lost = false;
    try {
      session->SendCommand(line);
      const cgp::DataSet value = session->ReadDataSet();
      answer["code"] = session->code;
      std::string json;
      std::string error;
      // An absent or Null value is written as JSON null. A value with no JSON form records an
      // error and kExitProtocol, but the session goes on.
      if (!value || value->kind == cgp::Null) {
        answer["data"] = nullptr;
      } else if (data_to_json(value, json, error)) {
        answer["data"] = nlohmann::json::parse(json);
      } else {
        answer["error"] = error;
        status = kExitProtocol;
      }
    } catch (const cgp::CLIException& e) {
      const Failure failure = failure_of(e);
      // Only a server refusal leaves a meaningful session code; every other failure reports 0.
      answer["code"] = e.code == cgp::kServerRefused ? session->code : 0;
      answer["error"] = failure.message;
      // The largest code wins: a refusal (1) followed by a protocol failure (4) leaves 4.
      if (status == kExitOk || failure.code > status) status = failure.code;
      // When the failure closed the connection, this line's answer is still written, then the
      // command stops with kExitProtocol and no later line is sent.
      lost = !session->IsOpen();
    }
    // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing, so a server
    // text with such bytes cannot stop the output.
    if (!write_stdout(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
      return kExitOutput;
    }
    if (lost) return kExitProtocol;
  }
  // A failed goodbye is ignored; the answers already written stand.
  try {
    session->Quit();
  } catch (const cgp::CLIException&) {
  }
  return status;
}

}  // namespace

// args[0] is the sub-command. A "--help" anywhere among the arguments, even after call's WORD,
// prints the help and runs nothing.
int cli_command(const Args& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    return write_stdout(kHelp) ? kExitOk : kExitOutput;
  }
  const std::string sub = args[0];
  const std::string subject = "cli " + sub;
  for (const std::string& arg : args) {
    if (arg == "--help") return write_stdout(kHelp) ? kExitOk : kExitOutput;
  }
  try {
    if (sub == "list") {
      if (args.size() > 1) throw UsageError("list takes no arguments");
      return run_list();
    }
    // Checked before parse_options, so an unknown sub-command fails without reading a password.
    if (sub != "call" && sub != "session") throw UsageError("unknown cli sub-command " + printable(sub));
    Settings settings;
    const std::vector<std::string> positional = parse_options(args, settings, sub == "call");
    if (sub == "session") {
      if (!positional.empty()) throw UsageError("session takes no arguments");
      return run_session(settings);
    }
    return run_call(settings, positional);
  } catch (const Failure& failure) {
    diagnostic(subject, failure.message);
    return failure.code;
  } catch (const cgp::CLIException& e) {
    const Failure failure = failure_of(e);
    diagnostic(subject, failure.message);
    return failure.code;
  }
}

}  // namespace admin
