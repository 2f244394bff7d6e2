// Fuzz target for request handling: the bytes a client sends go over a real TCP connection to
// the real HTTP server with the stream route registered, so parsing, routing, the not-found and
// bad-request answers, the stream handler's response head and the closing of the connection are
// all exercised. Every answer must be a well-formed status line with a status the service can
// give, and the server must close the connection once the client has said all it had to say.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "frame_queue.hpp"
#include "http_server.hpp"
#include "stream.hpp"

namespace {

using namespace std::chrono_literals;

// A client that has sent everything and closed its side must see the server close within this.
constexpr auto kAnswerLimit = 5s;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request_fuzzer: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The server, started once: a stream route over a queue that is already closed, so a request for
// "/stream" gets the real response head and then ends like a stream whose camera has stopped.
std::uint16_t serverPort() {
  static const std::uint16_t port = [] {
    // Never destroyed: serve() runs on its thread until the process ends, and a server must not
    // be destroyed while it serves (exit handlers would run the destructor under it).
    auto* closedQueue = new camstream::FrameQueue(1);
    closedQueue->close();
    camstream::frames = closedQueue;
    auto* server = new camstream::HttpServer;
    server->handle("/stream", camstream::serveVideoStream);
    auto bound = server->listen("127.0.0.1:0");
    if (!bound) fail("listen", bound.error().text());
    std::thread([server] { (void)server->serve(); }).detach();
    return bound.value();
  }();
  return port;
}

int connectToServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("connect", std::strerror(errno));
  return fd;
}

// Sends the request bytes and half-closes, reading the answer all along so that neither side
// can block the other; returns everything the server sent before it closed.
std::string exchange(int fd, std::string_view request) {
  std::string answer;
  bool sendingDone = false;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    if (!sendingDone && request.empty()) {
      ::shutdown(fd, SHUT_WR);
      sendingDone = true;
    }
    pollfd waiting{fd, static_cast<short>(POLLIN | (sendingDone ? 0 : POLLOUT)), 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) == 0)
      fail("the server neither answered nor closed", request.substr(0, 200));
    if ((waiting.revents & POLLOUT) != 0 && !sendingDone) {
      ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) sendingDone = true;  // the server closed: it said its piece
      if (sent > 0) request.remove_prefix(static_cast<std::size_t>(sent));
    }
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[8192];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) return answer;
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

bool isKnownStatus(std::string_view line) {
  for (std::string_view known :
       {"HTTP/1.1 200 OK\r", "HTTP/1.1 400 Bad Request\r", "HTTP/1.1 404 Not Found\r"})
    if (line == known) return true;
  return false;
}

// Every response the server wrote: each starts where the one before ended (after its head, and
// after the body its Content-Length announced), and the stream's body is empty here.
void checkAnswer(std::string_view answer) {
  while (!answer.empty()) {
    std::size_t lineEnd = answer.find('\n');
    if (!isKnownStatus(answer.substr(0, lineEnd))) fail("unexpected status line", answer.substr(0, 200));
    std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fail("response head without its end", answer.substr(0, 200));
    std::string_view head = answer.substr(0, headEnd);
    answer.remove_prefix(headEnd + 4);
    std::size_t length = head.find("Content-Length: ");
    if (length == std::string_view::npos) {
      if (!answer.empty()) fail("bytes after a response without length", answer.substr(0, 200));
      return;
    }
    std::size_t bodySize = std::strtoul(std::string(head.substr(length + 16)).c_str(), nullptr, 10);
    if (answer.size() < bodySize) fail("short body", head);
    answer.remove_prefix(bodySize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = connectToServer();
  checkAnswer(exchange(fd, {reinterpret_cast<const char*>(data), size}));
  ::close(fd);
  return 0;
}
