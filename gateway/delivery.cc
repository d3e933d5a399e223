#include "gateway/delivery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/output.h"
#include "support/files.h"

namespace gateway {

namespace {

constexpr const char* kSubmittedDirectory = "Submitted";
constexpr std::size_t kWriteBufferSize = 64 * 1024;

int system_open(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
long system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_close(int fd) { return ::close(fd); }
int system_rename(const char* from, const char* to) { return ::rename(from, to); }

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

DeliveryIo DeliveryIo::system() {
  return DeliveryIo{system_open, system_write, system_fsync, system_close, system_rename};
}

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

Delivery::Delivery(hlb::string programDirectory, DeliveryIo io)
    : programDirectory_(std::move(programDirectory)), io_(io), random_(std::random_device{}()) {
  buffer_.reserve(kWriteBufferSize);
}

Delivery::~Delivery() {
  abandon();
  discard_batch(0);
  if (submittedDirFd_ >= 0) ::close(submittedDirFd_);
  if (groupsDirFd_ >= 0) ::close(groupsDirFd_);
}

std::optional<std::int64_t> Delivery::prepare_group(const hlb::string& group, std::int32_t low) {
  if (!hlb::is_directory(kSubmittedDirectory)) hlb::make_directory(kSubmittedDirectory, false);
  const hlb::string groupsDirectory(programDirectory_ + "groups");
  if (!hlb::is_directory(groupsDirectory)) hlb::make_directory(groupsDirectory, false);

  const hlb::string statePath = group_state_path(programDirectory_, group);
  int error = 0;
  if (std::optional<std::int64_t> recorded = read_group_state(statePath, error)) {
    return *recorded != 0 ? *recorded + 1 : low;
  }
  // Only a group without a state file is new. One that exists but cannot be read
  // (permissions, no descriptors left) must not be taken for new and delivered again.
  // A new group records "nothing delivered yet": should its first article be abandoned,
  // the next pass starts at the server's first article again instead of after it.
  std::FILE* file = error == ENOENT ? std::fopen(statePath.c_str(), "wbx") : nullptr;
  const bool written = file != nullptr && std::fprintf(file, "%d\n", 0) > 0;
  if (file == nullptr || std::fclose(file) != 0 || !written) {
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
    base = std::string(kSubmittedDirectory) + "/newsmessage-" + std::to_string(article) + "-" +
           std::to_string(draw(random_));
  } while (hlb::is_file(base + ".sub"));
  tmpPath_ = base + ".tmp";
  submissionPath_ = base + ".sub";

  fd_ = io_.open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int error = errno;
    print_line("* ERROR: Unable to create message file " + tmpPath_ + " (" + describe(error) + ")");
    return false;
  }
  buffer_.clear();
  buffer_.append("Return-Path:<>\nEnvelope-To: <");
  buffer_.append(recipient);
  buffer_.append(">\n");
  articleBytes_ = 0;
  return true;
}

void Delivery::write_line(const char* text, std::size_t size) {
  if (fd_ < 0) return;
  if (buffer_.size() + size + 1 > kWriteBufferSize && !flush_buffer()) return;
  if (size + 1 > kWriteBufferSize) {
    // A line longer than the buffer goes straight out.
    int error = 0;
    if (!write_all(io_, fd_, text, size, error)) return fail("Unable to write message file", error);
    articleBytes_ += size;
    buffer_.push_back('\n');
    return;
  }
  buffer_.append(text, size);
  buffer_.push_back('\n');
}

bool Delivery::flush_buffer() {
  int error = 0;
  if (!write_all(io_, fd_, buffer_.data(), buffer_.size(), error)) {
    fail("Unable to write message file", error);
    return false;
  }
  articleBytes_ += buffer_.size();
  buffer_.clear();
  return true;
}

void Delivery::fail(const std::string& what, int error) {
  print_line("* ERROR: " + what + " " + tmpPath_ + " (" + describe(error) + ")");
  discard_tmp();
}

void Delivery::discard_tmp() {
  if (fd_ >= 0) {
    io_.close(fd_);
    fd_ = -1;
  }
  if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
  tmpPath_.clear();
  buffer_.clear();
}

void Delivery::abandon() { discard_tmp(); }

bool Delivery::finish(const hlb::string& group, std::int32_t article) {
  if (fd_ < 0) {
    discard_tmp();
    return false;  // the failure was reported when it happened
  }
  if (!flush_buffer()) return false;
  // Start the write-out now, so that the commit mostly finds it done.
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (!batch_.empty() && batchGroup_ != group && !commit()) {
    discard_tmp();
    return false;
  }
  batch_.push_back(Finished{fd_, tmpPath_, submissionPath_, article});
  batchGroup_ = group;
  batchBytes_ += articleBytes_;
  fd_ = -1;
  tmpPath_.clear();
  if (batch_.size() >= kBatchArticles || batchBytes_ >= kBatchBytes) return commit();
  return true;
}

bool Delivery::open_directories() {
  if (submittedDirFd_ < 0) submittedDirFd_ = io_.open(kSubmittedDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (submittedDirFd_ < 0) {
    print_line("* ERROR: Unable to save directory " + std::string(kSubmittedDirectory) + " (" + describe(errno) + ")");
    return false;
  }
  const std::string groupsDirectory = programDirectory_ + "groups";
  if (groupsDirFd_ < 0) groupsDirFd_ = io_.open(groupsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (groupsDirFd_ < 0) {
    print_line("* ERROR: Unable to save directory " + groupsDirectory + " (" + describe(errno) + ")");
    return false;
  }
  return true;
}

void Delivery::discard_batch(std::size_t from) {
  for (std::size_t i = from; i < batch_.size(); ++i) {
    if (batch_[i].fd >= 0) io_.close(batch_[i].fd);
    ::unlink(batch_[i].tmpPath.c_str());
  }
  batch_.clear();
  batchBytes_ = 0;
}

bool Delivery::commit() {
  if (batch_.empty()) return true;
  if (!open_directories()) {
    discard_batch(0);
    return false;
  }
  const hlb::string statePath = group_state_path(programDirectory_, batchGroup_);
  const std::size_t count = batch_.size();
  std::vector<int> stateFds(count, -1);
  std::vector<std::string> stateTmps(count);
  std::size_t ready = count;  // articles [0, ready) may be handed over
  std::string failure;

  // The state naming each article is written beside the messages, so that one round
  // of syncs makes all of them durable before anything is renamed.
  for (std::size_t i = 0; i < count && failure.empty(); ++i) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d\n", batch_[i].article);
    stateTmps[i] = statePath + ".tmp" + std::to_string(i);
    int error = 0;
    stateFds[i] = io_.open(stateTmps[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (stateFds[i] < 0 || !write_all(io_, stateFds[i], text, static_cast<std::size_t>(length), error)) {
      if (stateFds[i] < 0) error = errno;
      failure = "* ERROR: Unable to write group data file " + statePath + " (" + describe(error) + ")";
      ready = i;
    } else {
      ::sync_file_range(stateFds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  for (std::size_t i = 0; i < ready; ++i) {
    if (io_.fsync(batch_[i].fd) != 0) {
      failure = "* ERROR: Unable to save message file " + batch_[i].tmpPath + " (" + describe(errno) + ")";
      ready = i;
    } else if (io_.fsync(stateFds[i]) != 0) {
      failure = "* ERROR: Unable to write group data file " + statePath + " (" + describe(errno) + ")";
      ready = i;
    }
  }

  // Hand over article by article: a crash between the two renames re-delivers one
  // article at most.
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < ready; ++i) {
    Finished& item = batch_[i];
    const int closed = io_.close(item.fd);
    item.fd = -1;
    if (closed != 0) {
      failure = "* ERROR: Unable to close message file " + item.tmpPath + " (" + describe(errno) + ")";
      break;
    }
    if (io_.rename(item.tmpPath.c_str(), item.submissionPath.c_str()) != 0) {
      failure = "* ERROR: Unable to rename message file " + item.tmpPath + " (" + describe(errno) + ")";
      break;
    }
    item.tmpPath.clear();  // delivered: nothing to clean up
    delivered = i + 1;
    const int stateClosed = io_.close(stateFds[i]);
    stateFds[i] = -1;
    if (stateClosed != 0 || io_.rename(stateTmps[i].c_str(), statePath.c_str()) != 0) {
      // The message is out; the state still names the one before, so it may come again.
      failure = "* ERROR: Unable to write group data file " + statePath + " (" + describe(errno) + ")";
      break;
    }
    stateTmps[i].clear();
  }

  if (delivered > 0) {
    if (io_.fsync(submittedDirFd_) != 0 && failure.empty()) {
      failure = "* ERROR: Unable to save directory " + std::string(kSubmittedDirectory) + " (" + describe(errno) + ")";
    }
    if (io_.fsync(groupsDirFd_) != 0 && failure.empty()) {
      failure = "* ERROR: Unable to save directory " + programDirectory_ + "groups (" + describe(errno) + ")";
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (stateFds[i] >= 0) io_.close(stateFds[i]);
    if (!stateTmps[i].empty()) ::unlink(stateTmps[i].c_str());
    if (batch_[i].fd >= 0) io_.close(batch_[i].fd);
    if (!batch_[i].tmpPath.empty()) ::unlink(batch_[i].tmpPath.c_str());
  }
  batch_.clear();
  batchBytes_ = 0;
  if (!failure.empty()) print_line(failure);
  return failure.empty();
}

}  // namespace gateway
