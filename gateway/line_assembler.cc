#include "gateway/line_assembler.h"

#include <algorithm>

namespace gateway {

void LineAssembler::feed(const char* data, std::size_t size) {
  if (size == 0) return;
  if (swallowLf_) {
    swallowLf_ = false;
    if (data[0] == '\n') {
      ++data;
      --size;
      crlfSession_ = true;
      nextStartCrlf_ = true;
    }
  }
  // Drop what has been handed out before the buffer grows, so a long article keeps
  // only its unfinished line in memory.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(data, size);
}

void LineAssembler::consume_through(std::size_t end) {
  std::size_t next = end + 1;
  bool crlf = false;
  if (buffer_[end] == '\r') {
    if (next < buffer_.size()) {
      if (buffer_[next] == '\n') {
        ++next;
        crlf = true;
        crlfSession_ = true;
      }
    } else {
      // Before the session is known to speak CR LF; the LF, if it comes, is dropped.
      swallowLf_ = true;
    }
  }
  nextStartCrlf_ = crlf;
  start_ = next;
  scanned_ = next;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
  }
}

LineAssembler::Next LineAssembler::next(std::string& line) {
  for (;;) {
    const std::size_t from = std::max(scanned_, start_);
    const std::size_t end = buffer_.find_first_of("\r\n", from);
    examined_ += (end == std::string::npos ? buffer_.size() : end + 1) - from;
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      if (discarding_ || buffer_.size() - start_ > maxLine_) {
        const bool first = !discarding_;
        discarding_ = true;
        buffer_.clear();
        start_ = 0;
        scanned_ = 0;
        if (first) return Next::Overlong;
      }
      return Next::More;
    }
    if (discarding_) {
      // The end of the over-long line: what follows is assembled again.
      discarding_ = false;
      consume_through(end);
      continue;
    }
    if (end - start_ > maxLine_) {
      consume_through(end);
      return Next::Overlong;
    }
    if (crlfSession_ && buffer_[end] == '\r' && end + 1 == buffer_.size()) {
      // Whether this is CR LF is known with the next byte; the CR is searched again then.
      scanned_ = end;
      --examined_;
      return Next::More;
    }
    line.assign(buffer_, start_, end - start_);
    lastStartCrlf_ = nextStartCrlf_;
    consume_through(end);
    lastEndCrlf_ = nextStartCrlf_;
    return Next::Line;
  }
}

bool LineAssembler::next_line(std::string& line) {
  for (;;) {
    switch (next(line)) {
      case Next::Line: return true;
      case Next::More: return false;
      case Next::Overlong: break;
    }
  }
}

}  // namespace gateway
