// Turns the bytes of one NNTP session into lines.
//
// The server's bytes arrive in chunks cut anywhere: a status line may come in two
// pieces, and a CR may end one chunk with its LF starting the next. The assembler is
// fed every chunk in order and hands out complete lines, so a reply is never tested
// before it is whole and no byte of the next reply is dropped or read for the wrong
// command. A line ends at CR LF, a lone CR or a lone LF. Only the incomplete last line
// is kept, so memory does not grow with the length of an article.
//
// Owned by one session on one thread.
#pragma once

#include <cstddef>
#include <string>

namespace gateway {

class LineAssembler {
 public:
  // Appends received bytes.
  void feed(const char* data, std::size_t size);
  void feed(const std::string& data) { feed(data.data(), data.size()); }

  // Moves the next complete line, without its line end, into `line`.
  // False when no complete line is buffered yet (`line` is then untouched).
  bool next_line(std::string& line);

  // Bytes buffered but not yet handed out as part of a line.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  // The last line ended with a CR that was the last byte received: an LF that starts
  // the next chunk belongs to that line end.
  bool swallow_lf_ = false;
};

}  // namespace gateway
