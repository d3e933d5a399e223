// Feeds arbitrary bytes to the RETR body decoder, cut into pieces at positions
// taken from the input, and checks the result against a plain line-by-line reading
// of the same bytes: the cuts must never change the text, where the body ends, or
// how many bytes belong to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pop3/retr_decoder.h"

namespace {

struct Decoded {
  std::string text;
  bool done = false;
  std::size_t used = 0;
};

Decoded decode(const std::string& wire, const std::vector<std::size_t>& cuts) {
  hlb::RetrDecoder decoder;
  Decoded result;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut < from || cut > wire.size() || decoder.done()) continue;
    result.used += decoder.feed(wire.data() + from, cut - from, result.text);
    from = cut;
  }
  if (!decoder.done()) result.used += decoder.feed(wire.data() + from, wire.size() - from, result.text);
  result.done = decoder.done();
  return result;
}

// Whole lines only: LF ends a wire line (one CR before it belongs to the line
// end), a line that is exactly "." ends the body, a leading "." is dropped, and
// any other CR is a line break inside the text.
Decoded reference(const std::string& wire) {
  Decoded result;
  std::size_t start = 0;
  for (std::size_t end; (end = wire.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = wire.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") {
      result.done = true;
      result.used = end + 1;
      return result;
    }
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    for (char& c : line) {
      if (c == '\r') c = '\n';
    }
    result.text += line + "\n";
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the following bytes are cut positions.
  const std::size_t cutCount = data[0] % 8;
  if (size < 1 + cutCount) return 0;
  std::vector<std::size_t> cuts;
  const std::string wire(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
  for (std::size_t i = 0; i < cutCount; ++i) cuts.push_back(data[1 + i] % (wire.size() + 1));
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 0; i <= wire.size(); ++i) everyByte.push_back(i);

  const Decoded whole = decode(wire, {});
  const Decoded cut = decode(wire, cuts);
  const Decoded bytewise = decode(wire, everyByte);
  const Decoded expected = reference(wire);
  for (const Decoded* d : {&cut, &bytewise}) {
    if (d->text != whole.text || d->done != whole.done || d->used != whole.used) std::abort();
  }
  if (whole.done != expected.done) std::abort();
  if (whole.done) {
    if (whole.text != expected.text || whole.used != expected.used) std::abort();
  } else {
    // Unfinished: every complete line is out already, and nothing more than the
    // partial last line follows it.
    if (whole.used != wire.size() || whole.text.compare(0, expected.text.size(), expected.text) != 0) std::abort();
  }
  if (whole.text.find('\r') != std::string::npos) std::abort();
  return 0;
}
