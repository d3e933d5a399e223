// Feeds arbitrary bytes, cut into chunks at positions taken from the input, to the
// article-stream line assembly, and checks that the cuts never change the lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/line_assembler.h"

namespace {

std::vector<std::string> lines_of(const std::string& stream, const std::vector<std::size_t>& cuts) {
  gateway::LineAssembler assembler;
  std::vector<std::string> lines;
  std::string line;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut < from || cut > stream.size()) continue;
    assembler.feed(stream.data() + from, cut - from);
    while (assembler.next_line(line)) lines.push_back(line);
    from = cut;
  }
  assembler.feed(stream.data() + from, stream.size() - from);
  while (assembler.next_line(line)) lines.push_back(line);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cutCount = data[0] % 8;
  if (size < 1 + cutCount) return 0;
  std::vector<std::size_t> cuts;
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
  for (std::size_t i = 0; i < cutCount; ++i) cuts.push_back(stream.empty() ? 0 : data[1 + i] % (stream.size() + 1));
  const std::vector<std::string> whole = lines_of(stream, {});
  if (lines_of(stream, cuts) != whole) __builtin_trap();
  for (const std::string& line : whole) {
    if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
