#include "gateway/delivery.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/output.h"
#include "support/files.h"
#include "support/numbers.h"

namespace gateway {

namespace {

constexpr std::size_t kWriteBufferSize = 64 * 1024;

std::string describe(int error) { return std::strerror(error); }

// Writes all of `data`, continuing after partial writes and interrupts.
bool write_all(const DeliveryIo& io, int fd, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const long written = io.write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (written == 0) {
      error = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

hlb::string group_state_path(const hlb::string& programDirectory, const hlb::string& group) {
  return hlb::string(programDirectory + "groups/" + group + ".dat");
}

std::optional<std::int64_t> read_group_state(const hlb::string& path, int& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = errno;
    return std::nullopt;
  }
  char line[100] = {0};
  if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
  std::fclose(file);
  // The leading decimal number of the first line (0 when there is none: "none recorded"),
  // saturated to 32 bits.
  return hlb::leading_number<std::int32_t>(line, hlb::kLikeStrtol);
}

Delivery::Delivery(hlb::string baseDirectory, hlb::string programDirectory, DeliveryIo io)
    : io_(io),
      submittedDirectory_(baseDirectory + "Submitted"),
      groupsDirectory_(programDirectory + "groups"),
      programDirectory_(std::move(programDirectory)),
      random_(std::random_device{}()) {
  buffer_.reserve(kWriteBufferSize);
}

std::optional<std::int64_t> Delivery::prepare_group(const hlb::string& group, std::int32_t low) {
  abandon();
  inFlight_.reset();  // these remove the files of articles never committed
  batch_.clear();
  batchBytes_ = 0;
  groupFailed_ = false;
  group_ = group;
  if (!hlb::is_directory(submittedDirectory_)) hlb::make_directory(submittedDirectory_, false);
  if (!hlb::is_directory(groupsDirectory_)) hlb::make_directory(groupsDirectory_, false);

  const hlb::string statePath = group_state_path(programDirectory_, group);
  int error = 0;
  if (std::optional<std::int64_t> recorded = read_group_state(statePath, error)) {
    // Numbers below the server's first article have expired: asking for them is a
    // refusal each, on every pass.
    return *recorded != 0 ? std::max<std::int64_t>(*recorded + 1, low) : low;
  }
  // Only a group without a state file is new. One that exists but cannot be read
  // (permissions, no descriptors left) must not be taken for new and delivered again.
  // A new group records "nothing delivered yet": should its first article be abandoned,
  // the next pass starts at the server's first article again instead of after it.
  bool created = false;
  if (error == ENOENT) {
    Fd file(&io_, io_.open(statePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    int ignored = 0;
    created = file.valid() && write_all(io_, file.get(), "0\n", 2, ignored) && file.close() == 0;
  }
  if (!created) {
    print_line("* ERROR: Unable to write group data file (" + statePath + "). Can't fetch this newsgroup");
    return std::nullopt;
  }
  return low;
}

bool Delivery::start(std::int32_t article, const hlb::string& recipient) {
  abandon();
  if (groupFailed_) return false;
  // A name that no uncollected ".sub" file holds; a stale ".tmp" of the same name is
  // a leftover of an abandoned article and may be overwritten.
  std::uniform_int_distribution<std::int32_t> draw(0, INT32_MAX);
  std::string base;
  do {
    base = submittedDirectory_ + "/newsmessage-" + std::to_string(article) + "-" + std::to_string(draw(random_));
  } while (hlb::is_file(base + ".sub"));
  current_ = TempFile(&io_, base + ".tmp");
  if (!current_.valid()) {
    print_failure("Unable to create message file", base + ".tmp", errno);
    groupFailed_ = true;
    return false;
  }
  currentSubmission_ = base + ".sub";
  currentArticle_ = article;
  currentBytes_ = 0;
  buffer_.clear();
  buffer_.append("Return-Path:<>\nEnvelope-To: <");
  buffer_.append(recipient);
  buffer_.append(">\n");
  return true;
}

void Delivery::write_line(const char* text, std::size_t size) {
  if (!current_.valid()) return;
  if (buffer_.size() + size + 1 > kWriteBufferSize && !flush_buffer()) return;
  if (size + 1 > kWriteBufferSize) {
    // A line longer than the buffer goes straight out.
    int error = 0;
    if (!write_all(io_, current_.fd(), text, size, error)) return fail("Unable to write message file", error);
    currentBytes_ += size;
    buffer_.push_back('\n');
    return;
  }
  buffer_.append(text, size);
  buffer_.push_back('\n');
}

bool Delivery::flush_buffer() {
  int error = 0;
  if (!write_all(io_, current_.fd(), buffer_.data(), buffer_.size(), error)) {
    fail("Unable to write message file", error);
    return false;
  }
  currentBytes_ += buffer_.size();
  buffer_.clear();
  return true;
}

void Delivery::print_failure(const std::string& what, const std::string& path, int error) const {
  print_line("* ERROR: " + what + " " + path + " (" + describe(error) + ")");
}

void Delivery::fail(const std::string& what, int error) {
  print_failure(what, current_.path(), error);
  groupFailed_ = true;
  abandon();
}

void Delivery::abandon() {
  current_.remove();
  buffer_.clear();
}

bool Delivery::finish() {
  if (!current_.valid() || groupFailed_) {
    abandon();
    return false;  // the failure was reported when it happened
  }
  if (!flush_buffer()) return false;
  // Start the write-out now, so that the commit mostly finds it done.
  ::sync_file_range(current_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  batch_.push_back(Finished{std::move(current_), currentSubmission_, currentArticle_});
  batchBytes_ += currentBytes_;
  return true;
}

bool Delivery::open_directories() {
  if (!submittedDir_.valid()) {
    submittedDir_ = Fd(&io_, io_.open(submittedDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!submittedDir_.valid()) {
      print_failure("Unable to save directory", submittedDirectory_, errno);
      return false;
    }
  }
  if (!groupsDir_.valid()) {
    groupsDir_ = Fd(&io_, io_.open(groupsDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!groupsDir_.valid()) {
      print_failure("Unable to save directory", groupsDirectory_, errno);
      return false;
    }
    struct stat submitted {};
    struct stat groups {};
    // When in doubt, take the order that holds on any layout.
    crossDevice_ = ::fstat(submittedDir_.get(), &submitted) != 0 || ::fstat(groupsDir_.get(), &groups) != 0 ||
                   submitted.st_dev != groups.st_dev;
  }
  return true;
}

// One batch on its way: the state file naming each of its articles is written beside
// the messages, and all of them are synced, by several threads at once, since a
// journalling file system folds syncs that wait together into one commit and one cache
// flush where one after another each pays its own. Then the batch is handed over.
struct Delivery::Round {
  std::vector<Finished> batch;
  std::vector<TempFile> states;
  hlb::string statePath;
  std::size_t ready = 0;  // articles [0, ready) may be handed over
  std::string failure;    // the first failure, as printed
  bool unusable = false;  // the directories could not be opened (reported then)
  // Messages [0, ready), states [0, ready), then the directories when they are due.
  std::vector<int> fds;
  std::vector<int> errors;  // errno of each sync, 0 for success
  bool syncsDirectories = false;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> helpers;

  ~Round() { join(); }
  void join() {
    for (std::thread& helper : helpers) helper.join();
    helpers.clear();
  }
  void failed(const std::string& what, const std::string& path, int error) {
    if (failure.empty()) failure = "* ERROR: " + what + " " + path + " (" + describe(error) + ")";
  }
};

void Delivery::RoundDeleter::operator()(Round* round) const { delete round; }

std::unique_ptr<Delivery::Round, Delivery::RoundDeleter> Delivery::start_round() {
  std::unique_ptr<Round, RoundDeleter> round(new Round);
  round->batch = std::move(batch_);
  batch_.clear();
  batchBytes_ = 0;
  if (!open_directories()) {
    round->unusable = true;
    return round;
  }
  round->statePath = group_state_path(programDirectory_, group_);
  std::vector<Finished>& batch = round->batch;
  round->ready = batch.size();
  round->states.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d\n", batch[i].article);
    TempFile state(&io_, round->statePath + ".tmp" + std::to_string(i));
    int error = errno;
    if (!state.valid() || !write_all(io_, state.fd(), text, static_cast<std::size_t>(length), error)) {
      round->failed("Unable to write group data file", round->statePath, error);
      round->ready = i;
      break;
    }
    round->states.push_back(std::move(state));
  }
  for (std::size_t i = 0; i < round->ready; ++i) round->fds.push_back(batch[i].message.fd());
  for (std::size_t i = 0; i < round->ready; ++i) round->fds.push_back(round->states[i].fd());
  if (directoriesDue_ && round->ready > 0) {
    round->fds.push_back(submittedDir_.get());
    round->fds.push_back(groupsDir_.get());
    round->syncsDirectories = true;
    directoriesDue_ = false;
  }
  return round;
}

void Delivery::run_syncs(Round& round, bool wait) {
  round.errors.assign(round.fds.size(), 0);
  if (round.fds.empty()) return;
  const DeliveryIo* io = &io_;
  Round* target = &round;
  auto work = [io, target] {
    for (std::size_t i; (i = target->next.fetch_add(1)) < target->fds.size();) {
      if (io->fsync(target->fds[i]) != 0) target->errors[i] = errno != 0 ? errno : EIO;
    }
  };
  const std::size_t wanted = std::min(kConcurrentSyncs, round.fds.size());
  for (std::size_t t = wait ? 1 : 0; t < wanted; ++t) {
    try {
      round.helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread does the rest
    }
  }
  if (wait || round.helpers.empty()) work();
  if (wait) round.join();
}

CommitResult Delivery::finish_round(Round& round) {
  CommitResult result;
  round.join();
  if (round.unusable) {
    result.ok = false;
    return result;
  }
  std::vector<Finished>& batch = round.batch;
  const std::size_t synced = round.ready;
  for (std::size_t i = 0; i < synced; ++i) {
    const bool messageFailed = round.errors[i] != 0;
    if (messageFailed || round.errors[synced + i] != 0) {
      // An earlier article's failure outranks a later one's.
      round.failure.clear();
      if (messageFailed) {
        round.failed("Unable to save message file", batch[i].message.path(), round.errors[i]);
      } else {
        round.failed("Unable to write group data file", round.statePath, round.errors[synced + i]);
      }
      round.ready = i;
      break;
    }
  }
  if (round.syncsDirectories) {
    // The renames of the batch before this one; they are recorded already.
    if (round.errors[2 * synced] != 0) round.failed("Unable to save directory", submittedDirectory_, round.errors[2 * synced]);
    if (round.errors[2 * synced + 1] != 0) round.failed("Unable to save directory", groupsDirectory_, round.errors[2 * synced + 1]);
  }

  // Hand over article by article, stopping at the first failure.
  auto record = [&](std::size_t i) {
    if (round.states[i].close() != 0 || round.states[i].rename_to(round.statePath) != 0) {
      round.failed("Unable to write group data file", round.statePath, errno);
      return false;
    }
    result.recorded = batch[i].article;
    result.recordedAny = true;
    return true;
  };
  // An article handed over that the state could not be made to name is taken back,
  // unless the mail server has collected it already: left in place, it would come again
  // with every pass for as long as the state cannot be replaced.
  std::vector<std::string> handedOverFrom;
  auto take_back = [&](std::size_t i) {
    const std::string& from = handedOverFrom[i];
    if (io_.rename(batch[i].submissionPath.c_str(), from.c_str()) == 0) {
      io_.unlink(from.c_str());
      --result.handedOver;
    }
  };
  for (std::size_t i = 0; i < round.ready; ++i) {
    Finished& item = batch[i];
    if (item.message.close() != 0) {
      round.failed("Unable to close message file", item.message.path(), errno);
      break;
    }
    handedOverFrom.push_back(item.message.path());
    if (item.message.rename_to(item.submissionPath) != 0) {
      round.failed("Unable to rename message file", handedOverFrom.back(), errno);
      break;
    }
    ++result.handedOver;
    // On one file system the journal keeps this rename behind the one above: a crash
    // between the two re-delivers this one article.
    if (!crossDevice_ && !record(i)) {
      take_back(i);
      break;
    }
  }
  if (result.handedOver > 0) {
    if (crossDevice_) {
      // Across devices the state may only name what is durably in place.
      const bool submittedSaved = io_.fsync(submittedDir_.get()) == 0;
      if (!submittedSaved) round.failed("Unable to save directory", submittedDirectory_, errno);
      const bool recorded = submittedSaved && record(result.handedOver - 1);
      if (!recorded) {
        for (std::size_t i = result.handedOver; i-- > 0;) take_back(i);
      } else if (io_.fsync(groupsDir_.get()) != 0) {
        round.failed("Unable to save directory", groupsDirectory_, errno);
      }
    } else {
      // The journal keeps the renames in order whenever it reaches the disk: the
      // directories are synced with the next batch, or at the end of the commit.
      directoriesDue_ = true;
    }
  }
  if (!round.failure.empty()) {
    print_line(round.failure);
    result.ok = false;
  }
  return result;
}

namespace {

void add(CommitResult& total, const CommitResult& more) {
  total.ok = total.ok && more.ok;
  total.handedOver += more.handedOver;
  if (more.recordedAny) {
    total.recorded = more.recorded;
    total.recordedAny = true;
  }
}

}  // namespace

CommitResult Delivery::finish_in_flight() {
  if (!inFlight_) return CommitResult{};
  std::unique_ptr<Round, RoundDeleter> round = std::move(inFlight_);
  const CommitResult result = finish_round(*round);
  if (!result.ok) {
    // What was finished after the failure must not be handed over.
    batch_.clear();
    batchBytes_ = 0;
    groupFailed_ = true;
  }
  return result;
}

CommitResult Delivery::hand_over() {
  CommitResult result = finish_in_flight();
  if (!result.ok || batch_.empty()) return result;
  inFlight_ = start_round();
  run_syncs(*inFlight_, false);
  return result;
}

CommitResult Delivery::commit() {
  CommitResult result = finish_in_flight();
  if (result.ok && !batch_.empty()) {
    std::unique_ptr<Round, RoundDeleter> round = start_round();
    run_syncs(*round, true);
    add(result, finish_round(*round));
  }
  if (directoriesDue_) {
    directoriesDue_ = false;
    std::string failure;
    if (io_.fsync(submittedDir_.get()) != 0) {
      failure = "* ERROR: Unable to save directory " + submittedDirectory_ + " (" + describe(errno) + ")";
    } else if (io_.fsync(groupsDir_.get()) != 0) {
      failure = "* ERROR: Unable to save directory " + groupsDirectory_ + " (" + describe(errno) + ")";
    }
    if (!failure.empty() && result.ok) {
      print_line(failure);
      result.ok = false;
    }
  }
  if (!result.ok) groupFailed_ = true;
  return result;
}

}  // namespace gateway
