// The helper side of CommuniGate Pro's external filter protocol.
//
// cgp::ExtFilter owns the protocol loop: it reads one request line at a time, answers
// INTF and QUIT itself, checks each FILE request's message file and asks the concrete
// filter (Process) what the server is to do with the message, then writes the answer.
// Every line goes to standard output whole, under the console lock, and is flushed.
//
// Run is called by one thread (the filter thread). A filter built non-threaded answers
// each FILE request on that thread before reading the next line. A threaded filter
// answers on pooled worker threads, at most `requestLimit` at a time, so its Process
// must be safe for concurrent calls; Run does not wait for those workers, and the
// owner must not destroy the filter before WaitForRequests has returned.
//
// Identifiers and INTF versions are read by their leading decimal digits: none (a sign
// included) reads as 0, and anything above 4294967295 as 4294967295.
//
// The command word "crash" ends the process at once with exit status 70, writing no
// answer and flushing nothing, so that the server's supervision of its helpers can be
// exercised.
#pragma once

#include <cstdint>
#include <istream>
#include <set>
#include <vector>

#include "support/string.h"
#include "support/threads.h"

namespace cgp {

struct Response {
  enum ENUM { OK = 0, REJECTED = 1, ERROR = 2, DISCARD = 3, ADDHEADER = 4 };
};

// A filter's decision about one message. `lines` are the header lines to add for
// ADDHEADER and the report for REJECTED and ERROR; OK and DISCARD carry none.
class Answer {
 public:
  Answer(Response::ENUM code_) : code(code_) {}

  Response::ENUM code;
  std::vector<hlb::string> lines;
};

class ExtFilter;

// One FILE request on its way to AnswerRequest.
struct FilterRequest {
  unsigned long number;  // the identifier read as a decimal number (32 bits)
  ExtFilter* filter;
  hlb::string path;  // as received
};

// Requests a threaded filter answers at the same time; more are refused until some end.
extern unsigned long requestLimit;

class ExtFilter {
 public:
  explicit ExtFilter(bool threaded);
  virtual ~ExtFilter();
  ExtFilter(const ExtFilter&) = delete;
  ExtFilter& operator=(const ExtFilter&) = delete;

  // Decides about the message in the file `path`. Called on worker threads when threaded.
  virtual Answer Process(unsigned long requestNumber, const hlb::string& path) = 0;
  // The interface version answered to INTF; `serverVersion` is what the server offered.
  virtual int InterfaceVersion(unsigned long serverVersion);
  // Called once when QUIT arrives, before QUIT is answered.
  virtual void Shutdown();

  // The protocol loop on standard input. Returns at the end of input (or when the stream
  // fails), never because of QUIT.
  void Run();
  // The same loop on any stream, so it can be driven without standard input.
  void Run(std::istream& in);

  // Asks the request's filter, writes the answer and, for a threaded filter, releases
  // the heap-allocated request. Returns null, as a thread entry does.
  static void* AnswerRequest(FilterRequest* request);

  // Joins the lines with line breaks and escapes them for a quoted answer text: "\" and
  // the double quote get a backslash, a tab becomes "\t", every run of line breaks one
  // "\e", and stray carriage returns vanish.
  static void EncodeAnswerText(const std::vector<hlb::string>& lines, hlb::string& out);

  // Whether the file starts with an envelope block (first line: letter, white space,
  // letter). Leaves the read position at the start.
  static bool HasEnvelope(hlb::ifstream& file);
  // Skips the envelope block and the empty line that ends it; false, at the start of the
  // file, when there is none.
  static bool SkipEnvelope(hlb::ifstream& file);

  // For the owner of a threaded filter: returns once no request is in progress any more
  // and every worker has written its last line.
  void WaitForRequests();

 protected:
  bool initialized;
  hlb::Mutex requestLock;
  std::set<std::int32_t> activeRequests;  // guarded by requestLock
  bool threaded;

 private:
  void HandleFile(const hlb::string& identifier, const hlb::string& path);
  void Dispatch(const hlb::string& identifier, unsigned long number, const hlb::string& path);
  static void* AnswerOnWorker(void* request);

  // Workers still to write their last line; guarded by requestLock. Lets the owner wait
  // until no worker touches the filter any more.
  int busyWorkers_ = 0;
  hlb::Event workersDone_;
};

}  // namespace cgp
