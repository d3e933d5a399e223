// The support library's socket layer: IPv4 TCP clients (and a small server side)
// over plain integer descriptors.
//
// The caller owns every descriptor and every receive buffer; nothing here keeps
// state beyond the process-wide "started" flag. Every call blocks, except the
// *_within variants, which wait in slices of at most 100 ms so that a time-out or
// a cancel flag raised by another thread is noticed. A receive delivers what one
// recv returns, at most 1000 bytes, so a caller can walk a stream of any length in
// constant memory.
//
// Failure is reported by the result, never thrown or printed. A failed send or
// receive closes the descriptor at once: the caller must treat the connection as
// gone and must neither use nor close that number again, since another thread may
// already have been given it. A descriptor and its buffer belong to one thread at a
// time; the functions themselves may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "support/string.h"

namespace hlb {

// Most bytes one receive delivers.
constexpr std::size_t kSocketReceiveChunk = 1000;

// Sets the started flag. Always true.
bool socket_startup();
// Nothing to release on this platform.
void socket_cleanup();

// IPv4 stream socket with protocol TCP, or a datagram socket with protocol UDP.
// The descriptor is not inherited by programs this process executes. -1 on failure.
int socket_create(bool udp = false);

// AF_INET address from dotted-decimal text and a port. No name lookup: a host name
// (or any text that is not a dotted address) gives the all-ones address, to which
// a connect fails.
sockaddr_in socket_address(const string& address, std::uint16_t port);

// Blocking connect; true when the connection is established. The descriptor is
// left open on failure.
bool socket_connect(int fd, const sockaddr_in& address);

// Connects like socket_connect, but gives up after `timeout_ms` (a negative value
// waits without limit) or as soon as `*cancel` is true (when `cancel` is given),
// checked at least every 100 ms. The wildcard address 0.0.0.0 and port 0 are
// refused without an attempt: Linux would quietly connect 0.0.0.0 to this host,
// and a gateway whose server address did not resolve must not talk to itself.
// On success the socket is in blocking mode again. On failure the descriptor is
// left open (possibly mid-connect) and is good only for closing.
bool socket_connect_within(int fd, const sockaddr_in& address, int timeout_ms,
                           const std::atomic<bool>* cancel);

// Server side: address reuse, bind to every local address on `port`, backlog 5.
// True when both bind and listen succeed.
bool socket_listen(int fd, std::uint16_t port);

// Accepts one connection; `address` receives the peer's address. The new
// descriptor is not inherited by executed programs. -1 on failure.
int socket_accept(int fd, sockaddr_in& address);

// Closes the descriptor and sets the caller's variable to 0. Result of close.
int socket_close(int& fd);

// One recv of at most 1000 bytes. True: `buffer` holds exactly the bytes received
// (NUL bytes included). False when the peer closed the connection or on an error:
// the descriptor is closed and `buffer` keeps its previous content.
bool socket_receive(int fd, std::string& buffer);

// As socket_receive, but first waits for data for at most `timeout_ms` (negative:
// no limit), checking `*cancel` at least every 100 ms. A time-out or a cancel
// counts as a failed receive: the descriptor is closed and false returned.
bool socket_receive_within(int fd, std::string& buffer, int timeout_ms,
                           const std::atomic<bool>* cancel);
// Waits until `fd` has data to read (or the peer closed or failed it) for at most
// `timeout_ms`, checking `*cancel` at least every 100 ms. False on time-out or
// cancel; the descriptor stays open either way.
bool socket_wait_readable(int fd, int timeout_ms, const std::atomic<bool>* cancel);

// As socket_receive_within, but appends the bytes to `buffer` so that a caller can
// keep the unconsumed rest of earlier data in front of them.
bool socket_receive_append_within(int fd, std::string& buffer, int timeout_ms,
                                  const std::atomic<bool>* cancel);

// One line ended by LF, CR, CR LF or LF CR; the line never holds CR or LF. Data
// received beyond the line stays in `buffer` for the next call, so the same buffer
// must be passed every time. False (descriptor closed) when a needed receive
// fails. A line end byte that is the last byte of a receive is taken alone, so a
// CR LF split across two receives gives an extra empty line; callers that care
// assemble lines themselves.
bool socket_read_line(int fd, std::string& line, std::string& buffer);

// Sends `text`, followed by CR LF when `append_crlf` is set, in one send. A peer
// that has gone away yields false, never a signal. Anything but the whole text
// sent (an error or a partial send) closes the descriptor and yields false; a
// partial send is not continued, since the other side's view of the stream is then
// unknown anyway. After a successful send on a TCP socket the quick-ACK mode is
// re-armed: a lock-step client otherwise makes a Nagle-bound server (INN's reader)
// wait for its delayed ACK, some 40 ms per reply.
bool socket_send(int fd, const std::string& text, bool append_crlf);

}  // namespace hlb
