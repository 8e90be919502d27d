#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::platform {

// Who owns a TCP socket on this machine (IPv4, this network namespace), as the kernel tells any user: TCP has
// no peer credentials, but the kernel keeps the uid that created each socket. Asked with one sock_diag
// lookup; where that is unavailable, /proc/net/tcp is read instead.

// The uid that owns the other end of the accepted loopback connection `fd`. Nothing when that socket cannot
// be found (already gone, or not on this machine) or `fd` is not an IPv4 TCP connection.
std::optional<uid_t> tcpPeerOwner(int fd);

// The uid that owns a socket listening on `ipv4`:`port`, or on the wildcard address at that port (it takes
// connections to `ipv4` too). Nothing when none listens there.
std::optional<uid_t> tcpListenerOwner(const std::string& ipv4, std::uint16_t port);

namespace detail {
// Each mechanism alone, for tests: which mechanism answers must not change the answer.
enum class OwnerSource { sockDiag, procNetTcp };
std::optional<uid_t> tcpPeerOwner(int fd, OwnerSource source);
std::optional<uid_t> tcpListenerOwner(const std::string& ipv4, std::uint16_t port, OwnerSource source);
}  // namespace detail

}  // namespace kestrune::platform
