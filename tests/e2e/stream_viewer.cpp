// A raw-socket viewer of the multipart stream; see stream_viewer.hpp.
#include "stream_viewer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "fakecam_frame.hpp"

namespace camstream::e2e {

// Speaks just enough HTTP over a blocking socket to let a test see the exact bytes the service
// sends. All input passes through fill(), which appends what arrives to buffer_; the readers wait
// until buffer_ holds what they need, cut it off the front and leave the rest for the next call.
// readHead() has to come before nextPart(), since it removes the head and learns the boundary. A
// failed connect leaves fd_ at -1, after which sending and filling fail.
StreamViewer::StreamViewer(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

StreamViewer::~StreamViewer() { close(); }

// Can be called repeatedly: fd_ becomes -1, so the destructor does not close the descriptor a
// second time. Bytes already buffered stay readable.
void StreamViewer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void StreamViewer::reset() {
  // Lingering with a time of zero makes close() discard unsent data and send an RST, so the option
  // must be set before the close.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

bool StreamViewer::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process. One call may take only some of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool StreamViewer::get(const std::string& target, const std::string& method) {
  return send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n");
}

// Waits once and reads at most one chunk. True means the caller may check its buffer and try
// again, not that bytes came: an interrupted call also returns true. False means the time is up,
// the connection has ended or poll failed.
bool StreamViewer::fill(std::chrono::steady_clock::time_point deadline) {
  if (peerClosed_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Also keeps a negative timeout from poll(), which would wait forever. The cast drops fractions,
  // so less than a millisecond left counts as expired.
  if (left.count() <= 0) return false;
  pollfd waiting{fd_, POLLIN, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
  if (ready <= 0) return ready < 0 && errno == EINTR;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    // Remembered so that later calls fail at once; a receive error counts as a close too.
    peerClosed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<ResponseHead> StreamViewer::readHead(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  ResponseHead head;
  head.raw = buffer_.substr(0, end + 4);
  // Body bytes often arrive in the same read as the head, and they stay in the buffer for the next
  // reader.
  buffer_.erase(0, end + 4);
  std::size_t lineEnd = head.raw.find("\r\n");
  head.statusLine = head.raw.substr(0, lineEnd);
  // The last header's line end sits at `end`, so `at` then becomes end + 2 and the loop stops
  // before the blank line.
  for (std::size_t at = lineEnd + 2; at < end;) {
    std::size_t next = head.raw.find("\r\n", at);
    std::string line = head.raw.substr(at, next - at);
    at = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    head.headers[key] = valueStart == std::string::npos ? "" : line.substr(valueStart);
  }
  const std::string& type = head.headers["content-type"];
  // Takes everything after the 9 characters of "boundary=" to the end of the line, so quotes or
  // further parameters would become part of the boundary.
  if (auto at = type.find("boundary="); at != std::string::npos) boundary_ = type.substr(at + 9);
  return head;
}

std::optional<Part> StreamViewer::nextPart(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The CR LF before a delimiter belongs to the delimiter and not to the frame. The first
  // delimiter follows the head directly and has none.
  const std::string opening = (firstPart_ ? "--" : "\r\n--") + boundary_ + "\r\n";
  while (buffer_.size() < opening.size()) {
    if (!fill(deadline)) return std::nullopt;
  }
  // Nothing is consumed here or on a timeout, so a call that ran out of time can be repeated and
  // picks up the same part.
  if (buffer_.compare(0, opening.size(), opening) != 0) return std::nullopt;  // not a delimiter
  std::size_t headerEnd;
  // Starting 2 bytes early lets the delimiter line's own CR LF be the first half of the match,
  // which finds the end of a part without headers.
  while ((headerEnd = buffer_.find("\r\n\r\n", opening.size() - 2)) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  // The frame ends where the next part's delimiter begins. Each search starts where the last
  // one could not have missed it: a megabyte frame comes in dozens of reads, and searching it
  // from the start each time makes a reader too slow to keep up under a sanitizer.
  const std::string next = "\r\n--" + boundary_ + "\r\n";
  std::size_t bodyEnd;
  for (std::size_t from = headerEnd + 4; (bodyEnd = buffer_.find(next, from)) == std::string::npos;) {
    // Keeps the last next.size() - 1 bytes in the search, as a delimiter may be split between two
    // reads. With a 60-character boundary that is 65 of its 66 bytes.
    from = std::max(from, buffer_.size() - std::min(buffer_.size(), next.size() - 1));
    if (!fill(deadline)) return std::nullopt;
  }
  Part part;
  part.header = buffer_.substr(0, headerEnd + 4);
  part.body = buffer_.substr(headerEnd + 4, bodyEnd - headerEnd - 4);
  // The next delimiter stays at the front of the buffer, where the following call expects its
  // opening.
  buffer_.erase(0, bodyEnd);
  firstPart_ = false;
  auto stamp = fakecam::parseFrameStamp(
      {reinterpret_cast<const std::uint8_t*>(part.body.data()), part.body.size()});
  // A body without a readable stamp is still returned, with seq and monoNs left at 0.
  if (stamp) {
    part.seq = stamp->seq;
    part.monoNs = stamp->monoNs;
  }
  return part;
}

std::string StreamViewer::readUntilClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  std::string all;
  // Empties the buffer as it hands over the bytes, including those left from earlier reads.
  all.swap(buffer_);
  return all;
}

std::string StreamViewer::readBytes(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer_.size() < count && fill(deadline)) {
  }
  // On a timeout or close this returns fewer than `count` bytes, so the caller has to check the
  // length or compare the content.
  std::string taken = buffer_.substr(0, std::min(count, buffer_.size()));
  buffer_.erase(0, taken.size());
  return taken;
}

}  // namespace camstream::e2e
