/*
 * Builds the RFC 1939 APOP login line from the greeting's angle-bracket timestamp, the user name
 * and the password.
 */
#include "pop3/apop.h"

#include "support/md5.h"

namespace hlb {

string ApopCommand(const string& greeting, const string& user, const string& password) {
  const std::string::size_type open = greeting.find('<');
  if (open == std::string::npos) throw "Invalid Server Prompt";
  const std::string::size_type close = greeting.find('>', open);
  if (close == std::string::npos) throw "Invalid Server Prompt";
  // The timestamp keeps both brackets, as "<...>", and the password is appended straight after it.
  const std::string timestamp = greeting.substr(open, close - open + 1);
  return string("APOP ") + user + " " + md5_hex(timestamp + password);
}

}  // namespace hlb
