/*
 * Runs a real INN2 server for tests and drives it over NNTP, and prepares and runs a gateway
 * install. The Inn2Server constructor, as root, makes a directory under /tmp, writes the accounts
 * file, runs the Python fixture script with "start" and reads its key=value output for paths and
 * ports; the destructor runs "stop" and removes the directory. Each reader or feeder exchange
 * opens a Session; select() performs MODE READER and GROUP, logging in from the accounts when
 * GROUP answers 480. Failures store their text through fail() and return an empty or false result.
 * GatewayInstall writes the gateway's settings and reads its Submitted directory, and GatewayRun
 * wraps the gateway's child process.
 */
#include "helpers/inn2.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/submitted.h"
#include "helpers/temp_dir.h"
#include "support/sockets.h"

namespace testing_support {

namespace {

// kNetworkTimeoutMs bounds each connect and receive; kVisibleWithin bounds the polling after a
// ctlinnd change, with kRetryPause between polls.
constexpr int kNetworkTimeoutMs = 60000;
constexpr auto kVisibleWithin = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// A text shorter than `head` does not match.
bool starts_with(const std::string& text, const char* head) { return text.compare(0, std::strlen(head), head) == 0; }

// A whole decimal number, or nullopt.
std::optional<int> whole_number(const std::string& text) {
  // The whole text must be consumed: "12" gives 12, while "12x", " 12", "" or a value out of int
  // range give nullopt.
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Runs `argv` (the program by path), as user news with `environment` when `asNews`, and
// waits for it. Returns its exit status (-1 when it could not run or a signal ended it),
// with standard output and error in `output`.
int run_program(const std::vector<std::string>& argv, bool asNews, const std::vector<std::string>& environment,
                std::string* output) {
  output->clear();
  // The user is looked up before forking, so the child only changes its ids.
  const passwd* news = asNews ? ::getpwnam("news") : nullptr;
  if (asNews && news == nullptr) {
    *output = "no user news";
    return -1;
  }
  const uid_t uid = asNews ? news->pw_uid : 0;
  const gid_t gid = asNews ? news->pw_gid : 0;
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the exec.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  int pipeFds[2];
  // The originals are close-on-exec; only the dup2 copies on descriptors 1 and 2 survive into the
  // program.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int devNull = ::open("/dev/null", O_RDONLY);
    // Standard input is /dev/null so the program cannot wait on input; output and errors share the
    // one pipe, so they arrive interleaved in `output`. Exit code 126 marks a failed setup, 127 a
    // failed exec.
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(pipeFds[1], 1) < 0 || ::dup2(pipeFds[1], 2) < 0) ::_exit(126);
    // Supplementary groups and the group id must be dropped before setuid, because after it the
    // process no longer has the right to change them.
    if (asNews && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // Only the run as news gets the explicit environment; otherwise the program inherits this
    // process's environment.
    if (asNews) {
      ::execve(args[0], args.data(), env.data());
    } else {
      ::execv(args[0], args.data());
    }
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  // The parent closed its write end just above, so the read loop ends when the program and
  // anything it started have closed theirs.
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) output->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Interrupted waits are retried until the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit codes 126 and 127 from a failed setup or exec come back as ordinary statuses; only a
  // signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wire form of an article: CR LF line ends, dot-stuffed, with the terminating ".".
std::string wire_form(const std::string& article) {
  // Room for about one stuffed dot per 20 bytes plus the terminator, so most articles need no
  // reallocation.
  std::string wire;
  wire.reserve(article.size() + article.size() / 20 + 8);
  std::size_t at = 0;
  // Each LF ends a line and a last line without LF is ended too, e.g. "a\n.b" becomes
  // "a\r\n..b\r\n.\r\n"; an empty article gives only ".\r\n".
  while (at < article.size()) {
    std::size_t end = article.find('\n', at);
    if (end == std::string::npos) end = article.size();
    if (article[at] == '.') wire += '.';
    wire.append(article, at, end - at);
    wire += "\r\n";
    at = end + 1;
  }
  return wire + ".\r\n";
}

std::string article_text(const std::string& group, const std::string& subject, const std::string& messageId,
                         std::string body) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  // The body always ends with LF, so its last line is complete in the wire form.
  if (body.empty() || body.back() != '\n') body += '\n';
  return "Path: tarnwick-fixture!not-for-mail\nFrom: Tarnwick Fixture <fixture@example.test>\nNewsgroups: " + group +
         "\nSubject: " + subject + "\nMessage-ID: " + messageId + "\nDate: " + date +
         "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n" + body;
}

// A body of about `size` bytes: dot lines (sent stuffed), 8-bit text, blank lines, trailing
// blanks, a signature.
std::string generated_body(std::mt19937& random, std::size_t size, int index) {
  static const char* const kDotLines[] = {".", "..", "...", ".hidden line", "..two dots", ". dot and blank", ".\t."};
  static const char* const kWords[] = {"news",   "mail",  "gateway", "article", "server", "spool",    "reader",
                                       "feed",   "group", "state",   "number",  "pass",   "tarnwick", "relay",
                                       "header", "body",  "line",    "dot",     "crash",  "safe"};
  // The fixed opening and every dot line appear in each body, whatever its size.
  std::string body = "Article " + std::to_string(index) + " of the Tarnwick fixture.\n" +
                     "Umlaute und Zeichen: Gr\xC3\xBC\xC3\x9F" "e, na\xC3\xAFve, \xE2\x82\xAC\n\n";
  for (const char* line : kDotLines) body += std::string(line) + "\n";
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> wordCount(3, 12);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<std::size_t> dotLine(0, std::size(kDotLines) - 1);
  // Per line: draws 0 to 7 give a dot line, 95 to 99 an empty line, and the rest 3 to 12 words, of
  // which draws 8 to 17 also get trailing blanks. The loop stops only once `size` is reached, and
  // the signature follows, so the body is slightly larger than `size`.
  while (body.size() < size) {
    const int draw = percent(random);
    if (draw < 8) {
      body += kDotLines[dotLine(random)];
    } else if (draw >= 95) {
      // an empty line
    } else {
      for (int n = wordCount(random); n > 0; --n) body += std::string(kWords[word(random)]) + (n > 1 ? " " : "");
      if (draw < 18) body += "  \t";
    }
    body += '\n';
  }
  return body + "-- \nfixture\n";
}

}  // namespace

// The account the scenario's login-protected group uses.
const Inn2Account kScenarioAccount{"tarnwick.test.auth", "reader", "secret"};

bool inn2_required() {
  // True only when CI is set to exactly "true".
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// ---------------------------------------------------------------------------------------------

// One NNTP connection: status lines without CR LF, dot-terminated blocks unstuffed with LF
// line ends. A failure closes the connection; every later call then fails at once.
class Inn2Server::Session {
 public:
  // On any failure the descriptor stays -1, so every later call fails at once and greeting() stays
  // empty.
  explicit Session(int port) {
    hlb::socket_startup();
    fd_ = hlb::socket_create();
    if (fd_ < 0) return;
    if (!hlb::socket_connect_within(fd_, hlb::socket_address("127.0.0.1", static_cast<std::uint16_t>(port)),
                                    kNetworkTimeoutMs, nullptr)) {
      hlb::socket_close(fd_);
      fd_ = -1;
      return;
    }
    line(&greeting_);
  }
  ~Session() {
    if (fd_ >= 0) hlb::socket_close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& greeting() const { return greeting_; }

  bool send(const std::string& text) {
    if (fd_ < 0) return false;
    if (hlb::socket_send(fd_, text, false)) return true;
    fd_ = -1;  // closed by the socket layer
    return false;
  }

  // Returns the next CR LF line from the buffer, receiving more only when none is complete; lines
  // beyond it stay buffered, which lets pipelined replies be read one by one.
  bool line(std::string* text) {
    std::size_t end;
    while ((end = buffer_.find("\r\n", start_)) == std::string::npos) {
      if (!receive()) return false;
    }
    text->assign(buffer_, start_, end - start_);
    start_ = end + 2;
    return true;
  }

  // The status line answering `text`; "" when the connection failed.
  std::string command(const std::string& text) {
    std::string reply;
    if (!send(text + "\r\n") || !line(&reply)) return "";
    return reply;
  }

  // Reads lines up to a lone ".", removes one leading dot from each (so "..x" becomes ".x") and
  // ends each with LF. False when the connection ends first, leaving the partial text.
  bool block(std::string* text) {
    text->clear();
    std::string piece;
    while (line(&piece)) {
      if (piece == ".") return true;
      text->append(piece, piece[0] == '.' ? 1 : 0, std::string::npos);
      *text += '\n';
    }
    return false;
  }

 private:
  bool receive() {
    if (fd_ < 0) return false;
    // Drop what has been consumed before the buffer grows again.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (hlb::socket_receive_append_within(fd_, buffer_, kNetworkTimeoutMs, nullptr)) return true;
    fd_ = -1;
    return false;
  }

  int fd_ = -1;
  std::string greeting_;
  std::string buffer_;
  std::size_t start_ = 0;
};

Inn2Server::Inn2Server(std::vector<Inn2Account> accounts, const std::string& script)
    : accounts_(std::move(accounts)),
      script_(script.empty() ? TARNWICK_SOURCE_DIR "/scripts/inn2-fixture.py" : script) {
  // The fixture script drops to user news, which needs root.
  if (::geteuid() != 0) {
    fail("INN2 runs as user news and must be started by root");
    return;
  }
  if (::access("/usr/lib/news/bin/innd", X_OK) != 0) {
    fail("inn2 is not installed (scripts/install-deps.sh installs it)");
    return;
  }
  // Under /tmp, not $TMPDIR: user news must be able to reach it.
  char pattern[] = "/tmp/tarnwick-inn2-XXXXXX";
  // 0755 lets user news reach the directory, which mkdtemp creates as 0700.
  if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) {
    fail(std::string("cannot make a directory for INN2: ") + std::strerror(errno));
    return;
  }
  dir_ = pattern;
  std::string accountLines;
  for (const Inn2Account& account : accounts_) {
    // One line per account: group, user and password separated by blanks.
    accountLines += account.group + " " + account.user + " " + account.password + "\n";
  }
  const std::string accountFile = dir_ + "/accounts";
  write_file(accountFile, accountLines);
  ::chmod(accountFile.c_str(), 0600);

  std::vector<std::string> argv = script_command();
  argv.insert(argv.end(), {"start", "--dir", dir_ + "/news", "--auth-file", accountFile});
  std::string output;
  // Set before the script runs, so the destructor stops INN2 even after a failed start.
  started_ = true;  // a start that fails half-way may leave part of INN2 running
  if (run_program(argv, false, {}, &output) != 0) {
    fail("the fixture did not start INN2: " + output);
    return;
  }
  // Each output line "key=value" is split at its first '='; lines without '=' are ignored and a
  // repeated key keeps its last value.
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    at = end + 1;
  }
  // A missing or non-numeric value gives 0, which the check below rejects.
  const auto port = [&](const char* key) { return whole_number(values[key]).value_or(0); };
  innConf_ = values["inn_conf"];
  bin_ = values["bin"];
  feedPort_ = port("feed_port");
  noPostingPort_ = port("noposting_port");
  if (innConf_.empty() || bin_.empty() || feedPort_ <= 0 || noPostingPort_ <= 0 || port("reader_port") <= 0) {
    fail("the fixture printed no complete set of values:\n" + output);
    return;
  }
  // The reader port is stored only after every value has been checked.
  readerPort_ = port("reader_port");
}

Inn2Server::~Inn2Server() {
  // Nothing to undo when no directory was made.
  if (dir_.empty()) return;
  if (started_) {
    std::string output;
    std::vector<std::string> argv = script_command();
    argv.insert(argv.end(), {"stop", "--dir", dir_ + "/news"});
    // The stop's exit status and output are ignored; the directory is removed regardless.
    run_program(argv, false, {}, &output);
  }
  remove_tree(dir_);
}

std::vector<std::string> Inn2Server::script_command() const {
  // The system's interpreter where there is one: version-manager shims cost a second per call.
  if (::access("/usr/bin/python3", X_OK) == 0) return {"/usr/bin/python3", script_};
  return {"/usr/bin/env", "python3", script_};
}

bool Inn2Server::fail(const std::string& what) {
  // Returns false so bool methods can end with `return fail(...)`; methods returning vectors or
  // maps discard it through the comma operator.
  error_ = what;
  return false;
}

bool Inn2Server::ctlinnd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin_ + "/ctlinnd", "-t", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  // Runs as user news with INNCONF pointing at the fixture's configuration; success needs exit
  // status 0 and output beginning with "Ok".
  const int status = run_program(argv, true, {"INNCONF=" + innConf_, "HOME=" + dir_, "PATH=/usr/bin:/bin"}, &output);
  if (status == 0 && starts_with(output, "Ok")) return true;
  std::string line;
  for (const std::string& arg : args) line += " " + arg;
  return fail("ctlinnd" + line + ": " + output);
}

bool Inn2Server::select(Session& session, const std::string& group, int* low, int* high) {
  // Greeting and MODE READER reply each only need to begin with "20".
  if (!starts_with(session.greeting(), "20")) return fail("reader greeting: " + session.greeting());
  std::string reply = session.command("MODE READER");
  if (!starts_with(reply, "20")) return fail("MODE READER: " + reply);
  reply = session.command("GROUP " + group);
  // On 480 the first account naming this group logs in; PASS is sent only after 381, anything but
  // 281 fails, and GROUP is then repeated.
  if (starts_with(reply, "480")) {
    const auto account = std::find_if(accounts_.begin(), accounts_.end(),
                                      [&](const Inn2Account& candidate) { return candidate.group == group; });
    if (account == accounts_.end()) return fail("GROUP " + group + " asks for a login and no account is known");
    reply = session.command("AUTHINFO USER " + account->user);
    if (starts_with(reply, "381")) reply = session.command("AUTHINFO PASS " + account->password);
    if (!starts_with(reply, "281")) return fail("AUTHINFO for " + group + ": " + reply);
    reply = session.command("GROUP " + group);
  }
  unsigned long count = 0;
  // "211 5 1 5 g" gives low 1 and high 5; a reply without all three numbers, such as another
  // status, is a failure.
  if (std::sscanf(reply.c_str(), "211 %lu %d %d", &count, low, high) != 3) return fail("GROUP " + group + ": " + reply);
  return true;
}

bool Inn2Server::newgroup(const std::string& name) {
  int low = 0, high = 0;
  {
    // A group that can already be selected is left as it is, so repeating newgroup() is harmless.
    Session probe(readerPort_);
    if (select(probe, name, &low, &high)) return true;
  }
  if (!ctlinnd({"newgroup", name, "y", "tarnwick-fixture"})) return false;
  // The readers see the new active file a moment later.
  const auto deadline = std::chrono::steady_clock::now() + kVisibleWithin;
  // Each attempt opens a fresh session, polling every 50 ms until the group is selectable or 10 s
  // have passed.
  for (;;) {
    Session session(readerPort_);
    if (select(session, name, &low, &high)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::vector<int> Inn2Server::feed(const std::string& group, const std::vector<Post>& articles) {
  int low = 0, before = 0, after = 0;
  {
    Session reader(readerPort_);
    // The group's high mark before feeding is what the new article numbers are counted from.
    if (!select(reader, group, &low, &before)) return {};
  }
  Session feeder(feedPort_);
  if (!starts_with(feeder.greeting(), "200")) return fail("feeding greeting: " + feeder.greeting()), std::vector<int>{};
  const std::string reply = feeder.command("MODE STREAM");
  // The feed port must answer MODE STREAM with 203 before TAKETHIS is accepted.
  if (!starts_with(reply, "203")) return fail("MODE STREAM: " + reply), std::vector<int>{};
  // Pipelined in batches: a lock-step feed would wait on innd's delayed ACK for every article.
  constexpr std::size_t kBatch = 64;
  // Each batch of up to 64 TAKETHIS commands with their articles goes out in one send, then one
  // reply per article is read in order, each of which must be 239.
  for (std::size_t first = 0; first < articles.size(); first += kBatch) {
    const std::size_t last = std::min(articles.size(), first + kBatch);
    std::string batch;
    std::vector<std::string> ids;
    for (std::size_t i = first; i < last; ++i) {
      // Unique within a server, which is all innd's history asks: every server starts empty.
      const std::string id = "<" + std::to_string(++messageCounter_) + "@tarnwick.test>";
      batch += "TAKETHIS " + id + "\r\n" + wire_form(article_text(group, articles[i].subject, id, articles[i].body));
      ids.push_back(id);
    }
    if (!feeder.send(batch)) return fail("innd closed the feeding connection"), std::vector<int>{};
    for (const std::string& id : ids) {
      std::string answer;
      if (!feeder.line(&answer) || !starts_with(answer, "239")) {
        return fail("TAKETHIS " + id + ": " + answer), std::vector<int>{};
      }
    }
  }
  feeder.command("QUIT");
  Session reader(readerPort_);
  if (!select(reader, group, &low, &after)) return {};
  // Success needs the high mark to rise by exactly the number fed: high 12 before and 3 articles
  // means 15 after and numbers {13, 14, 15}. Feeding nothing also returns an empty list, so
  // callers compare the count.
  if (after - before != static_cast<int>(articles.size())) {
    fail("posted " + std::to_string(articles.size()) + " articles to " + group + " but its high went from " +
         std::to_string(before) + " to " + std::to_string(after));
    return {};
  }
  std::vector<int> numbers;
  for (int number = before + 1; number <= after; ++number) numbers.push_back(number);
  return numbers;
}

std::vector<int> Inn2Server::post(const std::string& group, const std::string& body, const std::string& subject) {
  // One article with the given subject.
  return feed(group, {{subject, body}});
}

std::vector<int> Inn2Server::post_many(const std::string& group, int count, int size, unsigned seed) {
  std::mt19937 random(seed);
  // Bodies above 200 bytes vary between half of `size` and `size`, e.g. 2000 to 4000 for 4000;
  // smaller sizes are used as given. The same seed repeats the same draws.
  std::uniform_int_distribution<int> length(size / 2, size);
  std::vector<Post> articles;
  for (int index = 1; index <= count; ++index) {
    const int bytes = size > 200 ? length(random) : size;
    articles.push_back({"Fixture article " + std::to_string(index),
                        generated_body(random, static_cast<std::size_t>(bytes), index)});
  }
  return feed(group, articles);
}

bool Inn2Server::cancel(const std::string& group, int number) {
  Session session(readerPort_);
  int low = 0, high = 0;
  if (!select(session, group, &low, &high)) return false;
  // The Message-ID is read from the article's head, since ctlinnd cancels by Message-ID.
  const std::string reply = session.command("HEAD " + std::to_string(number));
  std::string head;
  if (!starts_with(reply, "221") || !session.block(&head)) return fail("HEAD " + std::to_string(number) + ": " + reply);
  std::string messageId;
  std::size_t at = 0;
  while (at < head.size() && messageId.empty()) {
    const std::size_t end = head.find('\n', at);
    const std::string line = head.substr(at, end - at);
    // The header name is compared case-insensitively over its first 11 characters; the value loses
    // its leading blanks and spaces, and only the first such header counts.
    std::string name = line.substr(0, 11);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "message-id:") {
      messageId = line.substr(11);
      messageId.erase(0, messageId.find_first_not_of(" \t"));
    }
    at = end == std::string::npos ? head.size() : end + 1;
  }
  if (messageId.empty()) return fail("article " + std::to_string(number) + " of " + group + " has no Message-ID");
  if (!ctlinnd({"cancel", messageId})) return false;
  const auto deadline = std::chrono::steady_clock::now() + kVisibleWithin;
  // Polls STAT on the same session until the article answers 423; an empty status means the
  // connection failed, which ends the wait at once.
  for (;;) {
    const std::string status = session.command("STAT " + std::to_string(number));
    if (starts_with(status, "423")) return true;
    if (status.empty() || std::chrono::steady_clock::now() > deadline) {
      return fail("article " + std::to_string(number) + " of " + group + " still served after the cancel: " + status);
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::map<int, std::string> Inn2Server::fetch(const std::string& group, const std::vector<int>& numbers) {
  std::map<int, std::string> found;
  Session session(readerPort_);
  int low = 0, high = 0;
  if (!select(session, group, &low, &high)) return found;
  // Pipelined: a lock-step client waits on nnrpd's delayed ACK for every article.
  constexpr std::size_t kBatch = 50;
  // Up to 50 ARTICLE commands go out in one send, then their replies are read in the same order.
  for (std::size_t first = 0; first < numbers.size(); first += kBatch) {
    const std::size_t last = std::min(numbers.size(), first + kBatch);
    std::string requests;
    for (std::size_t i = first; i < last; ++i) requests += "ARTICLE " + std::to_string(numbers[i]) + "\r\n";
    if (!session.send(requests)) return fail("the reader closed the connection"), found;
    for (std::size_t i = first; i < last; ++i) {
      std::string reply;
      if (!session.line(&reply)) return fail("the reader closed the connection"), found;
      // A 220 reply stores the unstuffed article; 423 leaves the number out, as for a cancelled
      // article; any other reply stops with what was found so far.
      if (starts_with(reply, "220")) {
        if (!session.block(&found[numbers[i]])) return fail("the reader closed the connection in an article"), found;
      } else if (!starts_with(reply, "423")) {
        fail("ARTICLE " + std::to_string(numbers[i]) + " of " + group + ": " + reply);
        return found;
      }
    }
  }
  session.command("QUIT");
  return found;
}

std::optional<std::string> Inn2Server::article(const std::string& group, int number) {
  // Empty when the article is missing or the fetch failed.
  std::map<int, std::string> found = fetch(group, {number});
  if (found.count(number) == 0) return std::nullopt;
  return std::move(found[number]);
}

std::map<int, std::string> Inn2Server::articles(const std::string& group) {
  int low = 0, high = 0;
  {
    Session session(readerPort_);
    if (!select(session, group, &low, &high)) return {};
  }
  std::vector<int> numbers;
  // Every number from low to high is requested, and gaps simply stay absent; an empty group's "211
  // 0 1 0" gives low 1 and high 0, so nothing is fetched.
  for (int number = low; number <= high; ++number) numbers.push_back(number);
  return fetch(group, numbers);
}

bool Inn2Server::scenario() {
  const std::string big = "tarnwick.test.big";
  const std::string gap = "tarnwick.test.gap";
  for (const std::string& group : {big, kScenarioAccount.group, gap, std::string("tarnwick.test.empty")}) {
    if (!newgroup(group)) return false;
  }
  constexpr int kBigCount = 240;
  constexpr int kHugeAt = 120;
  // The exact counts and the post returning exactly {120} hold only for groups that start empty:
  // 119 articles, then one of about a megabyte as number 120, then 120 more for 240 in all.
  if (post_many(big, kHugeAt - 1, 4000, 20240613).size() != kHugeAt - 1) return false;
  std::mt19937 random(20240614);
  if (post(big, generated_body(random, 1000000, 0), "One megabyte article") != std::vector<int>{kHugeAt}) return false;
  if (post_many(big, kBigCount - kHugeAt, 4000, 20240615).size() != kBigCount - kHugeAt) return false;
  if (post_many(kScenarioAccount.group, 5, 2500, 20240616).size() != 5) return false;
  if (post_many(gap, 10, 2000, 20240617).size() != 10) return false;
  // Cancelling article 5 of the ten leaves a gap inside the group's range.
  return cancel(gap, 5);
}

// ---------------------------------------------------------------------------------------------

const char* const kPassEndGroup = "tarnwick.test.pass-end";

std::string pass_end_message() { return std::string("* ERROR: Invalid newsgroup (") + kPassEndGroup + ")"; }

std::string expected_submission(const std::string& recipient, const std::string& article) {
  // These two lines prefix every expected file; submissions() reads the recipient back from the
  // second.
  return "Return-Path:<>\nEnvelope-To: <" + recipient + ">\n" + article;
}

GatewayInstall::GatewayInstall(const std::string& root) : programDir_(root + "/program"), baseDir_(root + "/base") {
  ::mkdir(root.c_str(), 0755);
  ::mkdir(programDir_.c_str(), 0755);
  ::mkdir(baseDir_.c_str(), 0755);
  // mkdir results are ignored, so an existing directory is fine; the install counts only when
  // install_binary returns a path.
  installed_ = !install_binary(programDir_).empty();
}

void GatewayInstall::write_settings(const GatewaySettings& settings) const {
  std::string text = "GENERAL\n  SERVER: 127.0.0.1\n  PORT: " + std::to_string(settings.port) + "\n";
  if (!settings.user.empty()) text += "  AUTHUSER: " + settings.user + "\n";
  if (!settings.password.empty()) text += "  AUTHPASS: " + settings.password + "\n";
  text += "  INTERVAL: " + std::to_string(settings.interval_minutes) + "\nGROUPS\n";
  for (const GatewayGroup& group : settings.groups) text += "  " + group.name + ": " + group.recipient + "\n";
  write_file(programDir_ + "/tarnwick.settings", text);
}

std::optional<std::string> GatewayInstall::group_state(const std::string& group) const {
  const std::string path = programDir_ + "/groups/" + group + ".dat";
  // nullopt distinguishes a missing state file from an empty one.
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return read_file(path);
}

std::vector<Submission> GatewayInstall::submissions() const {
  std::vector<Submission> found;
  const std::string directory = baseDir_ + "/Submitted";
  for (const std::string& name : submitted_files(baseDir_)) {
    if (!is_submission(name)) continue;
    Submission submission;
    submission.name = name;
    const std::string prefix = "newsmessage-";
    // "newsmessage-12" gives 12, digits stopping at the first non-digit; other names give -1, and
    // non-digits after the prefix give 0.
    submission.number = name.compare(0, prefix.size(), prefix) == 0 ? std::atoi(name.c_str() + prefix.size()) : -1;
    submission.content = read_file(directory + "/" + name);
    const std::string envelope = "\nEnvelope-To: <";
    // The search includes the preceding LF, so Envelope-To is found only after a first line, as in
    // expected_submission(); without it the recipient stays empty.
    const std::size_t at = submission.content.find(envelope);
    if (at != std::string::npos) {
      const std::size_t from = at + envelope.size();
      const std::size_t to = submission.content.find(">\n", from);
      if (to != std::string::npos) submission.recipient = submission.content.substr(from, to - from);
    }
    found.push_back(std::move(submission));
  }
  return found;
}

std::vector<std::string> GatewayInstall::other_files() const {
  std::vector<std::string> names;
  for (const std::string& name : submitted_files(baseDir_)) {
    // Exactly the names submissions() skips.
    if (!is_submission(name)) names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------------------------------------

GatewayRun::GatewayRun(const GatewayInstall& install, const std::vector<ChildLimit>& limits)
    : child_(install.binary(), install.binary(), install.base_dir(), true, limits) {}

namespace {
std::chrono::milliseconds to_milliseconds(double seconds) {
  // Truncates toward zero: 1.5 gives 1500 ms, 0.0004 gives 0.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}
}  // namespace

bool GatewayRun::wait_for_output(const std::string& text, double seconds) {
  return child_.wait_for_output(text, to_milliseconds(seconds));
}

int GatewayRun::finish(double seconds) {
  // Closing standard input comes before waiting.
  child_.close_stdin();
  return wait_exit(seconds);
}

int GatewayRun::wait_exit(double seconds) {
  const int status = child_.wait_exit(to_milliseconds(seconds));
  // On -1 the child is killed at once, so it does not outlive the run; -1 is still returned.
  if (status == -1) child_.kill_now();
  return status;
}

}  // namespace testing_support
