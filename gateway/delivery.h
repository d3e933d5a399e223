// Delivery of fetched articles to the mail server, and the per-group state.
//
// Each article becomes a message file in the mail server's submission directory,
// "Submitted/newsmessage-<article>-<random>" under the working directory (the
// server's base directory): written as ".tmp", made durable, then renamed to ".sub",
// which the server collects and delivers to the address of the "Envelope-To:" line.
// Per newsgroup, "<program dir>groups/<group>.dat" holds the number of the last
// article delivered ("%d\n"; 0 means none), so the next pass starts after it.
//
// What may be relied on: a ".sub" file is complete and on disk before the group state
// names its article; the state file is replaced atomically, never truncated in place;
// a failed write, close, sync or rename is reported and never skipped over, so the
// state never advances past an undelivered article (a re-delivered duplicate is
// possible after a crash, a loss is not).
//
// Used by the fetch session on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "support/string.h"

namespace gateway {

// The system calls of the write → sync → rename path, replaceable by tests to inject
// failures. Each returns what the system call returns.
struct DeliveryIo {
  int (*open)(const char* path, int flags, int mode);
  long (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  static DeliveryIo system();
};

// The state file of `group`.
hlb::string group_state_path(const hlb::string& programDirectory, const hlb::string& group);
// The article number a state file records (0: none). nullopt when the file cannot be
// read, with the cause in `error` (ENOENT: there is no such file yet).
std::optional<std::int64_t> read_group_state(const hlb::string& path, int& error);

class Delivery {
 public:
  explicit Delivery(hlb::string programDirectory, DeliveryIo io = DeliveryIo::system());
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Creates the directories when missing and returns the first article to fetch: one
  // after the recorded article, or `low` when none is recorded (a new group's state
  // file is created holding 0). nullopt, with a message printed, when the state file
  // can be neither read nor created.
  std::optional<std::int64_t> prepare_group(const hlb::string& group, std::int32_t low);

  // Opens the ".tmp" file of `article` and writes the envelope lines. False, with a
  // message printed, when it cannot; the caller still reads the article to its end.
  bool start(std::int32_t article, const hlb::string& recipient);
  // Appends one line of the article and a LF. Does nothing once the article has failed.
  void write_line(const char* text, std::size_t size);
  // Makes the article durable, renames it to ".sub" and records it in the group state.
  // False, with a message printed, when anything failed: the ".tmp" file is removed and
  // the state keeps the last article actually delivered (or, when only the state could
  // not be written, the article stays delivered and may come again next pass).
  bool finish(const hlb::string& group, std::int32_t article);
  // Discards the article being written.
  void abandon();

  // True while an article is open and nothing has failed.
  bool writing() const { return fd_ >= 0; }
  const std::string& last_submission() const { return submissionPath_; }

 private:
  bool flush_buffer();
  void fail(const std::string& what, int error);
  void discard_tmp();
  bool write_state(const hlb::string& group, std::int32_t article);
  bool sync_submitted_directory();

  hlb::string programDirectory_;
  DeliveryIo io_;
  int fd_ = -1;
  int submittedDirFd_ = -1;
  std::string buffer_;
  std::string tmpPath_;
  std::string submissionPath_;
  std::mt19937 random_;
};

}  // namespace gateway
