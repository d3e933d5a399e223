// Delivery of fetched articles to the mail server, and the per-group state.
//
// Each article becomes a message file in the mail server's submission directory,
// "<base>Submitted/newsmessage-<article>-<random>": written as ".tmp", made durable,
// then renamed to ".sub", which the server collects and delivers to the address of the
// "Envelope-To:" line. Per newsgroup, "<program dir>groups/<group>.dat" holds the number
// of the last article delivered ("%d\n"; 0 means none), so the next pass starts after it.
//
// Finished articles wait in a batch until the caller commits it; the caller (the fetch
// pass) decides when, and learns from the result how far the hand-off got. A commit
// syncs the batch's message files together with one small state file per article,
// concurrently, so the file system can fold the flushes into few; then it renames each
// message to ".sub" and the state file naming it over the group's state, article by
// article, and syncs the directories. So:
// - the state never names an article past one that was not handed over: the first
//   failure stops the commit, and what follows it in the batch is removed and fetched
//   again;
// - with `Submitted` and `groups` on one file system, whose journal keeps renames in
//   order, a crash re-delivers at most the one article whose ".sub" rename was done and
//   whose state rename was not;
// - with the two on different devices nothing orders the renames of one against the
//   other, so `Submitted` is synced after the batch's ".sub" renames and before the
//   state is replaced: a crash may then re-deliver the batch, never lose an article;
// - an article handed over whose number then cannot be recorded is taken back (unless
//   the mail server collected it already), so a state that cannot be replaced does not
//   bring it again with every pass;
// - after a failure the group's later articles are refused until the next group;
// - the state file is replaced through a synced temporary file, never truncated;
// - a failed write, close, sync or rename is reported and never skipped over.
//
// Used by the fetch pass on the main thread only. The syncs of a batch run on helper
// threads of its own, which only call fsync on the batch's descriptors; they are joined
// before the batch is handed over, and by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gateway/owned_file.h"
#include "support/string.h"

namespace gateway {

// The state file of `group`.
hlb::string group_state_path(const hlb::string& programDirectory, const hlb::string& group);
// The article number a state file records (0: none). nullopt when the file cannot be
// read, with the cause in `error` (ENOENT: there is no such file yet).
std::optional<std::int64_t> read_group_state(const hlb::string& path, int& error);

// How far one commit got.
struct CommitResult {
  bool ok = true;              // false: a failure was reported and the group should end
  std::size_t handedOver = 0;  // articles renamed to ".sub"
  std::int32_t recorded = 0;   // the article the state names now, when `recordedAny`
  bool recordedAny = false;
};

class Delivery {
 public:
  // Articles and bytes that make a batch full.
  static constexpr std::size_t kBatchArticles = 128;
  static constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;
  // Syncs of one commit that run at the same time.
  static constexpr std::size_t kConcurrentSyncs = 16;

  // `baseDirectory` holds `Submitted` ("" for the working directory, else ending in
  // "/"); `programDirectory` holds `groups` (ending in "/").
  Delivery(hlb::string baseDirectory, hlb::string programDirectory, DeliveryIo io = DeliveryIo::system());
  // Discards what was not committed: those articles are fetched again next time.
  ~Delivery() = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Creates the directories when missing, makes `group` the group of the articles that
  // follow (discarding an uncommitted batch of another group) and returns the first
  // article to fetch: one after the recorded article, but not below `low`, since no
  // article below the server's first exists; `low` when none is recorded (a new group's
  // state file is created holding 0). nullopt, with a message printed, when the state
  // file can be neither read nor created.
  std::optional<std::int64_t> prepare_group(const hlb::string& group, std::int32_t low);

  // Opens the ".tmp" file of `article` and writes the envelope lines. False, with a
  // message printed, when it cannot; the caller still reads the article to its end.
  // Once a failure of the group was reported (here, in finish() or in a hand-off), every
  // later article of the group is refused without a message, until prepare_group: it
  // follows an article that was not delivered, and recording it would skip that one.
  bool start(std::int32_t article, const hlb::string& recipient);
  // Appends one line of the article and a LF. Does nothing once the article has failed.
  void write_line(const char* text, std::size_t size);
  // Completes the article and adds it to the batch. False, with a message printed, when
  // it failed: the group should end for this pass.
  bool finish();
  // Discards the article being written.
  void abandon();

  // Articles finished but not yet handed over or on their way, and whether the caller
  // should hand them over now.
  std::size_t pending() const { return batch_.size() + (inFlight_ ? 1 : 0); }
  bool batch_full() const { return batch_.size() >= kBatchArticles || batchBytes_ >= kBatchBytes; }
  // Completes the hand-off of the batch on its way, if any, and starts syncing the
  // current batch in the background, so that the next articles are fetched meanwhile.
  // The result is that of the batch completed now. After a failure the current batch
  // is removed instead: it follows an article that was not delivered.
  CommitResult hand_over();
  // Hands everything over, the batch on its way and the current one, and makes the
  // renames durable; the batch is empty afterwards either way.
  CommitResult commit();

  // The submission directory, as used in file names and messages.
  const std::string& submitted_directory() const { return submittedDirectory_; }

 private:
  struct Finished {
    TempFile message;
    std::string submissionPath;
    std::int32_t article;
  };
  struct Round;
  struct RoundDeleter {
    void operator()(Round* round) const;
  };

  std::unique_ptr<Round, RoundDeleter> start_round();
  void run_syncs(Round& round, bool wait);
  CommitResult finish_round(Round& round);
  CommitResult finish_in_flight();

  bool flush_buffer();
  void fail(const std::string& what, int error);
  bool open_directories();
  void print_failure(const std::string& what, const std::string& path, int error) const;

  const DeliveryIo io_;
  const std::string submittedDirectory_;
  const std::string groupsDirectory_;
  hlb::string programDirectory_;
  hlb::string group_;
  Fd submittedDir_;
  Fd groupsDir_;
  bool crossDevice_ = false;
  // The article being written.
  TempFile current_;
  std::string currentSubmission_;
  std::int32_t currentArticle_ = 0;
  std::size_t currentBytes_ = 0;
  std::string buffer_;
  std::vector<Finished> batch_;
  std::size_t batchBytes_ = 0;
  // The batch whose syncs run in the background; its helper threads are joined before
  // anything else is done with it, and by its destructor.
  std::unique_ptr<Round, RoundDeleter> inFlight_;
  // Renames were made whose directories are not synced yet.
  bool directoriesDue_ = false;
  // A failure of the current group was reported: its later articles are refused.
  bool groupFailed_ = false;
  std::mt19937 random_;
};

}  // namespace gateway
