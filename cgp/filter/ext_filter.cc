/*
 * Runs the helper side of the filter protocol: Run reads request lines, answers INTF, QUIT and
 * unknown commands itself, and hands each FILE request to HandleFile. HandleFile checks that the
 * message file exists and can be opened. It then answers the request on the calling thread or, for
 * a threaded filter, through Dispatch on a pooled worker. AnswerRequest asks the concrete filter's
 * Process, escapes its lines with EncodeAnswerText and writes the informational line and the
 * answer. The set of active request keys, the busy-worker count and the done event, all under
 * requestLock, let Dispatch refuse duplicate identifiers and overloads, and let WaitForRequests
 * block until the last worker is finished.
 */
#include "cgp/filter/ext_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "support/files.h"
#include "support/numbers.h"

namespace cgp {

// Checked in Dispatch against the number of active requests, so the 51st request while 50 are
// active is refused.
unsigned long requestLimit = 50;

namespace {

// Written after the identifier of every line that arrives after QUIT, whatever its command.
const char kQuitRefusal[] =
    " REJECTED \"QUIT command received, filter is shut down. Please restart the filter.\"";

// Leading decimal digits as an unsigned 32-bit number: 0 without digits (a sign counts
// as no digit), 4294967295 for anything larger.
unsigned long read_number(const hlb::string& text) {
  // "12ab" reads as 12, "-5" and "abc" as 0.
  return hlb::leading_number<std::uint32_t>(text, hlb::kDigitsFirst);
}

// Request numbers are kept as 32-bit signed values.
std::int32_t request_key(unsigned long number) {
  // Numbers are at most 4294967295 after read_number, so this is one-to-one: 4294967295 becomes
  // -1, and 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
}

// Picks the informational line written just before the numbered answer for each response code.
const char* information_line(Response::ENUM code) {
  switch (code) {
    case Response::OK:
      return "* OK";
    case Response::REJECTED:
      return "* Postponing message";
    case Response::ERROR:
      return "* Rejecting message";
    case Response::DISCARD:
      return "* Discarding message";
    case Response::ADDHEADER:
      return "* Adding Header(s) to message";
  }
  // Reached only for a value outside the enum.
  return "* OK";
}

// ASCII letters, a fixed set of bytes in the upper half, and every byte from 0xC0 up except 0xD7
// and 0xF7.
bool is_letter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case 0x8A: case 0x8C: case 0x8E: case 0x9A: case 0x9C: case 0x9E: case 0x9F:
      return true;
    default:
      return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool is_white(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

}  // namespace

// Prepares the event that the last finishing worker signals and WaitForRequests waits on; the
// destructor releases it.
ExtFilter::ExtFilter(bool threaded_) : initialized(false), threaded(threaded_) {
  hlb::event_acquire(workersDone_);
}

ExtFilter::~ExtFilter() { hlb::event_release(workersDone_); }

// The version answered to INTF is 3 whatever the server offered, unless a subclass overrides this.
int ExtFilter::InterfaceVersion(unsigned long) { return 3; }

void ExtFilter::Shutdown() {}

void ExtFilter::Run() { Run(std::cin); }

// Every request gets exactly one answer line that starts with its identifier, except a request
// without an identifier, which gets "(null) FAILURE", and "crash", which gets none.
void ExtFilter::Run(std::istream& in) {
  hlb::lock_console() << "* Filter is waiting for initialization command (INTF)." << hlb::unlock_console;
  bool quitReceived = false;
  hlb::string line;
  std::vector<hlb::string> tokens;
  while (in.good()) {
    hlb::getline(in, line);
    // An empty line not at end of input still goes on and is answered "(null) FAILURE".
    if (line.empty() && in.eof()) return;
    line.split(" \r\n", tokens, 3);
    // A static empty string, so the references below stay valid when the line has fewer than three
    // pieces.
    static const hlb::string kNone;
    const hlb::string& identifier = tokens.size() > 0 ? tokens[0] : kNone;
    hlb::string command = tokens.size() > 1 ? tokens[1] : kNone;
    const hlb::string& parameter = tokens.size() > 2 ? tokens[2] : kNone;
    // The library's map leaves every byte above 0x7F above it, so only A-Z can turn
    // into the letters of a command word.
    command.to_lower();

    if (identifier.empty()) {
      hlb::lock_console() << "(null) FAILURE" << hlb::unlock_console;
    } else if (quitReceived) {
      hlb::lock_console() << identifier << kQuitRefusal << hlb::unlock_console;
    } else if (command.empty()) {
      hlb::lock_console() << identifier << " FAILURE" << hlb::unlock_console;
    } else if (command == "intf") {
      initialized = true;
      // INTF without a parameter answers version 1 and skips InterfaceVersion; "INTF 3" asks
      // InterfaceVersion(3).
      const int version = parameter.empty() ? 1 : InterfaceVersion(read_number(parameter));
      hlb::lock_console() << identifier << " INTF " << version << hlb::unlock_console;
      hlb::lock_console() << "* Filter is initialized and waiting for commands." << hlb::unlock_console;
    } else if (command == "quit") {
      hlb::lock_console() << "* Filter is shutting down..." << hlb::unlock_console;
      // Shutdown runs before the OK, so whatever it sets is in place when the server sees QUIT
      // answered.
      Shutdown();
      hlb::lock_console() << identifier << " OK" << hlb::unlock_console;
      hlb::lock_console() << "* Filter is shut down and waiting for standard output to be closed."
                          << hlb::unlock_console;
      quitReceived = true;
    } else if (command == "file") {
      HandleFile(identifier, parameter);
    } else if (command == "crash") {
      std::_Exit(70);
    } else {
      hlb::lock_console() << identifier << " FAILURE" << hlb::unlock_console;
    }
  }
}

// A file that is missing or cannot be opened is still answered OK, so the message goes on
// unfiltered; only a missing INTF or an empty path is refused.
void ExtFilter::HandleFile(const hlb::string& identifier, const hlb::string& path) {
  if (!initialized) {
    hlb::lock_console() << identifier << " REJECTED \"Please send INTF command first\"" << hlb::unlock_console;
    return;
  }
  if (path.empty()) {
    hlb::lock_console() << identifier << " FAILURE" << hlb::unlock_console;
    return;
  }
  // A NUL byte would make the system look at a shorter path than the one the filter
  // gets, so such a path names no file at all.
  if (path.find('\0') != hlb::string::npos || !hlb::is_file(path)) {
    hlb::lock_console() << "* File Not Found " << path << hlb::unlock_console;
    hlb::lock_console() << identifier << " OK" << hlb::unlock_console;
    return;
  }
  // Only regular files (and FIFOs, which the non-blocking open cannot stall on) are opened:
  // opening a device node can have side effects of its own (a watchdog arms, a tape rewinds),
  // so anything else is answered as a file that cannot be opened.
  struct stat before;
  // A file that cannot be stat'ed, or is a directory, socket or device, leaves openable false and
  // takes the "unable to open" branch.
  const bool openable =
      ::stat(path.c_str(), &before) == 0 && (S_ISREG(before.st_mode) || S_ISFIFO(before.st_mode));
  // The descriptor only proves the file can be opened; it is closed right away, and Process opens
  // the file again by path.
  const int descriptor =
      openable ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
  if (descriptor < 0) {
    hlb::lock_console() << "* Error: unable to open file " << path << " (did you mess with access rights?)"
                        << hlb::unlock_console;
    hlb::lock_console() << identifier << " OK" << hlb::unlock_console;
    return;
  }
  ::close(descriptor);

  // An identifier such as "abc" reads as 0, so two such requests in flight share key 0 and the
  // second is refused as in use.
  const unsigned long number = read_number(identifier);
  if (threaded) {
    Dispatch(identifier, number, path);
    return;
  }
  // On the stack here: AnswerRequest deletes a request only for a threaded filter.
  FilterRequest request{number, this, path};
  AnswerRequest(&request);
}

void ExtFilter::Dispatch(const hlb::string& identifier, unsigned long number, const hlb::string& path) {
  // Only the Run thread calls Dispatch, so nothing else can add to activeRequests between the
  // check below and the insert.
  const std::int32_t key = request_key(number);
  std::size_t count;
  bool inUse;
  {
    hlb::ScopedLock hold(requestLock);
    count = activeRequests.size();
    inUse = activeRequests.count(key) != 0;
  }
  // The limit is tested before the duplicate test, so a full queue is reported even for an
  // identifier already in use.
  if (count >= requestLimit) {
    hlb::lock_console() << identifier << " REJECTED \"Too much files in queue (" << count
                        << "), try again in a few seconds.\"" << hlb::unlock_console;
    return;
  }
  if (inUse) {
    hlb::lock_console() << identifier << " REJECTED \"This request ID is already in use (" << number
                        << "), try again in a few seconds.\"" << hlb::unlock_console;
    return;
  }
  {
    // The key goes in and the worker is counted before the thread starts, so the worker's erase
    // and decrement always have something to undo.
    hlb::ScopedLock hold(requestLock);
    activeRequests.insert(key);
    ++busyWorkers_;
  }
  hlb::lock_console() << "* (" << number << ") Thread processing started" << hlb::unlock_console;
  auto* request = new FilterRequest{number, this, path};
  // When no thread can be started, the request is freed and both counts are undone here, because
  // no worker will ever do it.
  if (hlb::thread_pool_run(&ExtFilter::AnswerOnWorker, request) == nullptr) {
    delete request;
    {
      hlb::ScopedLock hold(requestLock);
      activeRequests.erase(key);
      --busyWorkers_;
    }
    hlb::lock_console() << identifier << " REJECTED \"Unable to start a thread (" << number
                        << "), try again in a few seconds.\"" << hlb::unlock_console;
  }
}

// The thread-pool entry point: it only restores the request's type.
void* ExtFilter::AnswerOnWorker(void* request) { return AnswerRequest(static_cast<FilterRequest*>(request)); }

void* ExtFilter::AnswerRequest(FilterRequest* request) {
  ExtFilter* const filter = request->filter;
  const unsigned long number = request->number;
  // For a threaded filter this runs on a worker, at the same time as other workers and the Run
  // thread.
  const Answer answer = filter->Process(number, request->path);
  hlb::string text;
  EncodeAnswerText(answer.lines, text);
  Response::ENUM code = answer.code;
  // ADDHEADER with no header lines is sent as a plain OK, since an empty header text adds nothing.
  if (text.empty() && code == Response::ADDHEADER) code = Response::OK;

  {
    // The informational line and its answer stay together.
    hlb::ScopedLock hold(hlb::console_lock());
    hlb::lock_console() << information_line(code) << hlb::unlock_console;
    std::ostream& out = hlb::lock_console();
    out << number;
    switch (code) {
      case Response::OK:
        out << " OK";
        break;
      case Response::REJECTED:
        out << " REJECTED \"" << text << '"';
        break;
      case Response::ERROR:
        out << " ERROR \"" << text << '"';
        break;
      case Response::DISCARD:
        out << " DISCARD";
        break;
      case Response::ADDHEADER:
        out << " ADDHEADER \"" << text << '"';
        break;
    }
    out << hlb::unlock_console;
  }

  // The key is erased before the thread is counted out, so a new request with the same identifier
  // may arrive while this worker is still writing its last line.
  if (filter->threaded) {
    {
      hlb::ScopedLock hold(filter->requestLock);
      filter->activeRequests.erase(request_key(number));
    }
    hlb::lock_console() << "* (" << number << ") Thread processing done" << hlb::unlock_console;
    // The request was allocated by Dispatch; its path and number are not used after this.
    delete request;
    // The last touch of the filter: after this the owner may destroy it.
    hlb::ScopedLock hold(filter->requestLock);
    // The count drops under requestLock, so WaitForRequests cannot read zero while this worker
    // still holds the lock or the filter.
    if (--filter->busyWorkers_ == 0) hlb::event_signal(filter->workersDone_);
  }
  return nullptr;
}

// Releases requestLock while waiting so that finishing workers can take it, and checks the count
// again after each wake-up until it is zero.
void ExtFilter::WaitForRequests() {
  hlb::ScopedLock hold(requestLock);
  while (busyWorkers_ > 0) {
    requestLock.unlock();
    hlb::event_wait(workersDone_);
    requestLock.lock();
  }
}

// Example: lines {"a\"b", "c\\d"} join to a"b, break, c\d and encode as a\"b\ec\\d.
void ExtFilter::EncodeAnswerText(const std::vector<hlb::string>& lines, hlb::string& out) {
  hlb::string joined;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) joined += '\n';
    joined += lines[n];
  }
  out.clear();
  out.reserve(joined.size());
  // One pass that remembers whether the last thing written was a line break, so runs of
  // breaks collapse into one "\e" without an escaped backslash followed by "e" ever
  // being taken for a break.
  bool lastWasBreak = false;
  // Example: "x\r\n\ny" gives "x\ey": the CR LF pair is one break, and the following LF adds
  // nothing because lastWasBreak is set.
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const char c = joined[i];
    const char next = i + 1 < joined.size() ? joined[i + 1] : '\0';
    if (c == '\n' || (c == '\r' && next == '\n')) {
      // Skips the second character of a CR LF or LF CR pair, so the loop goes on after the pair.
      if ((c == '\n' && next == '\r') || c == '\r') ++i;  // CR LF and LF CR are one break
      if (!lastWasBreak) out += "\\e";
      lastWasBreak = true;
      continue;
    }
    if (c == '\r') continue;  // a lone carriage return vanishes
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
        break;
    }
    lastWasBreak = false;
  }
}

bool ExtFilter::HasEnvelope(hlb::ifstream& file) {
  // clear() drops any end-of-file or fail state left by an earlier read, since otherwise seekg and
  // getline would do nothing.
  if (!file.is_open()) return false;
  file.clear();
  file.seekg(0);
  std::string first;
  hlb::getline(file, first);
  file.clear();
  file.seekg(0);
  // A first line shorter than three characters, or an empty file, means no envelope.
  return first.size() >= 3 && is_letter(static_cast<unsigned char>(first[0])) &&
         is_white(static_cast<unsigned char>(first[1])) && is_letter(static_cast<unsigned char>(first[2]));
}

bool ExtFilter::SkipEnvelope(hlb::ifstream& file) {
  if (!HasEnvelope(file)) return false;
  std::string line;
  // Reads up to and including the first empty line, or to the end of the file if none comes.
  while (hlb::getline(file, line) && !line.empty()) {
  }
  return true;
}

}  // namespace cgp
