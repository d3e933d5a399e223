#include "gateway/fetch.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cgp/filter/dummy_filter.h"
#include "gateway/line_assembler.h"
#include "gateway/nntp.h"
#include "gateway/output.h"
#include "gateway/program.h"
#include "support/sockets.h"

namespace gateway {

namespace {

bool begins_with(const std::string& reply, const char* code) {
  return reply.compare(0, std::char_traits<char>::length(code), code) == 0;
}

const char* const kConnectionReset = "* ERROR: connection with server reset, aborting";

// Leading decimal number of a reply field, saturated to 32 bits.
std::int32_t field_number(const std::string& field) {
  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  std::int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    if (value > INT32_MAX) value = INT64_C(1) + INT32_MAX;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// One reader session on one connection. Replies are read as whole lines from the
// session's byte stream, so a reply split across receives is reassembled and bytes of
// the next reply are never lost. Once a send or receive has failed the descriptor is
// gone and every later command fails without being sent.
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

  // Sends a command line; false when the connection is (or just became) unusable.
  bool send(const std::string& command) {
    if (lost_) return false;
    if (!hlb::socket_send(fd_, command, true)) {
      lost_ = true;
      return false;
    }
    return true;
  }

  // Reads the next whole line into `line`; false when the connection failed first.
  bool read_line(std::string& line) {
    while (!incoming_.next_line(line)) {
      if (!receive()) return false;
    }
    return true;
  }

  // Sends a command and reads its status line into the current reply, which keeps its
  // previous content when the exchange fails.
  bool command(const std::string& text) {
    std::string reply;
    if (!send(text) || !read_line(reply)) return false;
    current_ = std::move(reply);
    return true;
  }

  // Work for the moments the server makes us wait (see receive).
  void set_idle_work(std::function<bool()> hasWork, std::function<void()> work) {
    hasIdleWork_ = std::move(hasWork);
    idleWork_ = std::move(work);
  }

  // Receives the next chunk of the stream into the line assembler. When nothing has
  // arrived within a moment and there is idle work, it is done before waiting on.
  bool receive() {
    if (lost_) return false;
    if (hasIdleWork_ && hasIdleWork_() && !hlb::socket_wait_readable(fd_, nntp::kIdleMs, &stopProgram)) idleWork_();
    if (!hlb::socket_receive_within(fd_, chunk_, nntp::kReplyTimeoutMs, &stopProgram)) {
      lost_ = true;
      return false;
    }
    incoming_.feed(chunk_);
    return true;
  }

  bool next_buffered_line(std::string& line) { return incoming_.next_line(line); }

  const std::string& current() const { return current_; }
  void set_current(std::string reply) { current_ = std::move(reply); }
  bool lost() const { return lost_; }

 private:
  int fd_;
  bool lost_ = false;
  LineAssembler incoming_;
  std::string chunk_;
  std::string current_;
  std::function<bool()> hasIdleWork_;
  std::function<void()> idleWork_;
};

enum class ArticleOutcome { Delivered, Abandoned, DeliveryFailed };

class Pass {
 public:
  Pass(const Settings& settings, Delivery& delivery) : settings_(settings), delivery_(delivery) {
    // Finished articles are not kept waiting while the server is slow to answer.
    session_.set_idle_work([this] { return delivery_.pending() > 0; },
                           [this] { handOverFailed_ = !delivery_.commit() || handOverFailed_; });
  }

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
      if (!selected) continue;
      const std::optional<std::int64_t> firstArticle = delivery_.prepare_group(entry.name, low);
      if (!firstArticle) continue;
      fetch_articles(entry, *firstArticle, high);
      if (stopFetching) break;
    }
    if (!session_.lost()) session_.send(nntp::kQuit);
  }

 private:
  bool open_session() {
    if (!session_.connect(settings_.serverAddress)) {
      print_line("* ERROR: Unable to connect to news server");
      return false;
    }
    std::string greeting;
    if (session_.read_line(greeting)) session_.set_current(greeting);
    if (!begins_with(session_.current(), nntp::kGreetingOk)) {
      print_line("* ERROR: Server returned an error code while connecting (" + session_.current() + ")");
      return false;
    }
    if (!session_.command(nntp::kModeReader)) {
      print_line("* Server returned an error code while connecting (" + session_.current() + ")");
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
    if (ready && !session_.command(nntp::kGroup + group)) {
      print_line(kConnectionReset);
      return false;
    }
    if (!begins_with(session_.current(), nntp::kGroupSelected)) {
      if (!begins_with(session_.current(), nntp::kAuthRequired)) {
        print_line("* ERROR: Invalid newsgroup (" + group + ")");
        return false;
      }
      if (!authenticate()) return false;
      if (!session_.command(nntp::kGroup + group)) {
        print_line(kConnectionReset);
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
      print_line("* ERROR: Server returned unknown data");
      return false;
    }
    return true;
  }

  bool authenticate() {
    if (!session_.command(nntp::kAuthUser + settings_.authUser)) {
      print_line(kConnectionReset);
      return false;
    }
    if (!begins_with(session_.current(), nntp::kPasswordRequired)) {
      print_line("* ERROR: Unable to authenticate to server (" + session_.current() + ")");
      return false;
    }
    if (!session_.command(nntp::kAuthPass + settings_.authPassword)) {
      print_line(kConnectionReset);
      return false;
    }
    if (!begins_with(session_.current(), nntp::kAuthAccepted)) {
      print_line("* ERROR: Server refused username or password, or an error occured (" + session_.current() + ")");
      return false;
    }
    return true;
  }

  void fetch_articles(const GroupEntry& entry, std::int64_t firstArticle, std::int32_t high) {
    handOverFailed_ = false;
    fetch_article_range(entry, firstArticle, high);
    // Whatever ended the group, the articles read completely are handed over.
    delivery_.commit();
  }

  void fetch_article_range(const GroupEntry& entry, std::int64_t firstArticle, std::int32_t high) {
    // 64-bit, so a group that ends at the largest article number ends after it.
    for (std::int64_t number = firstArticle; number <= high; ++number) {
      const std::int32_t article = static_cast<std::int32_t>(number);
      if (!session_.command(nntp::kArticle + std::to_string(article))) {
        print_line(kConnectionReset);
        return;
      }
      if (handOverFailed_) return;
      if (!begins_with(session_.current(), nntp::kArticleFollows)) continue;  // refused: skip quietly
      const ArticleOutcome outcome = read_article(entry, article);
      if (stopFetching || outcome == ArticleOutcome::DeliveryFailed || handOverFailed_) return;
    }
  }

  // Reads the article whose status line is the current reply, delivering its lines.
  ArticleOutcome read_article(const GroupEntry& entry, std::int32_t article) {
    delivery_.start(article, entry.recipient);  // on failure the article is still read, then the group ends
    std::string line;
    for (;;) {
      while (session_.next_buffered_line(line)) {
        if (!line.empty() && line[0] == '.') {
          if (line.size() < 2 || line[1] != '.') {
            return delivery_.finish(entry.name, article) ? ArticleOutcome::Delivered
                                                         : ArticleOutcome::DeliveryFailed;
          }
          delivery_.write_line(line.data() + 1, line.size() - 1);
        } else {
          delivery_.write_line(line.data(), line.size());
        }
      }
      if (!session_.receive() || stopFetching) {
        print_line("* ERROR: connection with server reset, aborting.");
        delivery_.abandon();
        return ArticleOutcome::Abandoned;
      }
    }
  }

  const Settings& settings_;
  Delivery& delivery_;
  Session session_;
  bool handOverFailed_ = false;  // a commit done while waiting failed: the group ends
};

}  // namespace

void fetch_pass(const Settings& settings, Delivery& delivery) { Pass(settings, delivery).run(); }

void fetchNews() {
  Settings& settings = Settings::instance();
  settings.load(program_directory() + "tarnwick.settings");
  Delivery delivery(program_directory());
  fetch_pass(settings, delivery);
}

}  // namespace gateway
