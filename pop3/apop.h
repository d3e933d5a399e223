// The APOP login line (RFC 1939), shared by the POP3 client and the mail server's
// command-line login, which answers the same kind of greeting timestamp.
//
// Stateless; any thread may call it.
#pragma once

#include "support/string.h"

namespace hlb {

// "APOP " + user + " " + the lower-case hexadecimal MD5 of the greeting's first
// timestamp (from its first "<" through the first ">" after it) followed by the
// password. A greeting without such a timestamp throws the C string
// "Invalid Server Prompt" (a `const char*`, not a status value), which callers
// catch to fall back to a plain login or to report their own failure.
//
// The line is returned as built: a caller that sends it must still refuse a user
// name holding CR, LF or NUL, which would end the line early on the wire.
string ApopCommand(const string& greeting, const string& user, const string& password);

}  // namespace hlb
