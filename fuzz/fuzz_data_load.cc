// Arbitrary bytes as a data file: the load never crashes or ends the process, and
// whatever loads is a fixed point of save and load: the saved text loads again and
// saves to the same bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cgp/data/dataset.h"

namespace {

std::string scratch_path() {
  char pattern[] = "/tmp/fuzz-data-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd >= 0) ::close(fd);
  return pattern;
}

void write_bytes(const std::string& path, const char* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = [] {
    // Syntax-error lines would flood the fuzzer's output.
    std::cout.setstate(std::ios::badbit);
    return scratch_path();
  }();
  write_bytes(path, reinterpret_cast<const char*>(data), size);
  const cgp::DataSet value = cgp::DataSet::load(path);
  if (value->kind == cgp::Null) return 0;
  // A value nested deeper than the reader takes back is refused by save: no fixed point to check.
  if (!cgp::DataSet::fits_reader(value)) return 0;

  const std::string saved = cgp::DataSet::render(value, 0);
  write_bytes(path, saved.data(), saved.size());
  const cgp::DataSet again = cgp::DataSet::load(path);
  if (again->kind == cgp::Null) {
    std::fprintf(stderr, "saved text does not load:\n%s\n", saved.c_str());
    std::abort();
  }
  if (cgp::DataSet::render(again, 0) != saved) {
    std::fprintf(stderr, "save(load(save(v))) differs from save(v):\n%s\n", saved.c_str());
    std::abort();
  }
  return 0;
}
