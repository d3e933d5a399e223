// Decoding of a POP3 multi-line reply body (RFC 1939 section 3), as RETR returns
// a message: wire lines end in CR LF (a bare LF is taken as a line end too), a
// line that is exactly "." ends the body, and any other line starting with "."
// loses that first "." (dot-unstuffing). The decoded text has LF line ends; a
// bare CR inside a line also becomes LF but does not start a new wire line, so a
// "." after it is plain text.
//
// The decoder is fed the bytes in whatever pieces the network delivers, holds a
// trailing CR or a line-initial "." until the next byte decides its meaning, and
// never buffers more than that: memory stays flat in the size of the message.
// One decoder serves one reply and belongs to one thread.
#pragma once

#include <cstddef>
#include <string>

namespace hlb {

class RetrDecoder {
 public:
  // Decodes `data[0, size)`, appending the text to `out`. Returns the number of
  // bytes used: all of them while the body goes on; once the terminator line is
  // complete, the count through its line end, and done() turns true. Bytes after
  // that belong to the next reply. Feeding a finished decoder uses nothing.
  std::size_t feed(const char* data, std::size_t size, std::string& out);

  bool done() const { return state_ == State::Done; }
  void reset() { state_ = State::LineStart; }

 private:
  enum class State {
    LineStart,  // at the start of a wire line
    Dot,        // a line-initial "." seen, its meaning not yet known
    DotCr,      // "." then CR at line start: the terminator if LF follows
    Text,       // inside a wire line
    Cr,         // a CR inside a line, waiting for the next byte
    Done,
  };
  State state_ = State::LineStart;
};

}  // namespace hlb
