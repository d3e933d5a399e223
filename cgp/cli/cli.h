// Client of the mail server's command-line administration port.
//
// A `cgp::CLI` object is one logged-in connection: it connects, logs in (APOP when
// the greeting carries a timestamp, else user/pass), switches the server to inline
// data, and then sends one command per line and reads one numeric response line
// per command, with the returned value in the server's text notation. Every
// administration command is a member named after its command word; the members
// are generated from the one command table in catalogue.def, which also feeds
// `tarnwick-admin cli list` and the tests (see catalogue.h).
//
// The object owns its socket and closes it on every path out: a failed
// constructor, Quit whatever the server answered, the destructor. Whether the
// socket is open is kept apart from its number, so a descriptor the socket layer
// has already closed (after a failed send or receive) is never used or closed
// again. Bytes received after the end of one response line stay buffered for the
// next read. Every wait is bounded by `defaultTimeout`.
//
// Failures are `cgp::CLIException` values, thrown by value. A session belongs to
// one thread at a time; the process-wide defaults are meant to be set before any
// session is made and are read without a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "cgp/data/dataset.h"
#include "support/string.h"

namespace cgp {

using hlb::string;

// The failure of a session or of any command.
class CLIException {
 public:
  CLIException(const string& command_, const string& message_, int code_)
      : command(command_), message(message_), code(code_) {}

  // The command line being run; a password in it is shown as "***".
  string command;
  string message;
  // 0 argument refused before sending, 1 refused by the server, 2 cannot connect,
  // 3 connection or protocol failure (format errors in returned data included),
  // 4 login refused.
  int code;
};

enum CLIFailure { kArgumentRefused = 0, kServerRefused = 1, kCannotConnect = 2, kConnectionFailed = 3, kLoginRefused = 4 };

// Response codes the session tells apart.
enum CLIResponseCode { kCodeOK = 200, kCodeOKInline = 201, kCodePasswordNeeded = 300, kCodeWrongPassword = 515 };

// Deepest nesting of arrays and dictionaries read from or written to the server:
// beyond it a hostile reply would exhaust the stack.
constexpr int kMaxDataNesting = 1000;

// Longest response line without a line feed that is not an inline data line.
constexpr std::size_t kMaxStatusLine = 64 * 1024;

// What a catalogue command returns.
enum class CLIResult { None, Data, Text, Flag };

struct CommandRow;

// One argument of a catalogue command, as the engine reads it.
struct CLIArgument {
  CLIArgument(const string& value) : text(&value) {}
  // Would bind to a temporary hlb::string that is gone before the command runs.
  CLIArgument(const std::string&) = delete;
  CLIArgument(const char*) = delete;
  CLIArgument(const DataSet& value) : data(&value) {}
  CLIArgument(int value) : number(value) {}
  CLIArgument(bool value) : flag(value) {}
  const string* text = nullptr;
  const DataSet* data = nullptr;
  long number = 0;
  bool flag = false;
};

// What a catalogue command gave back, for callers that pick commands at run time.
struct CLICallResult {
  CLIResult kind = CLIResult::None;
  DataSet data;
  string text;
  bool flag = false;
};

// True when `s` is empty or has a byte outside letters, digits and "_@.-".
bool NeedsQuoting(const string& s);

// Reads one value of the server's notation (as returned on the CLI) from `text`;
// what follows the value is ignored. Throws CLIException (code 3) on a format error.
DataSet ParseCLIData(const string& text);

class CLI {
 public:
  // Process-wide connection defaults for the default constructor.
  static string defaultHost;
  static std::uint16_t defaultPort;
  static string defaultUser;
  static string defaultPassword;
  static bool defaultSecureLogin;
  // Seconds that connect and every wait for the server may take; 0 or less waits
  // without limit. Read when a session connects (or adopts its socket).
  static int defaultTimeout;

  CLI(const string& host, std::uint16_t port, const string& user, const string& password, bool secureLogin);
  CLI();
  // Adopts a connected descriptor as an already logged-in session in inline mode
  // (or not): for tools that are handed a connection, and for tests of the reader.
  struct Adopt {};
  CLI(Adopt, int connectedSocket, bool inlineMode);
  ~CLI();
  CLI(const CLI&) = delete;
  CLI& operator=(const CLI&) = delete;

  void Quit();
  void SendCommand(const string& line);
  DataSet ReadDataSet();
  bool IsCluster();

  void Connect(const string& host, std::uint16_t port);
  void Login(const string& user, const string& password);
  void SendLine(const string& line);
  void SendAndCheck(const string& line);
  string ReadLine();
  void ReadResponse();
  void CheckResponse();
  string ReadData();
  DataSet ParseData(const string& text);
  void RequireString(const string& value);
  void RequireData(const DataSet& value, int kind);
  string ToCLI(const string& s);
  string ToCLI(const DataSet& d);
  [[noreturn]] void Fail(const string& failMessage, int failCode);

  bool IsOpen() const { return open; }
  bool InlineMode() const { return inlineMode; }

  // Runs one catalogue row with its arguments in the row's parameter order.
  CLICallResult Call(const CommandRow& row, const std::vector<CLIArgument>& arguments);

  // The command members, one per row of the command table.
#define CLI_COMMAND(id, method, result, arity, params, pattern) \
  CLI_RESULT_TYPE_##result method(CLI_DECLARE_##arity params);
#include "cgp/cli/catalogue_macros.h"
#include "cgp/cli/catalogue.def"
#undef CLI_COMMAND

  // Copy their settings first, so a caller may go on changing its own value.
  void SetDomainSettings(const string& domain, DataSet& settings);
  void UpdateDomainSettings(const string& domain, DataSet& settings);
  void SetAccountSettings(const string& account, DataSet& settings);
  void UpdateAccountSettings(const string& account, DataSet& settings);
  // The same commands under the other spelling.
  DataSet GetDomainSettings(const string& domain);
  DataSet getAccountSettings(const string& account);

  // Reads the mailbox's access list, clears every identifier's rights, sets those
  // of `acl` and writes the whole list back.
  void ReplaceMailboxACL(const string& account, const string& mailbox, const DataSet& acl, const string& auth);
  // Adds one name (a string) or merges several (an array) into the subscription.
  void AddAccountSubscription(const string& account, const DataSet& names);

  // Fields, as the server left them after the last response.
  bool secureLogin = true;
  int socket = 0;
  string parseText;
  string command;
  int parseLength = 0;
  int parsePos = 0;
  long code = 0;
  string message;
  string lastLine;
  string inlineData;

 private:
  void CloseSocket();
  void ApplyTimeout();
  // Runs a row whose arguments are already checked and the line built in `command`.
  CLICallResult Run(const CommandRow& row, const std::vector<CLIArgument>& arguments);
  string ReadOneLine(bool bounded);
  void RenderData(const DataSet& d, string& out, int depth);

  bool open = false;
  bool inlineMode = false;
  // Bytes received after the last line handed out.
  std::string pending;
  // Where in `command` a password stands, so that failures show "***" instead.
  std::size_t secretStart = 0;
  std::size_t secretLength = 0;
};

}  // namespace cgp
