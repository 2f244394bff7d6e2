// How a connection's addresses read in log lines and error texts: "127.0.0.1:9090" or
// "[::1]:9090", an IPv4 client of the dual-stack socket as IPv4.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace camstream {

std::string describeAddress(const sockaddr_storage& address);

// The address of this end of a connected socket, and of the peer's; nullopt once the connection
// is gone.
std::optional<std::string> localAddressOf(int fd);
std::optional<std::string> peerAddressOf(int fd);

// The client's address, for log lines: "?" once the connection is gone.
std::string peerOf(int fd);

}  // namespace camstream
