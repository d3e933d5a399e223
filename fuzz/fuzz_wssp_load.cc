// Arbitrary bytes as a web skin page: the load never crashes or ends the process,
// whatever loads prints as a tree, and a failed load leaves no node behind.
//
// The page lives in a private directory beside a few pages it may include: "part"
// (some markup), "empty", "self" (includes itself until the depth limit), and "inc",
// which holds whatever follows a "\0INC\0" marker in the input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cgp/wssp/tree.h"
#include "cgp/wssp/wssp.h"

namespace {

void write_bytes(const std::string& path, const char* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

void write_text(const std::string& path, const std::string& text) { write_bytes(path, text.data(), text.size()); }

// The scratch directory of this run; removed at exit so runs leave nothing in /tmp.
char scratchPath[] = "/tmp/fuzz-wssp-XXXXXX";

void remove_scratch() {
  for (const char* name : {"/page", "/inc", "/part", "/empty", "/self"}) {
    ::unlink((std::string(scratchPath) + name).c_str());
  }
  ::rmdir(scratchPath);
}

std::string scratch_directory() {
  if (::mkdtemp(scratchPath) == nullptr) std::abort();
  std::atexit(remove_scratch);
  const std::string dir = scratchPath;
  write_text(dir + "/part", "<b>%%HTML:a.b%%</b><!--%%IF x-->y<!--%%ENDIF-->");
  write_text(dir + "/empty", "");
  write_text(dir + "/self", "s<!--%%INCLUDE \"self\"-->");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string dir = [] {
    // Syntax-error lines would flood the fuzzer's output.
    std::cout.setstate(std::ios::badbit);
    return scratch_directory();
  }();
  const char* bytes = reinterpret_cast<const char*>(data);
  static const char kMarker[] = {'\0', 'I', 'N', 'C', '\0'};
  std::size_t page_size = size;
  for (std::size_t i = 0; i + sizeof kMarker <= size; ++i) {
    if (std::memcmp(bytes + i, kMarker, sizeof kMarker) == 0) {
      page_size = i;
      break;
    }
  }
  write_bytes(dir + "/page", bytes, page_size);
  const std::size_t rest = page_size < size ? page_size + sizeof kMarker : size;
  write_bytes(dir + "/inc", bytes + rest, size - rest);

  const long before = cgp::WSSPPage::live_nodes();
  {
    const std::unique_ptr<cgp::WSSPPage> page = cgp::WSSPPage::load(dir + "/page");
    if (page) {
      const std::string tree = cgp::wssp::dump_tree(*page);
      if (tree.compare(0, 9, "sequence\n") != 0 || page->parent != nullptr) {
        std::fprintf(stderr, "a loaded page is no sequence root:\n%s\n", tree.c_str());
        std::abort();
      }
    }
  }
  if (cgp::WSSPPage::live_nodes() != before) {
    std::fprintf(stderr, "nodes left behind: %ld\n", cgp::WSSPPage::live_nodes() - before);
    std::abort();
  }
  return 0;
}
