// Feeds arbitrary bytes, cut into chunks at positions taken from the input, to the
// article-stream line assembly with a small line cap taken from the input, and checks
// the lines and over-long marks against a plain reading of the whole stream: cuts never
// change them, an over-long line is reported once and the lines after it come through,
// and nothing held stays above the cap plus one chunk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/line_assembler.h"

namespace {

const std::string kOverlong = std::string("\0<over-long>", 12);

// What the assembler should hand out: every ended line, or a mark for one longer than
// `cap`; an unended tail only as a mark, when it is already longer than `cap`. Once the
// stream has had a CR LF, a line whose CR is the stream's last byte is not ended yet: an
// LF may still follow.
std::vector<std::string> expected_lines(const std::string& stream, std::size_t cap) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  bool crlfSeen = false;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != '\r' && stream[i] != '\n') continue;
    const std::size_t length = i - start;
    if (length <= cap && crlfSeen && stream[i] == '\r' && i + 1 == stream.size()) return lines;
    lines.push_back(length > cap ? kOverlong : stream.substr(start, length));
    if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') {
      ++i;
      crlfSeen = true;
    }
    start = i + 1;
  }
  if (stream.size() - start > cap) lines.push_back(kOverlong);
  return lines;
}

bool drain(gateway::LineAssembler& assembler, std::vector<std::string>& lines) {
  std::string line;
  for (;;) {
    switch (assembler.next(line)) {
      case gateway::LineAssembler::Next::Line: lines.push_back(line); break;
      case gateway::LineAssembler::Next::Overlong: lines.push_back(kOverlong); break;
      case gateway::LineAssembler::Next::More: return true;
    }
  }
}

std::vector<std::string> lines_of(const std::string& stream, const std::vector<std::size_t>& cuts, std::size_t cap) {
  gateway::LineAssembler assembler(cap);
  std::vector<std::string> lines;
  std::size_t from = 0;
  std::size_t largestChunk = 0;
  auto feed = [&](std::size_t to) {
    assembler.feed(stream.data() + from, to - from);
    if (to - from > largestChunk) largestChunk = to - from;
    drain(assembler, lines);
    // Held: at most a line under the cap and the chunk that has not ended it.
    if (assembler.pending() > cap + largestChunk) __builtin_trap();
    from = to;
  };
  for (std::size_t cut : cuts) {
    if (cut < from || cut > stream.size()) continue;
    feed(cut);
  }
  feed(stream.size());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Caps of 0 to 31 bytes reach the over-long paths with small inputs; 255 means the
  // real 16 MiB cap.
  const std::size_t cap = data[0] == 255 ? gateway::LineAssembler::kDefaultMaxLine : data[0] % 32;
  const std::size_t cutCount = data[1] % 8;
  if (size < 2 + cutCount) return 0;
  std::vector<std::size_t> cuts;
  const std::string stream(reinterpret_cast<const char*>(data) + 2 + cutCount, size - 2 - cutCount);
  for (std::size_t i = 0; i < cutCount; ++i) cuts.push_back(stream.empty() ? 0 : data[2 + i] % (stream.size() + 1));
  const std::vector<std::string> expected = expected_lines(stream, cap);
  if (lines_of(stream, {}, cap) != expected) __builtin_trap();
  if (lines_of(stream, cuts, cap) != expected) __builtin_trap();
  return 0;
}
