// Opening TCP connections: address parsing, name resolution and a connect that the run's
// cancellation token can abandon at once.
#pragma once

#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/files.h"
#include "base/result.h"

namespace net {

struct HostPort {
  std::string host;  // a name or an IP literal, IPv6 without its brackets
  std::string port;
};

// "host:port", "1.2.3.4:port" or "[::1]:port". The host is the text before the last colon, with
// the brackets of an IPv6 address removed; a bare IPv6 address without brackets is refused.
base::Result<HostPort> SplitHostPort(std::string_view address);

// Succeeds for a port that is a decimal number from 0 to 65535, or a word (such as "https") for
// the system's services to resolve; anything else (70000, -1, an empty port, " 80") fails with
// "address %s: invalid port", naming `address`. Without it the resolver would take a number out
// of range modulo 65536, and dial another port than the one configured.
base::Status CheckPort(std::string_view address, std::string_view port);

// "host:port" for the host and port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True for an IPv4 or IPv6 literal (no brackets).
bool IsIPLiteral(std::string_view host);

// A connected TCP socket and its two ends as "ip:port" ("[ip]:port" for IPv6), taken when the
// connect succeeded (a peer that resets the connection later no longer has an address).
struct TCPConn {
  base::Fd fd;
  std::string local;
  std::string remote;
};

// Checks the port (CheckPort), resolves the address and connects to each resolved address in turn
// until one answers. The returned socket is non-blocking and close-on-exec, and never raises
// SIGPIPE. Resolution and each connect are abandoned as soon as the token is set; the error is then
// of kind kCanceled.
base::Result<TCPConn> DialTCP(std::string_view address, const base::CancelToken& token);

// Makes the process ignore SIGPIPE (once): a write to a connection the peer has closed then
// fails with EPIPE instead of ending the process. Child processes get default signal handling
// from the process runner.
void IgnoreSigpipe();

// "127.0.0.1:5" or "[::1]:5" for the local end of a socket.
std::string LocalAddr(int fd);

}  // namespace net
