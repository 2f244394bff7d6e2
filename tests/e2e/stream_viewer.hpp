// A test viewer: one TCP connection to the service that sends a request and
// reads the answer, including a multipart/x-mixed-replace body part by part.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace camstream::e2e {

using namespace std::chrono_literals;

struct ResponseHead {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // keys in lower case
  std::string raw;                             // the head exactly as received
};

struct Part {
  std::string header;  // the delimiter line and the part headers, exactly as received
  std::string body;    // the frame bytes
  std::uint64_t seq = 0;
  std::uint64_t monoNs = 0;
};

class StreamViewer {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked.
  explicit StreamViewer(std::uint16_t port = 9090);
  ~StreamViewer();
  StreamViewer(const StreamViewer&) = delete;
  StreamViewer& operator=(const StreamViewer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  bool get(const std::string& target = "/stream", const std::string& method = "GET");

  std::optional<ResponseHead> readHead(std::chrono::milliseconds limit = 5s);
  // Reads the boundary from the head's Content-Type, then returns the parts
  // one by one. A part is complete when the delimiter of the next one arrives.
  std::optional<Part> nextPart(std::chrono::milliseconds limit = 5s);
  // Everything that arrives until the peer closes or the time runs out.
  std::string readUntilClose(std::chrono::milliseconds limit = 5s);
  // Reads raw bytes until `count` are buffered or the time runs out.
  std::string readBytes(std::size_t count, std::chrono::milliseconds limit = 5s);
  // Whether the peer has closed (or reset) the connection, as a read found; false after a read
  // that ran out of time.
  bool closedByPeer() const { return peerClosed_; }

  // Closes with an RST instead of a FIN, as a crashed viewer would.
  void reset();
  void close();
  int fd() const { return fd_; }
  const std::string& boundary() const { return boundary_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::string boundary_;
  bool firstPart_ = true;
  bool peerClosed_ = false;
};

}  // namespace camstream::e2e
