// Delivery of fetched articles to the mail server, and the per-group state.
//
// Each article becomes a message file in the mail server's submission directory,
// "Submitted/newsmessage-<article>-<random>" under the working directory (the
// server's base directory): written as ".tmp", made durable, then renamed to ".sub",
// which the server collects and delivers to the address of the "Envelope-To:" line.
// Per newsgroup, "<program dir>groups/<group>.dat" holds the number of the last
// article delivered ("%d\n"; 0 means none), so the next pass starts after it.
//
// Finished articles are handed over in batches, because a disk sync costs far more
// than fetching an article. A batch is committed when it is full, when the fetch has to
// wait for the server, and at the end of every group: all its message files and the
// state files naming them are synced together; then each message is renamed to ".sub"
// and the state is replaced to name it, article by article, and the directories are
// synced. So:
// - a ".sub" file is complete on disk before any state naming its article can be
//   (this relies on the file system keeping renames in order, as journalling ones do);
// - a crash at any moment re-delivers at most the one article whose rename was done
//   and whose state was not; articles not yet renamed are fetched again;
// - the state file is replaced through a synced temporary file, never truncated;
// - a failed write, close, sync or rename is reported and never skipped over: the
//   state stays at the last article actually delivered.
//
// Used by the fetch session on the main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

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
  // Articles and bytes that make a batch full.
  static constexpr std::size_t kBatchArticles = 32;
  static constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;

  explicit Delivery(hlb::string programDirectory, DeliveryIo io = DeliveryIo::system());
  // Discards what was not committed: those articles are fetched again next time.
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
  // Completes the article and adds it to the batch of `group`, committing the batch
  // when it is full. False, with a message printed, when the article or the commit
  // failed: the group should end for this pass.
  bool finish(const hlb::string& group, std::int32_t article);
  // Discards the article being written.
  void abandon();
  // Hands the batch over (see above). False, with a message printed, on a failure;
  // what was delivered before it stays delivered.
  bool commit();

  // Articles finished but not yet committed.
  std::size_t pending() const { return batch_.size(); }

 private:
  struct Finished {
    int fd;
    std::string tmpPath;
    std::string submissionPath;
    std::int32_t article;
  };

  bool flush_buffer();
  void fail(const std::string& what, int error);
  void discard_tmp();
  void discard_batch(std::size_t from);
  bool open_directories();

  hlb::string programDirectory_;
  DeliveryIo io_;
  int fd_ = -1;
  int submittedDirFd_ = -1;
  int groupsDirFd_ = -1;
  std::string buffer_;
  std::string tmpPath_;
  std::string submissionPath_;
  std::vector<Finished> batch_;
  hlb::string batchGroup_;
  std::size_t batchBytes_ = 0;
  std::size_t articleBytes_ = 0;
  std::mt19937 random_;
};

}  // namespace gateway
