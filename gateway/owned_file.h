// The system calls the delivery makes, and small owners of what they hand out.
//
// DeliveryIo is the seam through which every open, write, sync, close, rename and
// unlink of the delivery goes, so that tests can watch their order and make any of them
// fail. Fd owns one descriptor and closes it through the seam; TempFile owns a file
// under a temporary name and removes it unless it was renamed into place. Both are
// moved, never copied, and belong to one thread at a time (the syncs of a commit use
// the descriptors from helper threads while the owner waits for them).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace gateway {

// Each member returns what the system call returns, with errno set on failure. The
// members may be called from several threads at once.
struct DeliveryIo {
  int (*open)(const char* path, int flags, int mode);
  long (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  static DeliveryIo system();
};

class Fd {
 public:
  Fd() = default;
  Fd(const DeliveryIo* io, int fd) : io_(io), fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      io_ = other.io_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the close's result (0 when there was nothing to close). The descriptor
  // is gone afterwards even when the close reports an error.
  int close() {
    if (fd_ < 0) return 0;
    return io_->close(std::exchange(fd_, -1));
  }

 private:
  const DeliveryIo* io_ = nullptr;
  int fd_ = -1;
};

class TempFile {
 public:
  TempFile() = default;
  // Creates (or truncates) `path` for writing; valid() tells whether it opened.
  TempFile(const DeliveryIo* io, std::string path);
  ~TempFile() { remove(); }
  TempFile(TempFile&& other) noexcept
      : io_(other.io_), path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&& other) noexcept {
    if (this != &other) {
      remove();
      io_ = other.io_;
      path_ = std::exchange(other.path_, std::string());
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  int close() { return fd_.close(); }
  // Renames the file to `to`; it is then no longer ours. The rename's result.
  int rename_to(const std::string& to);
  // Closes and deletes the file now (nothing when it was renamed or never named).
  void remove();

 private:
  const DeliveryIo* io_ = nullptr;
  std::string path_;
  Fd fd_;
};

}  // namespace gateway
