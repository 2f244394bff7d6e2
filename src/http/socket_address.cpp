/*
 * Turns the address at either end of a connected socket into "host:port" text, with IPv6 hosts in
 * brackets. The lookups by descriptor go through endOf(), which asks the kernel and passes the
 * answer to describeAddress(). Where that query fails, peerOf() gives "?" and the other two
 * nullopt.
 */
#include "http/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace camstream {

namespace {

// The address at one end of a connection (::getsockname or ::getpeername).
std::optional<std::string> endOf(int fd, int (*query)(int, sockaddr*, socklen_t*) noexcept) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  return describeAddress(address);
}

}  // namespace

std::string describeAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  // Whatever is not AF_INET is read as IPv6, so the address must be of one of these two families.
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  port = ntohs(v6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::optional<std::string> localAddressOf(int fd) { return endOf(fd, ::getsockname); }

std::optional<std::string> peerAddressOf(int fd) { return endOf(fd, ::getpeername); }

std::string peerOf(int fd) { return peerAddressOf(fd).value_or("?"); }

}  // namespace camstream
