// Turns the bytes of one NNTP session into lines.
//
// The server's bytes arrive in chunks cut anywhere: a status line may come in two
// pieces, and a CR may end one chunk with its LF starting the next. The assembler is
// fed every chunk in order and hands out complete lines, so a reply is never tested
// before it is whole and no byte of the next reply is dropped or read for the wrong
// command. A line ends at CR LF, a lone CR or a lone LF.
//
// Only the unfinished last line is kept, and it is scanned once: a search resumes where
// the previous one stopped, so a long line costs time in proportion to its length. A
// line may hold at most a fixed number of bytes (16 MiB unless the owner chooses
// otherwise); a longer one is reported once as over-long, its bytes are dropped as they
// come, and assembly goes on after its line end. Memory therefore stays below the cap
// plus one fed chunk whatever the server sends.
//
// Once the server has ended a line with CR LF, the session is taken to speak CR LF, as
// NNTP does: a line whose CR is the last byte received is then held until the next byte
// says whether an LF belongs to it, and framed() tells whether the line handed out was
// both preceded and ended by CR LF. A lone CR or LF inside an article is still a line
// end for what is stored, but only a framed line can be the article's terminator: a
// poster who gets a bare CR into a body must not be able to end the article early and
// have the rest of the body read as the server's replies.
//
// Owned by one session on one thread.
#pragma once

#include <cstddef>
#include <string>

namespace gateway {

class LineAssembler {
 public:
  // Most bytes one line may hold, without its line end.
  static constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

  enum class Next {
    Line,      // `line` holds the next complete line
    More,      // no complete line buffered: feed more
    Overlong,  // the next line exceeds the cap; its bytes are dropped up to its line end
  };

  explicit LineAssembler(std::size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine) {}

  // Appends received bytes.
  void feed(const char* data, std::size_t size);
  void feed(const std::string& data) { feed(data.data(), data.size()); }

  // Moves the next complete line, without its line end, into `line` (untouched unless
  // the result is Line).
  Next next(std::string& line);

  // next() for callers that need no cap: false unless a line was handed out. An
  // over-long line is skipped.
  bool next_line(std::string& line);

  // The line last handed out began after a CR LF (or at the start of the session) and
  // ended with one. Always true before the server has sent any CR LF.
  bool framed() const { return !crlfSession_ || (lastStartCrlf_ && lastEndCrlf_); }

  // Bytes buffered but not yet handed out as part of a line.
  std::size_t pending() const { return buffer_.size() - start_; }
  // Bytes searched for a line end so far, each byte once (for tests of the cost).
  std::size_t examined() const { return examined_; }

 private:
  // Consumes the line end at `end` and everything before it.
  void consume_through(std::size_t end);

  std::size_t maxLine_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ up to here hold no line end
  // Dropping the rest of an over-long line until its line end arrives.
  bool discarding_ = false;
  std::size_t examined_ = 0;
  // The last line ended with a CR that was the last byte received: an LF that starts
  // the next chunk belongs to that line end.
  bool swallowLf_ = false;
  // The server has ended a line with CR LF: lines ending in CR wait for the next byte.
  bool crlfSession_ = false;
  // Line ends around the line last handed out, and the end before the next line.
  bool lastStartCrlf_ = true;
  bool lastEndCrlf_ = true;
  bool nextStartCrlf_ = true;
};

}  // namespace gateway
