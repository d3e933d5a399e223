/*
 * Binds the delivery seam to the POSIX calls and gives TempFile its creation, handover by rename
 * and removal; a cleared path marks a file no longer ours to delete.
 */
#include "gateway/owned_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace gateway {

namespace {

int system_open(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
long system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_close(int fd) { return ::close(fd); }
int system_rename(const char* from, const char* to) { return ::rename(from, to); }
int system_unlink(const char* path) { return ::unlink(path); }

}  // namespace

DeliveryIo DeliveryIo::system() {
  return DeliveryIo{system_open, system_write, system_fsync, system_close, system_rename, system_unlink};
}

TempFile::TempFile(const DeliveryIo* io, std::string path)
    : io_(io), path_(std::move(path)), fd_(io, io->open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
  // A name we failed to create is not ours to remove.
  if (!fd_.valid()) {
    // errno is saved around clearing the string so the caller still sees why the open failed.
    const int error = errno;
    path_.clear();
    errno = error;
  }
}

int TempFile::rename_to(const std::string& to) {
  const int result = io_->rename(path_.c_str(), to.c_str());
  // Only a successful rename clears the path; after a failed one remove() still deletes the
  // temporary name.
  if (result == 0) path_.clear();
  return result;
}

void TempFile::remove() {
  fd_.close();
  if (!path_.empty()) {
    const int error = errno;
    io_->unlink(path_.c_str());
    errno = error;
    path_.clear();
  }
}

}  // namespace gateway
