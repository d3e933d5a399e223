#include "gateway/settings.h"

#include <cstring>
#include <iostream>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "gateway/output.h"
#include "support/files.h"
#include "support/numbers.h"

namespace gateway {

namespace {

constexpr const char* kBlanks = " \t";

bool starts_with_ignoring_case(const std::string& text, std::size_t at, const char* word) {
  const std::size_t length = std::strlen(word);
  if (text.size() - at < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (hlb::lower_case(static_cast<unsigned char>(text[at + i])) !=
        hlb::lower_case(static_cast<unsigned char>(word[i])))
      return false;
  }
  return true;
}

std::int32_t clamp_to_int32(long long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

bool resolve_ipv4(const std::string& name, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
    return false;
  address = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr;
  ::freeaddrinfo(results);
  return true;
}

// The line as the invalid-section message shows it. A password entry that lost its
// indentation reads as a header; its value must not reach the log.
std::string printable_header(const std::string& line) {
  if (!starts_with_ignoring_case(line, 0, "AUTHPASS")) return line;
  const std::size_t colon = line.find(':');
  return (colon == std::string::npos ? line.substr(0, 8) : line.substr(0, colon + 1)) + " *****";
}

}  // namespace

hlb::string entry_value(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return hlb::string();
  // The byte after the colon is the separator of "KEY: value" and is skipped unseen.
  const std::size_t first = line.find_first_not_of(kBlanks, colon + 2 > line.size() ? line.size() : colon + 2);
  if (first == std::string::npos) return hlb::string();
  const std::size_t last = line.find_last_not_of(kBlanks);
  return hlb::string(line.substr(first, last - first + 1));
}

Settings& Settings::instance() {
  static Settings settings;
  return settings;
}

Settings::Settings() { std::memset(&serverAddress, 0, sizeof serverAddress); }

bool Settings::load(const hlb::string& settingsPath) {
  path = settingsPath;
  return reload();
}

bool Settings::reload() {
  const std::int32_t modified = hlb::file_mtime(path);
  if (modified != -1) {
    if (modified == lastModified) return false;
    // Recorded before the open, so a file that exists but cannot be opened is not
    // retried until it changes; a missing file is reported at every attempt.
    lastModified = modified;
  }
  hlb::ifstream file(path, std::ios_base::in | std::ios_base::binary);
  if (!file.is_open()) {
    std::cerr << "Settings Parser: Unable to open file\n" << std::flush;
    return false;
  }

  groups.clear();
  authUser.clear();
  authPassword.clear();
  interval = 60;
  hlb::string serverName;
  long port = 0;

  std::string line;
  // A last line without a line end comes back with eof alone, so the loop still sees it.
  while (hlb::getline(file, line)) parse_line(line, serverName, port);

  if (serverName.empty() || port == 0)
    print_line("* Error, no news server or port specified in settings file");
  in_addr address{};
  if (!resolve_ipv4(serverName, address)) {
    print_line("* Error, invalid news server specified in settings file");
  } else {
    std::memset(&serverAddress, 0, sizeof serverAddress);
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    serverAddress.sin_addr = address;
  }
  return true;
}

void Settings::parse_line(const std::string& line, hlb::string& serverName, long& port) {
  if (line.empty() || line[0] == ';') return;
  const std::size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string::npos || line[first] == ';') return;

  if (first == 0) {
    if (starts_with_ignoring_case(line, 0, "GENERAL")) {
      currentSection = GENERAL;
    } else if (starts_with_ignoring_case(line, 0, "GROUPS")) {
      currentSection = GROUPS;
    } else {
      currentSection = NONE;
      print_line("* Settings Parser: Invalid Section Found (" + printable_header(line) + ")");
    }
    return;
  }

  switch (currentSection) {
    case GENERAL:
      if (starts_with_ignoring_case(line, first, "SERVER")) {
        serverName = entry_value(line);
      } else if (starts_with_ignoring_case(line, first, "PORT")) {
        port = hlb::leading_number<long>(entry_value(line), hlb::kLikeStrtol);
      } else if (starts_with_ignoring_case(line, first, "AUTHUSER")) {
        authUser = entry_value(line);
      } else if (starts_with_ignoring_case(line, first, "AUTHPASS")) {
        authPassword = entry_value(line);
      } else if (starts_with_ignoring_case(line, first, "INTERVAL")) {
        // Minutes read to 32 bits first, so that the seconds cannot overflow on the way.
        interval = clamp_to_int32(
            static_cast<long long>(hlb::leading_number<std::int32_t>(entry_value(line), hlb::kLikeStrtol)) * 60);
      }
      break;
    case GROUPS: {
      const std::size_t colon = line.find(':', first);
      hlb::string name(line.substr(first, colon == std::string::npos ? std::string::npos : colon - first));
      hlb::string recipient = entry_value(line);
      if (!name.empty() && !recipient.empty()) groups.push_back(GroupEntry{name, recipient});
      break;
    }
    case NONE:
      break;
  }
}

}  // namespace gateway
