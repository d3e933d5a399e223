// The POP3 client against a real Dovecot started privately for this suite.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/dovecot.h"
#include "pop3/pop_client.h"

namespace {

using hlb::EPopStatus;
using testing_support::DovecotServer;

// Message files are stored with LF line ends; Dovecot serves them with CR LF and
// dot-stuffed, and the client must give back exactly the stored bytes.
std::vector<std::string> corpus() {
  // eightBit holds every byte value from 1 to 255 except CR and LF, so the round trip covers
  // control and 8-bit bytes while LF stays the only line break in the stored text.
  std::string eightBit;
  for (int c = 1; c < 256; ++c) {
    if (c != '\r' && c != '\n') eightBit += static_cast<char>(c);
  }
  return {
      "Subject: plain\n\nHello.\n",
      "Subject: dots\n\n.\n..\n...\n.x\n.signature\n. \nend\n",
      "Subject: long line\n\n" + std::string(200000, 'L') + "\n",
      "Subject: eight bit\n\n" + eightBit + "\n\xe4\xf6\xfc\n",
      "Subject: empty body\n\n",
  };
}

class DovecotPop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server is created once per suite with four accounts. Only alice gets the corpus here;
    // bob, carol and dave get messages inside their own tests, so those tests do not change
    // alice's message count.
    server_ = new DovecotServer({{"alice", "secret"}, {"bob", "hunter2"}, {"carol", "pw"}, {"dave", "pw"}});
    // When Dovecot is not running, no messages are added; each test's SetUp goes through
    // DOVECOT_START_OR_SKIP on this same server.
    if (!server_->running()) return;
    for (const std::string& message : corpus()) server_->add_message("alice", message);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { DOVECOT_START_OR_SKIP(*server_); }

  // The Login result is not checked here; a refused login throws EPopStatus::Enum out of the
  // calling test.
  std::unique_ptr<hlb::PopClient> logged_in(const std::string& user, const std::string& password, bool apop) {
    auto client = std::make_unique<hlb::PopClient>();
    client->Connect("127.0.0.1", server_->port());
    client->Login(user, password, apop);
    return client;
  }

  static DovecotServer* server_;
};

DovecotServer* DovecotPop::server_ = nullptr;

TEST_F(DovecotPop, LoginsRightAndWrong) {
  const struct {
    const char* user;
    const char* password;
    bool apop;
    EPopStatus::Enum status;
    const char* method;
  } cases[] = {
      {"alice", "secret", true, EPopStatus::Authenticated, "APOP"},
      {"alice", "secret", false, EPopStatus::Authenticated, "PLAIN"},
      {"alice", "wrong", true, EPopStatus::LoginFailed, nullptr},
      {"alice", "wrong", false, EPopStatus::LoginFailed, nullptr},
      {"nobody-here", "secret", true, EPopStatus::LoginFailed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + (c.apop ? " apop" : " plain"));
    // logBefore marks where this case's log lines begin, so wait_for_log cannot match the entry
    // from an earlier case; alice logs in successfully twice.
    const std::size_t logBefore = server_->log().size();
    hlb::PopClient client;
    client.Connect("127.0.0.1", server_->port());
    EXPECT_EQ(client.status(), EPopStatus::Connected);
    // The APOP timestamp is there because apop is among the mechanisms.
    EXPECT_NE(client.greeting().find('<'), std::string::npos) << client.greeting();
    // A refused Login throws; the exception is swallowed here so the status and the last line can
    // be checked afterwards.
    try {
      client.Login(c.user, c.password, c.apop);
    } catch (EPopStatus::Enum) {
    }
    EXPECT_EQ(client.status(), c.status);
    if (c.status == EPopStatus::LoginFailed) {
      EXPECT_FALSE(client.is_open());
      EXPECT_EQ(client.lastLine(), "-ERR [AUTH] Authentication failed.");
    } else {
      client.Quit();
      // Only successful logins are searched for, and only in the log written after logBefore;
      // PLAIN is what USER/PASS is expected to appear as.
      EXPECT_TRUE(server_->wait_for_log(std::string("user=<") + c.user + ">, method=" + c.method, logBefore))
          << server_->log().substr(logBefore);
    }
  }
}

TEST_F(DovecotPop, StatAndRetrieveGiveBackTheStoredBytes) {
  const std::vector<std::string> messages = corpus();
  // Both login methods must give back the same bytes. Message numbers start at 1, so message i + 1
  // is corpus index i.
  for (bool apop : {true, false}) {
    auto client = logged_in("alice", "secret", apop);
    EXPECT_EQ(client->Stat(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i + 1));
      std::ostringstream out;
      client->Retrieve(i + 1, out);
      // EXPECT_TRUE with == keeps a failure from printing the 200000-byte line; only the two sizes
      // are shown.
      EXPECT_TRUE(out.str() == messages[i]) << "got " << out.str().size() << " bytes, stored "
                                            << messages[i].size();
    }
    // The session is still in step after every message.
    EXPECT_EQ(client->Stat(), messages.size());
    std::ostringstream out;
    // One past the last message must be refused with CommandFailed and a line starting "-ERR";
    // rfind with position 0 tests that prefix.
    EXPECT_THROW(client->Retrieve(messages.size() + 1, out), EPopStatus::Enum);
    EXPECT_EQ(client->status(), EPopStatus::CommandFailed);
    EXPECT_EQ(client->lastLine().rfind("-ERR", 0), 0u) << client->lastLine();
    client->Quit();
  }
}

TEST_F(DovecotPop, TwentyMegabyteMessage) {
  std::string big = "Subject: big\n\n";
  std::string line;
  // Builds just over 20 MiB of numbered lines. Every seventh line has " ." in mid-line and every
  // thousandth starts with a dot; for example, i = 0 gives ".0 ." followed by 70 'a' and LF, so
  // dot-stuffing occurs throughout.
  for (int i = 0; big.size() < 20 * 1024 * 1024; ++i) {
    line = std::to_string(i) + (i % 7 == 0 ? " ." : "") + std::string(70, static_cast<char>('a' + i % 26)) + "\n";
    if (i % 1000 == 0) line = "." + line;
    big += line;
  }
  // dave's mailbox is used only here, so this message is number 1.
  ASSERT_TRUE(server_->add_message("dave", big));
  auto client = logged_in("dave", "pw", true);
  std::ostringstream out;
  client->Retrieve(1, out);
  // The sizes are compared first, so a failure shows lengths instead of dumping 20 MiB.
  EXPECT_EQ(out.str().size(), big.size());
  EXPECT_TRUE(out.str() == big);
  client->Quit();
}

TEST_F(DovecotPop, DeleteIsCommittedOnlyByQuit) {
  // bob and carol each get the same three messages: carol checks that dropping the session rolls
  // back, bob checks that QUIT commits.
  for (const char* text : {"Subject: one\n\n1\n", "Subject: two\n\n2\n", "Subject: three\n\n3\n"}) {
    ASSERT_TRUE(server_->add_message("bob", text));
    ASSERT_TRUE(server_->add_message("carol", text));
  }
  {
    // Destroyed without QUIT: Dovecot rolls the deletion back.
    auto client = logged_in("carol", "pw", true);
    EXPECT_TRUE(client->Delete(2));
  }
  {
    auto client = logged_in("carol", "pw", true);
    // All three messages must still be there after the earlier session was destroyed without QUIT.
    EXPECT_EQ(client->Stat(), 3u);
    client->Quit();
  }
  {
    auto client = logged_in("bob", "hunter2", false);
    EXPECT_TRUE(client->Delete(2));
    // A deleted message is gone for the rest of the session already.
    EXPECT_THROW(client->Delete(2), EPopStatus::Enum);
    EXPECT_EQ(client->status(), EPopStatus::CommandFailed);
    // The refusal ended the session with QUIT, which commits the first deletion.
    client->Quit();
  }
  auto client = logged_in("bob", "hunter2", true);
  // After the commit the messages are numbered again, so the former message 3 is now number 2.
  EXPECT_EQ(client->Stat(), 2u);
  std::ostringstream second;
  client->Retrieve(2, second);
  EXPECT_EQ(second.str(), "Subject: three\n\n3\n");
  client->Quit();
  // The stored mailbox itself must hold only messages one and three, in that order.
  const std::vector<std::string> left = server_->messages("bob");
  EXPECT_EQ(left, (std::vector<std::string>{"Subject: one\n\n1\n", "Subject: three\n\n3\n"}));
}

}  // namespace
