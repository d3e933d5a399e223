#include "pop3/retr_decoder.h"

namespace hlb {

std::size_t RetrDecoder::feed(const char* data, std::size_t size, std::string& out) {
  std::size_t at = 0;
  while (at < size && state_ != State::Done) {
    const char c = data[at];
    switch (state_) {
      case State::LineStart:
        if (c == '.') {
          state_ = State::Dot;
          ++at;
        } else {
          state_ = State::Text;
        }
        continue;
      case State::Dot:
        if (c == '\n') {
          state_ = State::Done;
          ++at;
        } else if (c == '\r') {
          state_ = State::DotCr;
          ++at;
        } else {
          state_ = State::Text;  // a stuffed line: its first "." is dropped
        }
        continue;
      case State::DotCr:
        if (c == '\n') {
          state_ = State::Done;
          ++at;
        } else {
          // "." followed by a bare CR: the "." was stuffing, the CR a line break
          // inside the wire line.
          out += '\n';
          state_ = State::Text;
        }
        continue;
      case State::Cr:
        out += '\n';
        if (c == '\n') {
          state_ = State::LineStart;
          ++at;
        } else {
          state_ = State::Text;
        }
        continue;
      case State::Text: {
        // The bulk of a message: copy the run up to the next line-end byte at once.
        std::size_t end = at;
        while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
        out.append(data + at, end - at);
        at = end;
        if (at == size) break;
        if (data[at] == '\r') {
          state_ = State::Cr;
        } else {
          out += '\n';
          state_ = State::LineStart;
        }
        ++at;
        continue;
      }
      case State::Done:
        break;
    }
  }
  return at;
}

}  // namespace hlb
