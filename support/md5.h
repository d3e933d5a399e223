// MD5 message digest (RFC 1321), used for APOP logins to POP3 servers and to the
// mail server's command-line port, where the server sends a timestamp and the
// client answers with the digest of timestamp and password.
//
// `Md5` is an incremental digest over any number of `update` calls; `md5_hex` is
// the one-shot form with the 32 lower-case hexadecimal digits those logins send.
// An Md5 object belongs to one thread; the free functions keep no state and may
// be called from any thread. MD5 is kept for these protocols only: it is not a
// safe hash for anything new.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hlb {

class Md5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  Md5();

  void update(const void* data, std::size_t length);
  void update(const std::string& text) { update(text.data(), text.size()); }

  // Pads, returns the digest and resets the object for a new message.
  Digest finish();

 private:
  void transform(const std::uint8_t* block);

  std::uint32_t state_[4];
  std::uint64_t length_ = 0;  // bytes seen so far
  std::uint8_t buffer_[64];
};

// Lower-case hexadecimal text of a digest: two digits per byte.
std::string md5_hex(const Md5::Digest& digest);

// The digest of `text` as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& text);

}  // namespace hlb
