/*
 * Makes a uniquely named directory with mkdtemp under a given parent, $TMPDIR or /tmp, and removes
 * it with nftw when the TempDir is destroyed. read_file and write_file move whole files as raw
 * bytes.
 */
#include "helpers/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <ftw.h>
#include <unistd.h>

namespace testing_support {

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

namespace {
std::string default_parent() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  return base && *base ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(default_parent()) {}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/tarnwick-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the created path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

void TempDir::write(const std::string& relative, const std::string& content) const {
  write_file(*this / relative, content);
}

std::string TempDir::read(const std::string& relative) const { return read_file(*this / relative); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// FTW_DEPTH visits entries before their directory so that remove finds it empty. FTW_PHYS removes
// links instead of following them. 16 caps the descriptors nftw keeps open.
void remove_tree(const std::string& path) { ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace testing_support
