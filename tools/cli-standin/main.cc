// tarnwick-cli-standin: a TEST STAND-IN for the mail server's command-line
// administration port, not a part of Tarnwick and never installed. The end-to-end
// tests of `tarnwick-admin cli` start it on 127.0.0.1 because no real mail server
// is available to them.
//
// It keeps a little state in memory: two domains, a few accounts with passwords
// and settings. It speaks the server side of the protocol as the client expects
// it: a greeting with an APOP timestamp, APOP or user/pass login for "admin",
// "inline", 200/201 answers, 5xx refusals, 515 for a wrong account password. It
// shares no code with the client library (its own tokenizer, no digest code: the
// APOP digest of the one admin password it accepts that way is a constant).
//
//   tarnwick-cli-standin [--port-file FILE] [--no-apop]
// listens on a free port of 127.0.0.1, writes the port number to FILE (default
// "standin.port" in the working directory), and serves
// one connection after another until it is killed. The admin password is
// "secret" unless TARNWICK_STANDIN_PASSWORD says otherwise (APOP then is refused).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const char kTimestamp[] = "<4242.1700000000@standin.invalid>";
// MD5 of kTimestamp followed by "secret", computed once with md5sum(1).
const char kSecretDigest[] = "baa61bd6df7f90910ebbab0168da8c04";

struct Account {
  std::string password;
  std::string realName;
};

struct State {
  std::map<std::string, std::map<std::string, Account>> domains = {
      {"example.com", {{"bob", {"bobpass", "Bob Smith"}}, {"alice", {"alicepass", "Alice \\\"Al\\\" Jones"}}}},
      {"test.org", {{"carol", {"carolpass", "Carol"}}}},
  };
  std::vector<std::string> log;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Words separated by spaces; a word in double quotes may hold spaces (no escapes).
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      out.push_back(line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      const std::size_t end = line.find(' ', i);
      out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? line.size() : end;
    }
  }
  return out;
}

// "bob@example.com" or "bob" (in the main domain).
bool split_account(const std::string& name, std::string& user, std::string& domain) {
  const std::size_t at = name.find('@');
  user = name.substr(0, at);
  domain = at == std::string::npos ? "example.com" : name.substr(at + 1);
  return !user.empty();
}

class Connection {
 public:
  Connection(int fd, State& state, const std::string& password, bool apop)
      : fd_(fd), state_(state), password_(password), apop_(apop) {}

  void run() {
    if (!send(std::string("200 CommuniGate Pro stand-in ready") + (apop_ ? std::string(" ") + kTimestamp : "") +
              "\r\n")) {
      return;
    }
    std::string line;
    while (read_line(line)) {
      if (!answer(line)) return;
    }
  }

 private:
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_line(std::string& line) {
    for (;;) {
      const std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool data(const std::string& value) {
    // Outside inline mode the value follows on a line of its own.
    return inline_ ? send("201 " + value + "\r\n") : send("200 data follow\r\n" + value + "\r\n");
  }

  bool answer(const std::string& line) {
    const std::vector<std::string> w = words(line);
    const std::string verb = w.empty() ? "" : lower(w[0]);
    if (verb == "quit") {
      send("200 bye\r\n");
      return false;
    }
    if (!loggedIn_) {
      if (verb == "user" && w.size() == 2) {
        user_ = w[1];
        return send("300 please send the password\r\n");
      }
      if (verb == "pass" && !user_.empty()) {
        const std::string given = line.size() > 5 ? line.substr(5) : "";
        loggedIn_ = user_ == "admin" && given == password_;
        return send(loggedIn_ ? "200 logged in\r\n" : "515 incorrect password or account name\r\n");
      }
      if (verb == "apop" && w.size() == 3) {
        loggedIn_ = apop_ && w[1] == "admin" && w[2] == kSecretDigest;
        return send(loggedIn_ ? "200 logged in\r\n" : "515 incorrect password or account name\r\n");
      }
      return send("500 log in first\r\n");
    }
    if (verb == "inline") {
      inline_ = true;
      return send("200 inline mode\r\n");
    }
    if (verb == "listdomains") {
      std::string list = "(";
      for (const auto& domain : state_.domains) list += (list.size() > 1 ? "," : "") + domain.first;
      return data(list + ")");
    }
    if (verb == "maindomainname") return data("example.com");
    if (verb == "getdomainsettings" && w.size() == 2) {
      if (!state_.domains.count(w[1])) return send("500 Unknown domain name\r\n");
      return data("{DomainAccessModes=All;MaxAccounts=100;}");
    }
    if (verb == "listaccounts") {
      const std::string domain = w.size() > 1 ? w[1] : "example.com";
      if (!state_.domains.count(domain)) return send("500 Unknown domain name\r\n");
      std::string dict = "{";
      for (const auto& account : state_.domains[domain]) dict += account.first + "=macnt;";
      return data(dict + "}");
    }
    std::string user, domain;
    if (verb == "getaccountsettings" && w.size() == 2 && split_account(w[1], user, domain)) {
      if (!state_.domains[domain].count(user)) return send("513 Unknown user account\r\n");
      return data("{RealName=\"" + state_.domains[domain][user].realName + "\";MaxAccountSize=100M;}");
    }
    if (verb == "createaccount" && w.size() >= 2 && split_account(w[1], user, domain)) {
      if (!state_.domains.count(domain)) return send("500 Unknown domain name\r\n");
      if (state_.domains[domain].count(user)) return send("500 account with this name already exists\r\n");
      state_.domains[domain][user] = Account{"", user};
      return send("200 OK\r\n");
    }
    if (verb == "deleteaccount" && w.size() == 2 && split_account(w[1], user, domain)) {
      if (!state_.domains[domain].erase(user)) return send("513 Unknown user account\r\n");
      return send("200 OK\r\n");
    }
    if (verb == "setaccountpassword" && w.size() == 4 && lower(w[2]) == "to" && split_account(w[1], user, domain)) {
      if (!state_.domains[domain].count(user)) return send("513 Unknown user account\r\n");
      state_.domains[domain][user].password = w[3];
      return send("200 OK\r\n");
    }
    if (verb == "verifyaccountpassword" && w.size() == 4 && lower(w[2]) == "password" &&
        split_account(w[1], user, domain)) {
      if (!state_.domains[domain].count(user)) return send("513 Unknown user account\r\n");
      return send(state_.domains[domain][user].password == w[3] ? "200 OK\r\n" : "515 Incorrect password\r\n");
    }
    if (verb == "writelog" && w.size() == 3) {
      state_.log.push_back(w[2]);
      return send("200 OK\r\n");
    }
    if (verb == "getserverrules") return send("200 OK\r\n");
    return send("500 unknown command\r\n");
  }

  int fd_;
  State& state_;
  const std::string password_;
  const bool apop_;
  std::string buffer_;
  std::string user_;
  bool loggedIn_ = false;
  bool inline_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string portFile = "standin.port";
  bool apop = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (arg == "--no-apop") {
      apop = false;
    } else {
      std::fprintf(stderr, "usage: tarnwick-cli-standin [--port-file FILE] [--no-apop]\n");
      return 2;
    }
  }
  std::string password = "secret";
  if (const char* given = std::getenv("TARNWICK_STANDIN_PASSWORD")) {
    password = given;
    apop = apop && password == "secret";
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("tarnwick-cli-standin: listen");
    return 1;
  }
  {
    const std::string temporary = portFile + ".tmp";
    std::ofstream out(temporary);
    out << ntohs(address.sin_port) << "\n";
    out.close();
    if (!out || std::rename(temporary.c_str(), portFile.c_str()) != 0) {
      std::perror("tarnwick-cli-standin: port file");
      return 1;
    }
  }
  State state;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection(fd, state, password, apop).run();
    ::close(fd);
  }
}
