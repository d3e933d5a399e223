// The text format's writer: render into memory, then write the file once, atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <utility>
#include <vector>
#include <ostream>

#include "cgp/data/base64.h"
#include "cgp/data/dataset.h"

namespace cgp {

namespace {

struct BareTable {
  bool bare[256] = {};
  constexpr BareTable() {
    for (int c = 0; c < 256; ++c) {
      bare[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    }
  }
};
constexpr BareTable kBare;

// A String or key as the reader will take it back: EscapeText's escapes, bare when the
// escaped text is made only of atom characters. A NUL byte is written as "\000", which
// the reader decodes; raw, it would make the whole file unreadable.
void write_text(std::string& out, const std::string& text) {
  // Bare when, with the CRs dropped, something is left and all of it is atom characters.
  bool quote = false;
  std::size_t crs = 0;
  for (const char c : text) {
    if (c == '\r') {
      ++crs;
    } else if (!kBare.bare[static_cast<unsigned char>(c)]) {
      quote = true;
      break;
    }
  }
  if (!quote && text.size() > crs) {
    if (crs == 0) {
      out += text;
    } else {
      for (const char c : text) {
        if (c != '\r') out.push_back(c);
      }
    }
    return;
  }
  out.push_back('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const char* replacement;
    switch (*p) {
      case '\\': replacement = "\\\\"; break;
      case '\n': replacement = "\\e"; break;
      case '\t': replacement = "\\t"; break;
      case '\r': replacement = ""; break;
      case '"': replacement = "\\\""; break;
      case '\0': replacement = "\\000"; break;
      default: continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out += replacement;
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void change_line(std::string& out, int level) {
  out.push_back('\n');
  if (level > 0) out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The entries a Dictionary is written with, in the order written. Kept out of
// write_value, whose frame is paid once per level of nesting.
//
// Ordered by the key the reader gets back, which has no CR (EscapeText drops it):
// ordering by the raw key would let a CR change the order on the next save. Of keys
// that differ only by CRs one survives, the one without CR if present. Null values
// are left out: "k = ;" is not readable.
__attribute__((noinline)) void written_entries(const data_set& record,
                                               std::vector<const DataSetEntries::value_type*>& written) {
  typedef std::pair<std::string, const DataSetEntries::value_type*> Key;
  std::vector<Key> keys;
  keys.reserve(record.entries.size());
  bool any_cr = false;
  for (const auto& entry : record.entries) {
    if (!entry.second || entry.second->kind == Null || entry.first.empty()) continue;
    if (entry.first.find('\r') != std::string::npos) any_cr = true;
    keys.emplace_back(std::string(), &entry);
  }
  if (!any_cr) {
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.second->first < b.second->first; });
  } else {
    for (Key& key : keys) {
      for (const char c : key.second->first) {
        if (c != '\r') key.first.push_back(c);
      }
    }
    // Equal stripped keys: the exact one first, else the lowest raw key.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.first != b.first) return a.first < b.first;
      const bool a_exact = a.first.size() == a.second->first.size();
      const bool b_exact = b.first.size() == b.second->first.size();
      if (a_exact != b_exact) return a_exact;
      return a.second->first < b.second->first;
    });
    std::vector<Key> unique;
    unique.reserve(keys.size());
    for (Key& key : keys) {
      if (key.first.empty()) continue;
      if (!unique.empty() && unique.back().first == key.first) continue;
      unique.push_back(std::move(key));
    }
    keys.swap(unique);
  }
  written.reserve(keys.size());
  for (const Key& key : keys) written.push_back(key.second);
}

void write_value(std::string& out, const DataSet& value, int level) {
  if (!value) return;
  const data_set& record = *value;
  switch (record.kind) {
    case String:
      write_text(out, record.text);
      break;
    case Data:
      out.push_back('[');
      out += base64_encode(record.text);
      out.push_back(']');
      break;
    case Array: {
      change_line(out, level);
      out.push_back('(');
      const std::size_t count = record.elements.size();
      for (std::size_t i = 0; i < count; ++i) {
        change_line(out, level + 1);
        const DataSet& element = record.elements[i];
        if (!element || element->kind == Null) {
          // Written as nothing, a Null element would leave "( , a )", which no reader
          // accepts; the empty string keeps the positions of the others.
          out += "\"\"";
        } else {
          write_value(out, element, level + 1);
        }
        if (i + 1 < count) out.push_back(',');
      }
      change_line(out, level);
      out.push_back(')');
      break;
    }
    case Dictionary: {
      std::vector<const DataSetEntries::value_type*> keys;
      written_entries(record, keys);
      change_line(out, level);
      out.push_back('{');
      for (const auto& key : keys) {
        change_line(out, level + 1);
        write_text(out, key->first);
        out += " = ";
        write_value(out, key->second, level + 1);
        out.push_back(';');
      }
      change_line(out, level);
      out.push_back('}');
      break;
    }
    default:
      break;
  }
}

// A descriptor closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error shows up here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A temporary file removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::atomic<unsigned long> temp_counter{0};

// The reader's stack holds at most this many entries (its initial state and the
// language token included); deeper text fails to load with "memory exhausted".
constexpr long kReaderStack = 9999;

// The most stack entries the reader needs for the text write_value makes of `value`
// when `height` entries are already in use; stops counting once past the limit.
// Per level an Array holds "(" (first element) or "( list ," (later ones); a
// Dictionary "{ key =" or "{ entries key =", and "value ;" at its end.
long reader_need(const DataSet& value, long height) {
  if (!value || height > kReaderStack) return height + 1;
  const data_set& record = *value;
  switch (record.kind) {
    case Array: {
      long need = height + (record.elements.empty() ? 2 : 3);
      for (std::size_t i = 0; i < record.elements.size() && need <= kReaderStack; ++i) {
        need = std::max(need, reader_need(record.elements[i], height + (i == 0 ? 1 : 3)));
      }
      return need;
    }
    case Dictionary: {
      // The entry written first (the lowest key) needs one entry less than the others.
      // With a CR in some key the writer's choice is not worth redoing: count it as a
      // later one, which can only refuse a little early.
      const std::string* lowest = nullptr;
      bool any = false;
      for (const auto& entry : record.entries) {
        if (!entry.second || entry.second->kind == Null || entry.first.empty()) continue;
        if (entry.first.find('\r') != std::string::npos) {
          lowest = nullptr;
          any = true;
          break;
        }
        if (lowest == nullptr || entry.first < *lowest) lowest = &entry.first;
        any = true;
      }
      long need = height + (any ? 3 : 2);
      for (const auto& entry : record.entries) {
        if (need > kReaderStack) break;
        if (!entry.second || entry.second->kind == Null || entry.first.empty()) continue;
        const long at = height + (&entry.first == lowest ? 3 : 4);
        need = std::max(need, std::max(at + 2, reader_need(entry.second, at)));
      }
      return need;
    }
    default:
      return height + 1;
  }
}

}  // namespace

hlb::string DataSet::render(const DataSet& value, int level) {
  std::string out;
  write_value(out, value, level);
  return out;
}

void DataSet::render(const DataSet& value, int level, std::string& out) { write_value(out, value, level); }

// The initial state and the language token come first.
bool DataSet::fits_reader(const DataSet& value) { return reader_need(value, 2) <= kReaderStack; }

std::ostream& Level::apply(std::ostream& os) const {
  const hlb::string text = DataSet::render(value, level);
  return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool DataSet::save(const DataSet& value, const hlb::string& requested) {
  // A NUL would cut the path short at the system call and name another file.
  if (requested.empty() || requested.find('\0') != std::string::npos) return false;
  // A file load cannot read back would lose every setting in it at the next start.
  if (!fits_reader(value)) return false;
  std::string path = requested;
  // Replacing a symbolic link by a file would cut the link: write beside its target.
  struct stat link_info;
  if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    path = resolved;
    std::free(resolved);
  }
  struct stat old_info;
  const bool exists = ::stat(path.c_str(), &old_info) == 0;
  if (exists) {
    // A file we could not open for writing stays as it is, though the directory
    // would let a rename replace it.
    if (!S_ISREG(old_info.st_mode) || ::access(path.c_str(), W_OK) != 0) return false;
  }

  const std::string rendered = render(value, 0);

  // The target's name may already be as long as a name can be: the temporary one
  // keeps at most the first 200 bytes of it.
  const std::string::size_type slash = path.rfind('/');
  const std::string::size_type base = slash == std::string::npos ? 0 : slash + 1;
  const std::string temp_path = path.substr(0, base + std::min<std::string::size_type>(path.size() - base, 200)) +
                                ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++temp_counter);
  FileDescriptor fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  TempFile temp(temp_path);
  if (exists) {
    if (::fchmod(fd.get(), old_info.st_mode & 07777) != 0) return false;
    // Keeping the owner works only with the privilege to give files away.
    if (::fchown(fd.get(), old_info.st_uid, old_info.st_gid) != 0) {
      // not permitted: the file now belongs to whoever saved it
    }
  }
  if (!write_all(fd.get(), rendered)) return false;
  if (::fsync(fd.get()) != 0) return false;
  if (!fd.close()) return false;
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return false;
  temp.keep();
  FileDescriptor directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return true;
}

}  // namespace cgp
