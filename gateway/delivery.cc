#include "gateway/delivery.h"

#include <algorithm>
#include <atomic>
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

// Syncs every descriptor, several at a time: a journalling file system folds syncs
// that wait together into one commit and one cache flush, where one after another
// each pays its own. Returns the errno of each sync, 0 for those that succeeded.
std::vector<int> sync_concurrently(const DeliveryIo& io, const std::vector<int>& fds) {
  std::vector<int> errors(fds.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&io, &fds, &errors, &next] {
    for (std::size_t i; (i = next.fetch_add(1)) < fds.size();) {
      if (io.fsync(fds[i]) != 0) errors[i] = errno != 0 ? errno : EIO;
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(Delivery::kConcurrentSyncs, fds.size());
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread does the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return errors;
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
  // The leading decimal number of the first line; anything else means "none recorded".
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(line, &end, 10);
  if (end == line) return 0;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return value;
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
  batch_.clear();  // removes the files of articles never committed
  batchBytes_ = 0;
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
  abandon();
}

void Delivery::abandon() {
  current_.remove();
  buffer_.clear();
}

bool Delivery::finish() {
  if (!current_.valid()) {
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

CommitResult Delivery::commit() {
  CommitResult result;
  // Whatever is not handed over below is removed with these on the way out.
  std::vector<Finished> batch = std::move(batch_);
  batch_.clear();
  batchBytes_ = 0;
  if (batch.empty()) return result;
  if (!open_directories()) {
    result.ok = false;
    return result;
  }
  const hlb::string statePath = group_state_path(programDirectory_, group_);
  std::string failure;
  // The first failure is the one reported.
  auto failed = [&failure](const std::string& what, const std::string& path, int error) {
    if (failure.empty()) failure = "* ERROR: " + what + " " + path + " (" + describe(error) + ")";
  };

  // The state naming each article is written beside the messages, so that one round of
  // syncs makes all of them durable before anything is renamed.
  std::size_t ready = batch.size();  // articles [0, ready) may be handed over
  std::vector<TempFile> states;
  states.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d\n", batch[i].article);
    TempFile state(&io_, statePath + ".tmp" + std::to_string(i));
    int error = errno;
    if (!state.valid() || !write_all(io_, state.fd(), text, static_cast<std::size_t>(length), error)) {
      failed("Unable to write group data file", statePath, error);
      ready = i;
      break;
    }
    states.push_back(std::move(state));
  }
  std::vector<int> fds;
  for (std::size_t i = 0; i < ready; ++i) fds.push_back(batch[i].message.fd());
  for (std::size_t i = 0; i < ready; ++i) fds.push_back(states[i].fd());
  const std::vector<int> errors = sync_concurrently(io_, fds);
  const std::size_t synced = ready;
  for (std::size_t i = 0; i < synced; ++i) {
    const bool messageFailed = errors[i] != 0;
    if (messageFailed || errors[synced + i] != 0) {
      // An earlier article's failure outranks a later one's.
      failure.clear();
      if (messageFailed) {
        failed("Unable to save message file", batch[i].message.path(), errors[i]);
      } else {
        failed("Unable to write group data file", statePath, errors[synced + i]);
      }
      ready = i;
      break;
    }
  }

  // Hand over article by article, stopping at the first failure.
  auto record = [&](std::size_t i) {
    if (states[i].close() != 0 || states[i].rename_to(statePath) != 0) {
      failed("Unable to write group data file", statePath, errno);
      return false;
    }
    result.recorded = batch[i].article;
    result.recordedAny = true;
    return true;
  };
  for (std::size_t i = 0; i < ready; ++i) {
    Finished& item = batch[i];
    if (item.message.close() != 0) {
      failed("Unable to close message file", item.message.path(), errno);
      break;
    }
    const std::string tmpPath = item.message.path();
    if (item.message.rename_to(item.submissionPath) != 0) {
      failed("Unable to rename message file", tmpPath, errno);
      break;
    }
    ++result.handedOver;
    // On one file system the journal keeps this rename behind the one above: a crash
    // between the two re-delivers this one article.
    if (!crossDevice_ && !record(i)) break;
  }
  if (result.handedOver > 0) {
    const bool submittedSaved = io_.fsync(submittedDir_.get()) == 0;
    if (!submittedSaved && failure.empty()) failed("Unable to save directory", submittedDirectory_, errno);
    // Across devices the state may only name what is durably in place.
    if (crossDevice_ && submittedSaved) record(result.handedOver - 1);
    if (result.recordedAny && io_.fsync(groupsDir_.get()) != 0 && failure.empty()) {
      failed("Unable to save directory", groupsDirectory_, errno);
    }
  }
  if (!failure.empty()) {
    print_line(failure);
    result.ok = false;
  }
  return result;
}

}  // namespace gateway
