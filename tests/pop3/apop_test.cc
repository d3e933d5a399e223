#include "pop3/apop.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Digests below were computed outside this library, so a fault in the MD5 code
// and one in the timestamp cut cannot cancel out.
TEST(ApopCommand, BuildsTheLineFromTheFirstTimestamp) {
  const struct {
    const char* greeting;
    const char* user;
    const char* password;
    const char* line;
  } cases[] = {
      // RFC 1939's own example.
      {"+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", "mrose", "tanstaaf",
       "APOP mrose c4c9334bac560ecc979e58001b3e22fb"},
      // Two timestamps: the first "<" and the first ">" after it.
      {"+OK <a@b> then <c@d>", "alice", "secret", "APOP alice 5875219ef9d1e1ff4d24471ba0f0869c"},
      // A ">" before the first "<" is not the end of the timestamp.
      {"+OK ready> <ts> trailing", "u", "pw", "APOP u 687eeb3f479153c93e89d660afccc6c7"},
      // A "<" inside the timestamp stays part of it.
      {"+OK <x <y> z", "u", "pw", "APOP u 21d6f2acecbcd2fcc02c8eb023f829a0"},
      // An empty password digests the timestamp alone.
      {"+OK <1.2@h>", "bob", "", "APOP bob d47c092fd413996d29e49b3588c8c546"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    EXPECT_EQ(hlb::ApopCommand(c.greeting, c.user, c.password), c.line);
  }
}

TEST(ApopCommand, GreetingWithoutTimestampThrowsTheCString) {
  for (const char* greeting : {"+OK POP3 ready", "+OK <unterminated", "+OK ready> no open", ""}) {
    SCOPED_TRACE(greeting);
    try {
      hlb::ApopCommand(greeting, "alice", "pw");
      ADD_FAILURE() << "no exception";
    } catch (const char* message) {
      EXPECT_STREQ(message, "Invalid Server Prompt");
    }
  }
}

}  // namespace
