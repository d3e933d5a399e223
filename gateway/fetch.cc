#include "gateway/fetch.h"

#include <cstdint>
#include <string>
#include <vector>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cgp/filter/dummy_filter.h"
#include "gateway/line_assembler.h"
#include "gateway/nntp.h"
#include "gateway/output.h"
#include "gateway/program.h"
#include "support/numbers.h"
#include "support/sockets.h"

namespace gateway {

namespace {

bool begins_with(const std::string& reply, const char* code) {
  return reply.compare(0, std::char_traits<char>::length(code), code) == 0;
}

const char* const kConnectionReset = "* ERROR: connection with server reset, aborting";
const char* const kConnectionResetInArticle = "* ERROR: connection with server reset, aborting.";
const char* const kOverlongReply = "* ERROR: Server sent a line longer than 16 MiB, aborting";

// Leading decimal number of a reply field, with an optional sign, saturated to 32 bits.
std::int32_t field_number(const std::string& field) {
  return hlb::leading_number<std::int32_t>(field, hlb::kSignFirst);
}

// One reader connection. Replies are read as whole lines from the connection's byte
// stream, so a reply split across receives is reassembled and bytes of the next reply
// are never lost. Once a send or receive has failed, or the connection was dropped,
// the descriptor is gone and every later command fails without being sent.
class Session {
 public:
  Session() : fd_(hlb::socket_create(false)) {}
  ~Session() {
    if (fd_ >= 0 && !lost_) ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool connect(const sockaddr_in& address) {
    if (fd_ < 0) return false;
    return hlb::socket_connect_within(fd_, address, nntp::kReplyTimeoutMs, &stopProgram);
  }

  // Sends a command line (or several, each with its CR LF, when `crlf` is false); false
  // when the connection is (or just became) unusable.
  bool send(const std::string& command, bool crlf = true) {
    if (lost_) return false;
    if (!hlb::socket_send(fd_, command, crlf)) {
      lost_ = true;
      return false;
    }
    return true;
  }

  // The next buffered line, if a whole one is there.
  LineAssembler::Next next(std::string& line) { return incoming_.next(line); }
  // The line last read was preceded and ended by CR LF (see LineAssembler::framed).
  bool framed() const { return incoming_.framed(); }

  // False when nothing arrived within `ms` (the connection stays usable).
  bool wait_readable(int ms) { return lost_ || hlb::socket_wait_readable(fd_, ms, &stopProgram); }

  enum class Got { Data, Nothing, Failed };
  // Takes what has arrived, without waiting. Whatever the server has sent is taken in
  // one go, up to a chunk of 64 KiB, so a long article costs few system calls.
  Got take() {
    if (lost_) return Got::Failed;
    ssize_t count;
    do {
      count = ::recv(fd_, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
      // Acknowledge at once: a server that waits for our ACK before sending the rest of
      // a reply (Nagle) would otherwise wait out the delayed-ACK timer, as requests go
      // out only now and then to piggyback it.
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      incoming_.feed(chunk_.data(), static_cast<std::size_t>(count));
      return Got::Data;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::Nothing;
    drop();  // closed by the server, or failed
    return Got::Failed;
  }

  // Waits for the next chunk of the stream, as long as the server may keep us waiting;
  // false when the connection failed, the time ran out or the program is stopping.
  bool receive() {
    for (;;) {
      const Got got = take();
      if (got != Got::Nothing) return got == Got::Data;
      if (!hlb::socket_wait_readable(fd_, nntp::kReplyTimeoutMs, &stopProgram)) {
        drop();
        return false;
      }
    }
  }

  // Closes a connection whose stream can no longer be trusted.
  void drop() {
    if (fd_ >= 0 && !lost_) ::close(fd_);
    lost_ = true;
  }

  const std::string& current() const { return current_; }
  void set_current(std::string reply) { current_ = std::move(reply); }
  bool lost() const { return lost_; }

 private:
  int fd_;
  bool lost_ = false;
  LineAssembler incoming_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  std::string current_;
};

enum class Read { Line, Lost, Overlong, Stopped };

enum class ArticleOutcome {
  Delivered,       // in the batch
  Skipped,         // read to its end and left out; the group goes on
  DeliveryFailed,  // read to its end, not delivered; the group ends
  Abandoned,       // cut short: connection lost or stop requested
};

class Pass {
 public:
  Pass(const Settings& settings, Delivery& delivery) : settings_(settings), delivery_(delivery) {}

  void run() {
    if (settings_.groups.empty()) return;
    bool open = false;
    bool first = true;
    for (const GroupEntry& entry : settings_.groups) {
      flush_output();
      if (!open) {
        if (!open_session()) return;
        open = true;
      }
      std::int32_t low = 0, high = 0;
      const bool selected = select_group(entry, first, low, high);
      first = false;
      if (passOver_) break;
      if (!selected) continue;
      const std::optional<std::int64_t> firstArticle = delivery_.prepare_group(entry.name, low);
      if (!firstArticle) continue;
      fetch_articles(entry, *firstArticle, high);
      if (stopFetching || passOver_) break;
    }
    if (!session_.lost()) session_.send(nntp::kQuit);
  }

 private:
  // Reads the next line of the stream. While the server keeps us waiting, finished
  // articles are handed over, so none waits on a slow server. Within an article
  // (`checkStop`) a stop request is honoured after every received chunk.
  Read read_line(std::string& line, bool checkStop) {
    for (;;) {
      switch (session_.next(line)) {
        case LineAssembler::Next::Line: return Read::Line;
        case LineAssembler::Next::Overlong: return Read::Overlong;
        case LineAssembler::Next::More: break;
      }
      const Session::Got got = session_.take();
      if (got == Session::Got::Failed) return Read::Lost;
      if (got == Session::Got::Nothing) {
        if (delivery_.pending() > 0 && !session_.wait_readable(nntp::kIdleMs)) commit();
        if (!session_.receive()) return Read::Lost;
      }
      if (checkStop && stopFetching) return Read::Stopped;
    }
  }

  // A status line no server sends: the stream cannot be followed any further.
  void overlong_reply() {
    print_line(kOverlongReply);
    session_.drop();
    passOver_ = true;
  }

  // Sends a command and reads its status line into the current reply, which keeps its
  // previous content when the exchange fails.
  bool command(const std::string& text) {
    if (!session_.send(text)) return false;
    std::string reply;
    switch (read_line(reply, false)) {
      case Read::Line: session_.set_current(std::move(reply)); return true;
      case Read::Overlong: overlong_reply(); return false;
      case Read::Lost:
      case Read::Stopped: return false;
    }
    return false;
  }

  void connection_reset() {
    if (!passOver_) print_line(kConnectionReset);
  }

  void commit() {
    if (!delivery_.commit().ok) groupFailed_ = true;
  }

  bool open_session() {
    if (!session_.connect(settings_.serverAddress)) {
      print_line("* ERROR: Unable to connect to news server");
      return false;
    }
    std::string greeting;
    switch (read_line(greeting, false)) {
      case Read::Line: session_.set_current(greeting); break;
      case Read::Overlong: overlong_reply(); return false;
      case Read::Lost:
      case Read::Stopped: break;
    }
    if (!begins_with(session_.current(), nntp::kGreetingOk)) {
      print_line("* ERROR: Server returned an error code while connecting (" + session_.current() + ")");
      return false;
    }
    if (!command(nntp::kModeReader)) {
      if (!passOver_) print_line("* Server returned an error code while connecting (" + session_.current() + ")");
      return false;
    }
    return true;
  }

  bool select_group(const GroupEntry& entry, bool first, std::int32_t& low, std::int32_t& high) {
    const std::string& group = entry.name;
    // Later groups find the session ready. For the first, MODE READER's answer decides;
    // a read-only server's "201" is as ready as "200".
    const bool ready = !first || begins_with(session_.current(), nntp::kReaderReady) ||
                       begins_with(session_.current(), nntp::kReaderReadyNoPost);
    if (ready && !command(nntp::kGroup + group)) {
      connection_reset();
      return false;
    }
    if (!begins_with(session_.current(), nntp::kGroupSelected)) {
      if (!begins_with(session_.current(), nntp::kAuthRequired)) {
        print_line("* ERROR: Invalid newsgroup (" + group + ")");
        return false;
      }
      if (!authenticate()) return false;
      if (!command(nntp::kGroup + group)) {
        connection_reset();
        return false;
      }
      if (!begins_with(session_.current(), nntp::kGroupSelected)) {
        print_line("* ERROR: Invalid newsgroup (" + group + ")");
        return false;
      }
    }
    const std::vector<hlb::string> fields = hlb::string(session_.current()).split(" ", 0);
    if (fields.size() < 4) {
      print_line("* ERROR: Server returned unknown data");
      return false;
    }
    low = field_number(fields[2]);
    high = field_number(fields[3]);
    if (low > high) {
      // An empty group, the way RFC 3977 reports it: nothing to fetch, nothing wrong.
      const bool empty = field_number(fields[1]) == 0 && std::int64_t{high} == std::int64_t{low} - 1;
      if (!empty) print_line("* ERROR: Server returned unknown data");
      return empty;
    }
    return true;
  }

  bool authenticate() {
    if (!command(nntp::kAuthUser + settings_.authUser)) {
      connection_reset();
      return false;
    }
    if (!begins_with(session_.current(), nntp::kPasswordRequired)) {
      print_line("* ERROR: Unable to authenticate to server (" + session_.current() + ")");
      return false;
    }
    if (!command(nntp::kAuthPass + settings_.authPassword)) {
      connection_reset();
      return false;
    }
    if (!begins_with(session_.current(), nntp::kAuthAccepted)) {
      print_line("* ERROR: Server refused username or password, or an error occured (" + session_.current() + ")");
      return false;
    }
    return true;
  }

  // Requests the articles from `firstArticle` to `high`, several ahead of the one being
  // read, and delivers them in order. Whatever ends the group, the articles read
  // completely before any failure are handed over, and no reply is left unread in a
  // connection that is kept.
  void fetch_articles(const GroupEntry& entry, std::int64_t firstArticle, std::int32_t high) {
    groupFailed_ = false;
    // 64-bit, so a group that ends at the largest article number ends after it.
    std::int64_t nextToSend = firstArticle;
    std::int64_t nextToRead = firstArticle;
    bool inStep = true;  // false once the stream is lost or cut inside a reply
    while (nextToRead <= high) {
      // Refilled by halves, so that one send carries many requests.
      if (nextToSend <= high && nextToSend - nextToRead <= nntp::kArticleWindow / 2) {
        std::string requests;
        std::int64_t next = nextToSend;
        for (; next <= high && next - nextToRead < nntp::kArticleWindow; ++next) {
          requests += nntp::kArticle + std::to_string(next) + "\r\n";
        }
        if (session_.send(requests, false)) nextToSend = next;
      }
      if (nextToSend == nextToRead) {  // nothing could be sent
        connection_reset();
        inStep = false;
        break;
      }
      const std::int32_t article = static_cast<std::int32_t>(nextToRead++);
      std::string status;
      const Read read = read_line(status, false);
      if (read == Read::Overlong) {
        overlong_reply();
        inStep = false;
        break;
      }
      if (read != Read::Line) {
        connection_reset();
        inStep = false;
        break;
      }
      session_.set_current(status);
      if (begins_with(status, nntp::kArticleFollows)) {
        const ArticleOutcome outcome = read_article(entry, article);
        if (outcome == ArticleOutcome::Abandoned) {
          inStep = false;
          if (stopFetching) break;
          continue;  // the connection is gone: the next request reports it
        }
        // A full batch is synced in the background while the next articles arrive.
        if (outcome == ArticleOutcome::Delivered && delivery_.batch_full() && !delivery_.hand_over().ok) {
          groupFailed_ = true;
        }
        if (outcome == ArticleOutcome::DeliveryFailed || groupFailed_) break;
      }
      // Refused articles too: a server refusing everything must not hold a stopped pass,
      // nor one whose hand-off failed while the refusal arrived.
      if (stopFetching || groupFailed_) break;
    }
    commit();
    // The replies already requested are read to their ends, so that the next command's
    // reply is never taken from an article's text.
    if (inStep && !stopFetching && !session_.lost()) discard_replies(nextToSend - nextToRead);
  }

  void discard_replies(std::int64_t count) {
    std::string line;
    for (; count > 0; --count) {
      Read read = read_line(line, false);
      if (read == Read::Line && begins_with(line, nntp::kArticleFollows)) read = skip_article();
      if (read == Read::Overlong) {
        overlong_reply();
        return;
      }
      if (read == Read::Stopped) {
        // The pass ends: the rest of the reply goes with the connection.
        session_.drop();
        return;
      }
      if (read != Read::Line) {
        connection_reset();
        return;
      }
    }
  }

  // Reads an article's lines up to its terminator and drops them. A stop is honoured
  // after every received chunk, as while an article is delivered, so a server that keeps
  // sending cannot hold a stopped pass.
  Read skip_article() {
    std::string line;
    for (;;) {
      const Read read = read_line(line, true);
      if (read == Read::Overlong) continue;
      if (read != Read::Line) return read;
      if (is_terminator(line)) return Read::Line;
    }
  }

  // Only a line framed by CR LF on both sides ends an article on a CR LF session: a bare
  // CR or LF inside a body, which a poster controls, cannot fake the terminator.
  bool is_terminator(const std::string& line) const {
    return !line.empty() && line[0] == '.' && (line.size() < 2 || line[1] != '.') && session_.framed();
  }

  // Reads the article whose status line is the current reply, delivering its lines.
  ArticleOutcome read_article(const GroupEntry& entry, std::int32_t article) {
    // On failure the article is still read, then the group ends.
    const bool started = !groupFailed_ && delivery_.start(article, entry.recipient);
    bool overlong = false;
    std::string line;
    for (;;) {
      switch (read_line(line, true)) {
        case Read::Lost:
        case Read::Stopped:
          print_line(kConnectionResetInArticle);
          delivery_.abandon();
          return ArticleOutcome::Abandoned;
        case Read::Overlong:
          overlong = true;
          delivery_.abandon();
          continue;
        case Read::Line: break;
      }
      if (!line.empty() && line[0] == '.') {
        if (is_terminator(line)) {
          if (overlong) {
            print_line("* ERROR: Article " + std::to_string(article) + " in " + entry.name +
                       " has a line longer than 16 MiB, not delivered");
            return ArticleOutcome::Skipped;
          }
          // A hand-off that failed while this article arrived ends the group without it.
          if (!started || groupFailed_) {
            delivery_.abandon();
            return ArticleOutcome::DeliveryFailed;
          }
          return delivery_.finish() ? ArticleOutcome::Delivered : ArticleOutcome::DeliveryFailed;
        }
        delivery_.write_line(line.data() + 1, line.size() - 1);
      } else {
        delivery_.write_line(line.data(), line.size());
      }
    }
  }

  const Settings& settings_;
  Delivery& delivery_;
  Session session_;
  bool groupFailed_ = false;  // a hand-off of this group failed: the group ends
  bool passOver_ = false;     // the stream cannot be followed: the pass ends
};

}  // namespace

void fetch_pass(const Settings& settings, Delivery& delivery) { Pass(settings, delivery).run(); }

void fetchNews() {
  Settings& settings = Settings::instance();
  settings.load(program_directory() + "tarnwick.settings");
  // The working directory is the mail server's base directory.
  Delivery delivery("", program_directory());
  fetch_pass(settings, delivery);
}

}  // namespace gateway
