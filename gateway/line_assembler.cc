#include "gateway/line_assembler.h"

#include <cstring>

namespace gateway {

void LineAssembler::feed(const char* data, std::size_t size) {
  if (size == 0) return;
  if (swallow_lf_) {
    swallow_lf_ = false;
    if (data[0] == '\n') {
      ++data;
      --size;
    }
  }
  // Drop what has been handed out before the buffer grows, so a long article keeps
  // only its unfinished line in memory.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

bool LineAssembler::next_line(std::string& line) {
  const std::size_t end = buffer_.find_first_of("\r\n", start_);
  if (end == std::string::npos) return false;
  line.assign(buffer_, start_, end - start_);
  std::size_t next = end + 1;
  if (buffer_[end] == '\r') {
    if (next < buffer_.size()) {
      if (buffer_[next] == '\n') ++next;
    } else {
      swallow_lf_ = true;
    }
  }
  start_ = next;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return true;
}

}  // namespace gateway
