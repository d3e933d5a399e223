/*
 * Encodes bytes as base64 with the standard alphabet and "=" padding. It decodes base64 in two
 * ways: a lenient reading that skips unknown characters and treats a short final group as padded,
 * and a strict reading that accepts only canonical text. Encoding packs each three bytes into 24
 * bits and emits four 6-bit characters. Both decoders share one lookup table, built on first use,
 * that maps each byte to its value, to 64 for "=", or to 255.
 */
#include "cgp/data/base64.h"

namespace cgp {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, 64 for "=", 255 for anything else.
struct DecodeTable {
  unsigned char value[256];
  DecodeTable() {
    for (int i = 0; i < 256; ++i) value[i] = 255;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('=')] = 64;
  }
};

const DecodeTable& table() {
  // Constructed once, on the first call to table().
  static const DecodeTable instance;
  return instance;
}

}  // namespace

std::string base64_encode(const std::string& bytes) {
  std::string out;
  // Reserves four characters per started group of three bytes. For example, 4 bytes reserve
  // (6/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; i + 3 <= size; i += 3) {
    const unsigned long n = (static_cast<unsigned long>(byte(i)) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte gives two characters plus "==": 'A' (0x41) gives n = 0x410000, which yields
  // indices 16 and 16, so "QQ==". Two leftover bytes give three characters plus "=".
  if (size - i == 1) {
    const unsigned long n = static_cast<unsigned long>(byte(i)) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (size - i == 2) {
    const unsigned long n = (static_cast<unsigned long>(byte(i)) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_decode_lenient(const std::string& text) {
  const DecodeTable& t = table();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned char group[4];
  int filled = 0;
  const auto flush = [&out, &group](int count) {
    // The &63 below turns a padding value of 64 into zero bits. Output stops at the first padded
    // position among the last two, so one "=" in the third slot yields one byte. For example, "QQ"
    // decodes to 0x41.
    for (int k = count; k < 4; ++k) group[k] = 64;  // missing positions count as "="
    const unsigned long n = (static_cast<unsigned long>(group[0] & 63) << 18) |
                            (static_cast<unsigned long>(group[1] & 63) << 12) |
                            (static_cast<unsigned long>(group[2] & 63) << 6) | (group[3] & 63);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (group[2] == 64) return;
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (group[3] == 64) return;
    out.push_back(static_cast<char>(n & 0xFF));
  };
  for (const char c : text) {
    const unsigned char v = t.value[static_cast<unsigned char>(c)];
    // Line breaks, blanks and any other byte outside the alphabet are skipped without breaking the
    // grouping.
    if (v == 255) continue;
    group[filled++] = v;
    if (filled == 4) {
      flush(4);
      filled = 0;
    }
  }
  if (filled > 0) flush(filled);
  return out;
}

bool base64_decode_strict(const std::string& text, std::string& bytes) {
  const DecodeTable& t = table();
  bytes.clear();
  // Rejects the text unless its length is a multiple of four, before any decoding.
  if (text.size() % 4 != 0) return false;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned char v[4];
    for (int k = 0; k < 4; ++k) v[k] = t.value[static_cast<unsigned char>(text[i + k])];
    const bool last = i + 4 == text.size();
    for (int k = 0; k < 4; ++k) {
      if (v[k] == 255) return false;
    }
    // The first two positions can never be padding, a pad may not be followed by a non-pad, and
    // padding may appear only in the final group.
    if (v[0] == 64 || v[1] == 64) return false;
    if (v[2] == 64 && v[3] != 64) return false;
    if ((v[2] == 64 || v[3] == 64) && !last) return false;
    const unsigned long n = (static_cast<unsigned long>(v[0]) << 18) | (static_cast<unsigned long>(v[1]) << 12) |
                            (static_cast<unsigned long>(v[2] & 63) << 6) | (v[3] & 63);
    bytes.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (v[2] == 64) {
      // Rejects leftover bits that no byte carries: "QQ==" decodes to 0x41, but "QR==" leaves bits
      // set and is refused.
      if ((n & 0xFFFF) != 0) return false;  // bits that no byte carries
      break;
    }
    bytes.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (v[3] == 64) {
      if ((n & 0xFF) != 0) return false;
      break;
    }
    bytes.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

}  // namespace cgp
