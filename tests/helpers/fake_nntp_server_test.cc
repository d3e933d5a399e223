// Self-test of the substitute NNTP server that the gateway's tests rely on.
#include "helpers/fake_nntp_server.h"

#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sockets.h"

namespace {

using testing_support::FakeNntpOptions;
using testing_support::FakeNntpServer;
using testing_support::nntp_article_reply;

// A client connection to the substitute server over the library's own sockets.
class Client {
 public:
  // Connecting is always bounded by 2000 ms; `timeout_ms` bounds only later receives. A failed
  // connect closes the descriptor here, so the destructor closes only a connected one.
  explicit Client(const FakeNntpServer& server, int timeout_ms = 2000) : timeout_ms_(timeout_ms) {
    fd_ = hlb::socket_create(false);
    connected_ = hlb::socket_connect_within(fd_, hlb::socket_address(server.address(), server.port()), 2000, nullptr);
    if (!connected_ && fd_ >= 0) ::close(fd_);
  }
  ~Client() {
    if (connected_) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // One receive; "" once the connection is gone.
  std::string receive() {
    std::string chunk;
    // Any failed or timed-out receive marks the client gone, so every later call returns "" at
    // once.
    if (!connected_ || !hlb::socket_receive_within(fd_, chunk, timeout_ms_, nullptr)) connected_ = false;
    return chunk;
  }
  // Everything until `ending` has arrived (or the connection is gone).
  std::string receive_until(const std::string& ending) {
    std::string all;
    // Keeps appending until the collected text ends with `ending`; a close or timeout ends the
    // loop early with whatever arrived, which is how the fault tests collect a cut reply.
    while (connected_ && (all.size() < ending.size() || all.compare(all.size() - ending.size(), ending.size(), ending) != 0)) {
      if (!hlb::socket_receive_append_within(fd_, all, timeout_ms_, nullptr)) connected_ = false;
    }
    return all;
  }
  // The default ending suits one-line status replies; multi-line ARTICLE replies need "\r\n.\r\n".
  std::string command(const std::string& line, const std::string& ending = "\r\n") {
    if (!connected_ || !hlb::socket_send(fd_, line, true)) {
      connected_ = false;
      return "";
    }
    return receive_until(ending);
  }

 private:
  int timeout_ms_;
  int fd_ = -1;
  bool connected_ = false;
};

FakeNntpOptions news_options() {
  FakeNntpOptions options;
  // Article 12 has lines that begin with dots and a last line without LF, so dot-stuffing and line
  // ending are both exercised.
  options.groups["local.test"].articles = {{10, "Subject: one\n\nbody\n"},
                                          {12, "Subject: dots\n\n.\n..\n.leading\nlast"}};
  options.groups["local.auth"].articles = {{1, "Subject: secret\n\nx\n"}};
  options.groups["local.auth"].requires_auth = true;
  // Indexing the map creates the group with no articles, which gives the computed empty reply "211
  // 0 1 0 local.empty".
  options.groups["local.empty"];
  options.groups["local.odd"].group_reply = "211 3 12 10 local.odd";
  return options;
}

TEST(NntpArticleReply, DotStuffsAndEndsEveryLineWithCrLf) {
  // ".", ".." and ".leading" each gain one dot, and the unterminated "last" still gets CR LF
  // before the "." line; empty text yields only the status line and the terminator.
  EXPECT_EQ(nntp_article_reply(12, "Subject: dots\n\n.\n..\n.leading\nlast"),
            "220 12 <12@fake.invalid>\r\nSubject: dots\r\n\r\n..\r\n...\r\n..leading\r\nlast\r\n.\r\n");
  EXPECT_EQ(nntp_article_reply(3, "", "223"), "223 3 <3@fake.invalid>\r\n.\r\n");
}

struct Step {
  std::string command;
  std::string reply;
};

TEST(FakeNntpServer, ReaderSessionRecordsCommandsAndAnswersByScript) {
  FakeNntpServer server(news_options());
  ASSERT_NE(server.port(), 0);
  const std::vector<Step> steps = {
      {"MODE READER", "200 reader mode\r\n"},
      {"ARTICLE 10", "412 No newsgroup selected\r\n"},
      {"GROUP no.such", "411 No such group\r\n"},
      {"GROUP local.empty", "211 0 1 0 local.empty\r\n"},
      {"GROUP local.odd", "211 3 12 10 local.odd\r\n"},
      {"GROUP local.test", "211 2 10 12 local.test\r\n"},
      {"ARTICLE 11", "423 No such article number\r\n"},
      {"ARTICLE 12", nntp_article_reply(12, "Subject: dots\n\n.\n..\n.leading\nlast")},
      {"ARTICLE 10", nntp_article_reply(10, "Subject: one\n\nbody\n")},
      {"GROUP local.auth", "480 Authentication required\r\n"},
      {"AUTHINFO USER reader", "381 Enter password\r\n"},
      {"AUTHINFO PASS wrong", "481 Authentication failed\r\n"},
      {"GROUP local.auth", "480 Authentication required\r\n"},
      {"AUTHINFO USER reader", "381 Enter password\r\n"},
      {"AUTHINFO PASS secret", "281 Authentication succeeded\r\n"},
      {"GROUP local.auth", "211 1 1 1 local.auth\r\n"},
      {"QUIT", "205 bye\r\n"},
  };
  {
    Client client(server);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.receive_until("\r\n"), "200 fake news server ready\r\n");
    for (const Step& step : steps) {
      // Only the "220" replies are multi-line and must be read up to the terminator line; every
      // other reply ends at its first CR LF.
      const bool article = step.reply.compare(0, 3, "220") == 0;
      EXPECT_EQ(client.command(step.command, article ? "\r\n.\r\n" : "\r\n"), step.reply) << step.command;
    }
    // The server closes after answering QUIT, so the next receive returns "".
    EXPECT_EQ(client.receive(), "");  // closed after QUIT
  }
  // Waiting for the connection to be served to its end makes the command list complete before it
  // is compared.
  ASSERT_TRUE(server.wait_closed(1));
  std::vector<std::string> sent;
  for (const Step& step : steps) sent.push_back(step.command);
  EXPECT_EQ(server.commands(), sent);
  EXPECT_EQ(server.connections(), 1);
}

TEST(FakeNntpServer, SplitOffsetsReallySplitTheClientsReceives) {
  FakeNntpOptions options = news_options();
  options.article_code = "221";
  const std::string greeting = "200 fake news server ready\r\n";
  const std::string article = nntp_article_reply(10, "Subject: one\n\nbody\n", "221");
  // Cut the greeting between its CR and LF, and the article twice.
  const std::size_t article_start = greeting.size() + std::string("211 2 10 12 local.test\r\n").size();
  options.split.offsets = {greeting.size() - 1, article_start + 5, article_start + 30};
  FakeNntpServer server(options);
  Client client(server);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.receive(), greeting.substr(0, greeting.size() - 1));
  EXPECT_EQ(client.receive(), "\n");
  ASSERT_EQ(client.command("GROUP local.test"), "211 2 10 12 local.test\r\n");
  // Passing the article's first 5 bytes as the ending returns right after the first write, so each
  // following receive shows exactly one piece.
  EXPECT_EQ(client.command("ARTICLE 10", article.substr(0, 5)), article.substr(0, 5));
  EXPECT_EQ(client.receive(), article.substr(5, 25));
  EXPECT_EQ(client.receive(), article.substr(30));
}

TEST(FakeNntpServer, InjectedConnectionFaults) {
  const std::string article = nntp_article_reply(12, "Subject: dots\n\n.\n..\n.leading\nlast");
  {
    // Each fault case gets its own server in its own scope, so the previous server is stopped
    // before the next starts.
    SCOPED_TRACE("close after greeting, first connection only");
    FakeNntpOptions options = news_options();
    options.close_after_greeting.enabled = true;
    options.close_after_greeting.connection = 0;
    FakeNntpServer server(options);
    Client first(server);
    EXPECT_EQ(first.receive_until("\r\n"), "200 fake news server ready\r\n");
    // Only connection index 0 is closed after the greeting; the second client, index 1, is served
    // normally.
    EXPECT_EQ(first.receive(), "");
    Client second(server);
    second.receive_until("\r\n");
    EXPECT_EQ(second.command("MODE READER"), "200 reader mode\r\n");
  }
  {
    SCOPED_TRACE("drop inside an article");
    FakeNntpOptions options = news_options();
    options.drop.group = "local.test";
    options.drop.article = 12;
    options.drop.after_bytes = 40;
    FakeNntpServer server(options);
    Client client(server);
    client.receive_until("\r\n");
    client.command("GROUP local.test");
    // "never" cannot match, so the read lasts until the server closes the connection, and exactly
    // the first 40 bytes of the reply have arrived.
    EXPECT_EQ(client.command("ARTICLE 12", "never"), article.substr(0, 40));
    EXPECT_FALSE(client.connected());
  }
  {
    SCOPED_TRACE("stall at the third command");
    FakeNntpOptions options = news_options();
    options.stall.command = 2;
    FakeNntpServer server(options);
    // A 300 ms receive timeout lets the stalled command fail quickly instead of after the default
    // 2000 ms.
    Client client(server, 300);
    client.receive_until("\r\n");
    client.command("MODE READER");
    client.command("GROUP local.test");
    EXPECT_EQ(client.command("ARTICLE 10"), "");  // the receive times out
    // The stalled command is still recorded, though never answered.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"MODE READER", "GROUP local.test", "ARTICLE 10"}));
  }
}

}  // namespace
