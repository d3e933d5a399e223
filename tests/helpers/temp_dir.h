// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace testing_support {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp), or under `parent`.
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes `content` to path()/relative (parent directories must exist).
  void write(const std::string& relative, const std::string& content) const;
  // Reads path()/relative whole; "" when it cannot be read.
  std::string read(const std::string& relative) const;

 private:
  std::string path_;
};

// Whole content of a file; "" when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Removes `path` and everything below it; symbolic links are removed, not followed.
void remove_tree(const std::string& path);

}  // namespace testing_support
