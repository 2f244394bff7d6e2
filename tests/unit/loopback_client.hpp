// A blocking client socket to a server on the loopback address, whose every read gives up after
// the patience: the client side of the live-server tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

namespace camstream::testing {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::chrono::seconds patience, int family = AF_INET)
      : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), family_(family) {
    timeval timeout{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Before connectTo(): the IPv4 loopback address the connection comes from.
  bool bindTo(const char* from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  }

  bool connectTo(std::uint16_t port) {
    if (family_ == AF_INET6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // Before connectTo(): the window it advertises follows from it, so a peer can put only about
  // this much in flight towards a client that does not read.
  // "127.0.0.1:PORT": this end of the connection, as the server names its peer.
  std::string localAddress() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
  }
  void limitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Up to `count` bytes: fewer only at the end of the stream or after the patience.
  std::string read(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::recv(fd_, bytes.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  std::string readUntil(std::string_view end) {
    std::string bytes;
    while (!bytes.ends_with(end)) {
      std::string next = read(1);
      if (next.empty()) break;
      bytes += next;
    }
    return bytes;
  }

  std::string readToEnd() {
    std::string bytes;
    for (std::string chunk = read(4096); !chunk.empty(); chunk = read(4096)) bytes += chunk;
    return bytes;
  }

  // The boundary of a stream response, after checking its headers byte for byte.
  std::string readStreamHeaders() {
    std::string headers = readUntil("\r\n\r\n");
    std::smatch match;
    static const std::regex kHeaders(
        "HTTP/1\\.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=([0-9a-f]{60})\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_TRUE(std::regex_match(headers, match, kHeaders)) << headers;
    return match.size() == 2 ? match[1].str() : std::string();
  }

  bool readable() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }

  // Closes so that the kernel answers with a RST instead of a FIN.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int family_;
};

}  // namespace camstream::testing
