// Fuzz target for request handling: the bytes a client sends go over a real TCP connection to
// the real HTTP server with the stream route registered, running on its loop as in the service,
// so parsing, routing, the not-found and bad-request answers, the stream handler's response head
// and the closing of the connection are all exercised. Every answer must be a well-formed status
// line with a status the service can give, a HEAD answer must carry no body, and the server must
// close the connection once the client has said all it had to say.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/awaitable.hpp"
#include "http/discard_body.hpp"
#include "delivery/frame_queue.hpp"
#include "http/http_server.hpp"
#include "http/peer_limits.hpp"
#include "delivery/stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// What the server allows for a request's header block.
constexpr auto kServerHeaderLimit = static_cast<std::uint32_t>(camstream::limits::kRequestHeadLimit);

// A client that has sent everything and closed its side must see the server close within this.
constexpr auto kAnswerLimit = 5s;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request_fuzzer: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The accept loop ends only when the listener fails, which nothing a client sends may cause.
[[noreturn]] void acceptLoopEnded(const std::exception_ptr& thrown, const camstream::Status& served) {
  if (thrown) fail("the accept loop ended by an exception");
  fail("the accept loop ended", served.ok() ? "" : served.error().text());
}

// The server, started once: a stream route over a queue that is already closed, so a request for
// "/stream" gets the real response head and then ends like a stream whose camera has stopped.
// Nothing here is ever destroyed: the loop runs on its thread until the process ends, and exit
// handlers must not tear the server or its loop down under it.
std::uint16_t serverPort() {
  static const std::uint16_t port = [] {
    auto* loop = new asio::io_context(1);
    auto* closedQueue = new camstream::FrameQueue(1);
    closedQueue->close();  // before the loop thread exists, so no other thread sees the queue yet
    camstream::frames = closedQueue;
    auto* server = new camstream::HttpServer(loop->get_executor());
    server->handle("/stream", camstream::serveVideoStream);
    auto bound = server->listen("127.0.0.1:0");
    if (!bound) fail("listen", bound.error().text());
    asio::co_spawn(*loop, server->serve(), acceptLoopEnded);
    std::thread([loop] {
      loop->run();
      fail("the server's loop ran out of work");
    }).detach();
    return bound.value();
  }();
  return port;
}

// The outcome of a connect() that a signal interrupted: the handshake goes on in the kernel, and
// the socket turns writable once it is over (connect(2), EINTR and EINPROGRESS).
int finishConnect(int fd) {
  pollfd waiting{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kAnswerLimit).count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return errno;
  return failure;
}

int connectToServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int failure = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) failure = errno;
  // libFuzzer's timeout alarm is a SIGALRM without SA_RESTART.
  if (failure == EINTR) failure = finishConnect(fd);
  if (failure != 0) fail("connect", std::strerror(failure));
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
      // A failed send means the server closed: it said its piece.
      if (sent < 0 && errno != EAGAIN && errno != EINTR) sendingDone = true;
      if (sent > 0) request.remove_prefix(static_cast<std::size_t>(sent));
    }
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[8192];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return answer;
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

bool isKnownStatus(std::string_view line) {
  for (std::string_view known :
       {"HTTP/1.1 200 OK\r", "HTTP/1.1 400 Bad Request\r", "HTTP/1.1 404 Not Found\r",
        "HTTP/1.1 431 Request Header Fields Too Large\r"})
    if (line == known) return true;
  return false;
}

// Whether each request in `bytes` is a HEAD, in order, read as the server reads them: by Beast's
// parser with the server's header limit, bodies of any length discarded. The server answers them
// in this order. The list ends at a malformed request (the server answers it with a 400 or 431 and
// closes), at one whose head is cut off by the end of the input (the server never answers it),
// and after one whose body is cut off (answered at once, then the connection closes).
std::vector<bool> headRequests(std::string_view bytes) {
  std::vector<bool> heads;
  while (!bytes.empty()) {
    http::request_parser<camstream::DiscardBody> parser;
    parser.header_limit(kServerHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    for (std::size_t used = 0; !parser.is_done(); bytes.remove_prefix(used)) {
      if (bytes.empty()) break;  // Beast must not be handed an empty buffer
      boost::system::error_code ec;
      used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      if ((ec && ec != http::error::need_more) || used == 0) break;
    }
    // The server answers a request once its head is in, without waiting for the rest of a body
    // that has not come (and then closes): such a request gets an answer too, and is the last.
    // So does one whose body is malformed: a 400 when the server saw the fault, else the answer
    // to its head.
    if (parser.is_header_done()) heads.push_back(parser.get().method() == http::verb::head);
    if (!parser.is_done()) return heads;
  }
  return heads;
}

// Every response the server wrote: each starts where the one before ended (after its head, and
// after the body its Content-Length announced unless it answers a HEAD), and the stream's body is
// empty here.
void checkAnswer(std::string_view answer, const std::vector<bool>& heads) {
  for (std::size_t index = 0; !answer.empty(); ++index) {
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
    // A HEAD answer announces the length of the body a GET would get; a 400 always has its body.
    const bool badRequest = head.starts_with("HTTP/1.1 400 ");
    if (index < heads.size() && heads[index] && !badRequest) continue;
    std::size_t bodySize = std::strtoul(std::string(head.substr(length + 16)).c_str(), nullptr, 10);
    if (answer.size() < bodySize) fail("short body", head);
    answer.remove_prefix(bodySize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = connectToServer();
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  checkAnswer(exchange(fd, request), headRequests(request));
  ::close(fd);
  return 0;
}
