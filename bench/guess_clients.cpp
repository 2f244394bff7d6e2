// Password guesses and reconnecting viewers, for the accounts figures of the benchmarks.
#include "guess_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace camstream::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t left = text.size() - i;
    std::uint32_t group = static_cast<std::uint8_t>(text[i]) << 16;
    if (left > 1) group |= static_cast<std::uint8_t>(text[i + 1]) << 8;
    if (left > 2) group |= static_cast<std::uint8_t>(text[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

sockaddr_in serviceAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The status of a response whose first bytes are `head`, 0 while its status line is not in.
int statusOf(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = head.find(' ');
  if (space == std::string::npos || space + 4 > head.size()) return 0;
  return std::atoi(head.c_str() + space + 1);
}

void closeWithReset(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

std::string basicAuthorization(std::string_view name, std::string_view password) {
  std::string pair(name);
  pair += ':';
  pair += password;
  return "Authorization: Basic " + base64(pair) + "\r\n";
}

GuessFlood::GuessFlood(std::vector<std::string> sources, double perSecond, std::string request)
    : sources_(std::move(sources)),
      interval_(std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perSecond))),
      request_(std::move(request)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

GuessFlood::~GuessFlood() { stop(); }

GuessAnswers GuessFlood::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  return answers_;
}

void GuessFlood::run(std::stop_token stop) {
  struct Attempt {
    Clock::time_point sent;
    std::string head;
    bool connected = false;
  };
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    error_ = std::string("epoll_create1: ") + std::strerror(errno);
    return;
  }
  std::unordered_map<int, Attempt> open;
  const sockaddr_in service = serviceAddress();
  const auto finish = [&](int fd) {
    closeWithReset(fd);  // which also takes it out of the epoll set
    open.erase(fd);
  };
  // Sends the request once the connection is made; false when it failed.
  const auto sendRequest = [&](int fd, Attempt& attempt) {
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      error_ = std::string("connect: ") + std::strerror(failure != 0 ? failure : errno);
      return false;
    }
    if (::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    attempt.connected = true;
    epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
    return ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0;
  };

  Clock::time_point next = Clock::now();
  std::size_t source = 0;
  while (!stop.stop_requested() && error_.empty()) {
    const Clock::time_point now = Clock::now();
    while (next <= now && error_.empty()) {  // every attempt that is due, behind or not
      next += interval_;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, sources_[source].c_str(), &from.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + sources_[source];
        break;
      }
      source = (source + 1) % sources_.size();
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        break;
      }
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
          (::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0 &&
           errno != EINPROGRESS)) {
        error_ = std::string("bind/connect from ") + inet_ntoa(from.sin_addr) + ": " + std::strerror(errno);
        ::close(fd);
        break;
      }
      ++answers_.sent;
      open.emplace(fd, Attempt{now, {}, false});
      epoll_event event{.events = EPOLLOUT, .data = {.fd = fd}};
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    epoll_event events[64];
    const int ready = ::epoll_wait(epoll, events, 64, static_cast<int>(std::clamp<long>(wait.count(), 0, 10)));
    for (int i = 0; i < ready && error_.empty(); ++i) {
      const int fd = events[i].data.fd;
      Attempt& attempt = open.at(fd);
      if (!attempt.connected) {
        if (!sendRequest(fd, attempt)) finish(fd);
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got > 0) attempt.head.append(buffer, static_cast<std::size_t>(got));
      const int status = statusOf(attempt.head);
      if (status == 0 && got > 0) continue;
      if (status == 401) {
        ++answers_.unauthorized;
      } else if (status == 429) {
        ++answers_.tooMany;
      } else if (status == 503) {
        ++answers_.busy;
      } else if (status != 0) {
        ++answers_.other;
      } else {
        ++answers_.unanswered;  // closed without a status line
      }
      finish(fd);
    }
    const Clock::time_point late = Clock::now() - std::chrono::seconds(5);
    for (auto it = open.begin(); it != open.end();) {
      if (it->second.sent < late) {
        ++answers_.unanswered;
        closeWithReset(it->first);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  answers_.unanswered += open.size();
  for (const auto& [fd, attempt] : open) closeWithReset(fd);
  ::close(epoll);
}

std::optional<std::chrono::nanoseconds> timeResponseHead(const std::string& request, std::string& error) {
  const sockaddr_in service = serviceAddress();
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    error = std::string("connect/request: ") + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      error = got == 0 ? "closed before the response head" : std::string("recv: ") + std::strerror(errno);
      closeWithReset(fd);
      return std::nullopt;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const auto took = Clock::now() - start;
  closeWithReset(fd);
  if (statusOf(head) != 200) {
    error = "answered " + head.substr(0, head.find("\r\n"));
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
}

}  // namespace camstream::bench
