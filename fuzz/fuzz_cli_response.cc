// The CLI session's response reader on arbitrary server bytes: the input is what
// the server sends on a socket pair (first byte: inline mode or not); the session
// reads responses and their data until it fails. Every failure must be a
// CLIException, and the session must then still be safe to destroy.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "cgp/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 100000) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  const bool inlineMode = (data[0] & 1) != 0;
  std::size_t written = 0;
  while (written + 1 < size) {
    const ssize_t n = ::write(pair[1], data + 1 + written, size - 1 - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(pair[1]);
  cgp::CLI::defaultTimeout = 1;
  {
    cgp::CLI session(cgp::CLI::Adopt{}, pair[0], inlineMode);
    for (int i = 0; i < 64; ++i) {
      try {
        session.ReadResponse();
        if (session.code == 200 || session.code == 201) session.ReadDataSet();
      } catch (const cgp::CLIException&) {
        if (!session.IsOpen()) break;
      }
    }
  }
  return 0;
}
