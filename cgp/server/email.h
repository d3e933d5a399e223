// Mail addresses as the server-data and router code pass them around.
//
// An Address is a local part and a domain, kept apart; EMail prints one as
// local part, "@", domain. Plain values: any thread may use its own.
#pragma once

#include <ostream>

#include "support/string.h"

namespace cgp {

struct Address {
  Address() = default;
  Address(const hlb::string& local_, const hlb::string& domain_) : local(local_), domain(domain_) {}
  // Splits at the first "@"; without one the whole text is the local part.
  static Address parse(const hlb::string& text);
  hlb::string text() const { return local + "@" + domain; }
  bool operator==(const Address& other) const { return local == other.local && domain == other.domain; }
  bool operator!=(const Address& other) const { return !(*this == other); }

  hlb::string local;
  hlb::string domain;
};

// `os << EMail(local, domain)`: the address as local part, "@", domain. Holds
// references: print it before the strings go away.
class EMail : public hlb::ostream_func {
 public:
  EMail(const hlb::string& local_, const hlb::string& domain_) : local(local_), domain(domain_) {}
  explicit EMail(const Address& address) : local(address.local), domain(address.domain) {}
  std::ostream& apply(std::ostream& os) const override { return os << local << '@' << domain; }

  const hlb::string& local;
  const hlb::string& domain;
};

// The library's lower-case copy of `text` (A-Z and a few bytes of the upper half).
hlb::string lowered(const hlb::string& text);

}  // namespace cgp
