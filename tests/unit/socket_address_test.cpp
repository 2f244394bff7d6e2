// How addresses read in log lines and error texts, from the kernel's own records, and from a
// real connected socket pair on loopback.
#include "http/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace camstream {
namespace {

// Checks how socket addresses turn into text, first from hand-built sockaddr_storage values, then
// from live descriptors. v4() and v6() fill the storage with the port in network byte order; a
// host that inet_pton() rejects fails the running test, yet the storage is still returned. The
// connection test binds to an address from v4() and compares what each end reports about itself
// and about the other.
sockaddr_storage v4(const char* host, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& address = reinterpret_cast<sockaddr_in&>(storage);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, host, &address.sin_addr), 1) << host;
  return storage;
}

sockaddr_storage v6(const char* host, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& address = reinterpret_cast<sockaddr_in6&>(storage);
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, host, &address.sin6_addr), 1) << host;
  return storage;
}

TEST(SocketAddress, ReadsAsHostAndPortWithIPv6InBracketsAndMappedIPv4AsIPv4) {
  const struct {
    sockaddr_storage address;
    const char* expected;
  } cases[] = {
      {v4("127.0.0.1", 9090), "127.0.0.1:9090"},
      {v4("192.168.10.200", 65535), "192.168.10.200:65535"},
      {v4("0.0.0.0", 0), "0.0.0.0:0"},
      {v6("::1", 9090), "[::1]:9090"},
      {v6("fe80::1:2", 40412), "[fe80::1:2]:40412"},
      {v6("::ffff:10.0.0.7", 8081), "10.0.0.7:8081"},  // a client of the dual-stack socket
  };
  for (const auto& c : cases) EXPECT_EQ(describeAddress(c.address), c.expected) << c.expected;
}

TEST(SocketAddress, NamesBothEndsOfAConnectionAndNothingOnceItIsGone) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port; getsockname() then overwrites `bound` with the real
  // one, which connect() and the expected text need.
  sockaddr_storage bound = v4("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes this handshake through the listen backlog, so a single thread can connect
  // before it calls accept().
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);

  const std::string server = describeAddress(bound);
  // Asserted because the optional is dereferenced below.
  ASSERT_TRUE(localAddressOf(client).has_value());
  EXPECT_EQ(peerAddressOf(client), server);
  EXPECT_EQ(localAddressOf(served), server);
  EXPECT_EQ(peerAddressOf(served), localAddressOf(client));
  EXPECT_EQ(peerOf(served), *localAddressOf(client));

  const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(peerAddressOf(unconnected), std::nullopt);
  EXPECT_EQ(peerOf(unconnected), "?");
  EXPECT_EQ(peerOf(-1), "?");
  for (int fd : {listener, client, served, unconnected}) ::close(fd);
}

}  // namespace
}  // namespace camstream
