// Connections that hold the service without watching, for the flood figures of the benchmarks.
#include "flood_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace camstream::bench {

std::string partialRequestHead(std::size_t total, std::size_t sent) {
  std::string head = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n";
  // Fields of 100 bytes each, like a browser's long cookie and client-hint lines.
  for (int field = 0; head.size() < total; ++field) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Padding-%05d: ", field);
    head += name;
    head.append(100 - 2 - std::strlen(name), 'a');
    head += "\r\n";
  }
  head.resize(sent);
  return head;
}

FloodClients::~FloodClients() { closeAll(); }

bool FloodClients::open(std::string_view firstBytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fds_.push_back(fd);
  // EPIPE or ECONNRESET: the service has read enough of it and closed; EAGAIN: its socket is full.
  if (!firstBytes.empty())
    (void)::send(fd, firstBytes.data(), firstBytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return true;
}

std::size_t FloodClients::closedByPeer() const {
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
  if (::poll(polls.data(), polls.size(), 0) < 0) return 0;
  std::size_t closed = 0;
  for (const pollfd& entry : polls) closed += (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return closed;
}

void FloodClients::closeAll() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

}  // namespace camstream::bench
