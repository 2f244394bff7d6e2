// The benchmark viewer: a streaming multipart + JPEG-marker parser that timestamps each part's first
// and last bytes, an epoll loop that keeps any number of viewer connections read (plain or through
// an OpenSSL client), and the share of the camera's frames each viewer got.
#include "stream_meter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <turbojpeg.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include "fakecam_frame.hpp"

namespace camstream::bench {

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // the clock the emulator stamps frames with
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
}

// Finds the stretch of frame numbers all viewers with samples were read through, then counts each
// viewer's samples inside it. With viewer 0 holding 10 to 20 and viewer 1 holding 12 to 22 except
// 13, 20 and 21, the stretch is 12 to 20, nine frames, and the shares are 9/9 and 7/9.
std::vector<double> viewerShares(const std::vector<PartSample>& samples, std::size_t viewers) {
  struct Seen {
    // Starts with first above last, which marks a viewer without samples; one sample sets both to
    // its number.
    std::uint64_t first = UINT64_MAX, last = 0;
  };
  std::vector<Seen> seen(viewers);
  std::vector<const PartSample*> theirs;  // the samples of these viewers
  for (const PartSample& sample : samples) {
    if (sample.viewer >= viewers) continue;
    Seen& viewer = seen[sample.viewer];
    viewer = {std::min(viewer.first, sample.seq), std::max(viewer.last, sample.seq)};
    theirs.push_back(&sample);
  }
  std::uint64_t from = 0, to = UINT64_MAX;
  for (const Seen& viewer : seen) {
    // Its initial values would otherwise push from to UINT64_MAX and to down to 0, leaving no
    // stretch for the other viewers.
    if (viewer.first > viewer.last) continue;  // it got nothing
    from = std::max(from, viewer.first);
    to = std::min(to, viewer.last);
  }
  // Windows 1 to 2 and 5 to 6 give from 5 and to 2. Returning here also keeps the unsigned to -
  // from + 1 below from wrapping.
  if (theirs.empty() || from > to) return {};
  std::vector<std::size_t> got(viewers);
  for (const PartSample* sample : theirs) got[sample->viewer] += sample->seq >= from && sample->seq <= to;
  std::vector<double> shares;
  for (std::size_t count : got)
    shares.push_back(static_cast<double>(count) / static_cast<double>(to - from + 1));
  return shares;
}

namespace {

// What the parser expects next. Head, Delimiter, Segment, Entropy and Trailer are handled by
// feed() itself; the JPEG steps in between take one byte each through feedByte().
enum class Step {
  Head,       // the response's status line and headers
  Delimiter,  // [CRLF] "--" boundary CRLF, part headers, CRLF
  Soi0,
  Soi1,
  MarkerStart,
  MarkerCode,
  Length0,
  Length1,
  Segment,    // a marker segment's payload, skipped by its length
  Entropy,    // scan data: only 0xFF can start a marker there
  EntropyFF,  // the byte after a 0xFF in scan data
  Trailer,    // zero padding after EOI
  Broken,
};

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Limits what is kept of the comment, not its length: the rest of a longer one is still skipped.
constexpr std::size_t kMaxCommentBytes = 128;

}  // namespace

struct MultipartParser::State {
  bool acceptPlaceholders = false;
  bool readStrips = false;
  std::vector<std::uint8_t> jpeg;  // with readStrips: the part being read, SOI to EOI
  bool stripPending = false;       // a part without the stamp has ended: its strip is to be read
  std::uint64_t stripArrivedNs = 0;
  Step step = Step::Head;
  std::string pending;  // head or delimiter bytes gathered so far
  std::string boundary;
  std::uint8_t code = 0;
  std::size_t segmentLeft = 0;
  bool firstSegment = false;
  bool inComment = false;
  std::string comment;
  std::uint64_t firstByteNs = 0;  // of the part being read
  std::string error;

  // Returns false so that callers can fail in one statement. No step leads out of Broken, so the
  // first error stays.
  bool fail(std::string why) {
    error = std::move(why);
    step = Step::Broken;
    return false;
  }

  bool takeHead() {
    // ustreamer answers in HTTP/1.0.
    if (!pending.starts_with("HTTP/1.1 200") && !pending.starts_with("HTTP/1.0 200")) return fail("unexpected response: " + pending.substr(0, 80));
    auto at = pending.find("boundary=");
    if (at == std::string::npos) return fail("no boundary in the response head");
    auto end = pending.find_first_of(";\r\n ", at + 9);
    boundary = pending.substr(at + 9, end - at - 9);
    pending.clear();
    step = Step::Delimiter;
    return true;
  }

  bool takeDelimiter() {
    std::string_view block = pending;
    // The first delimiter follows the head's blank line directly, while later ones come after a
    // CRLF that ends the previous part.
    if (block.starts_with("\r\n")) block.remove_prefix(2);
    const std::string expected = "--" + boundary + "\r\n";
    if (!block.starts_with(expected)) return fail("bad part delimiter: " + pending.substr(0, 80));
    pending.clear();
    step = Step::Soi0;
    return true;
  }

  // Gathers header text up to its blank line, then takes it; false when it is malformed.
  bool gatherHeader(const std::uint8_t*& at, const std::uint8_t* end) {
    // Goes byte by byte so that it stops right after the blank line and leaves the body's bytes to
    // the next step. Running out of input is no error: pending keeps the text for the next read.
    while (at < end) {
      pending.push_back(static_cast<char>(*at++));
      if (pending.ends_with("\r\n\r\n")) return step == Step::Head ? takeHead() : takeDelimiter();
      if (pending.size() > kMaxHeadBytes) return fail("header block too long");
    }
    return true;
  }

  bool finishPart(std::uint64_t arrivedNs, std::vector<PartSample>& out) {
    auto stamp = fakecam::parseCommentText(comment);
    if (stamp) {
      out.push_back(
          {.seq = stamp->seq, .captureNs = stamp->monoNs, .arrivedNs = arrivedNs, .firstByteNs = firstByteNs});
    } else if (readStrips) {
      stripPending = true;
      stripArrivedNs = arrivedNs;
    } else if (acceptPlaceholders) {
      out.push_back({.arrivedNs = arrivedNs, .firstByteNs = firstByteNs, .placeholder = true});
    } else {
      return fail("a frame without the emulator's stamp: \"" + comment + "\"");
    }
    step = Step::Trailer;
    return true;
  }

  bool markerCode(std::uint8_t byte, std::uint64_t arrivedNs, std::vector<PartSample>& out) {
    if (byte == 0xFF) return true;  // fill bytes before a marker
    if (byte == 0xD9) return finishPart(arrivedNs, out);
    // Restart markers and 0x01 stand alone, without a length, so the next marker is expected at
    // once.
    if ((byte >= 0xD0 && byte <= 0xD7) || byte == 0x01) {
      step = Step::MarkerStart;
      return true;
    }
    code = byte;
    step = Step::Length0;
    return true;
  }

  bool feedByte(std::uint8_t byte, std::uint64_t arrivedNs, std::vector<PartSample>& out) {
    switch (step) {
      case Step::Soi0:
        if (byte != 0xFF) return fail("a part that is not a JPEG");
        jpeg.clear();
        firstByteNs = arrivedNs;
        step = Step::Soi1;
        return true;
      case Step::Soi1:
        if (byte != 0xD8) return fail("a part that is not a JPEG");
        firstSegment = true;
        comment.clear();
        step = Step::MarkerStart;
        return true;
      case Step::MarkerStart:
        if (byte != 0xFF) return fail("JPEG marker expected");
        step = Step::MarkerCode;
        return true;
      case Step::MarkerCode:
        return markerCode(byte, arrivedNs, out);
      case Step::Length0:
        segmentLeft = std::size_t{byte} << 8;
        step = Step::Length1;
        return true;
      case Step::Length1:
        segmentLeft |= byte;
        if (segmentLeft < 2) return fail("bad JPEG segment length");
        segmentLeft -= 2;
        inComment = firstSegment && code == 0xFE;  // the stamp: the COM segment right after SOI
        firstSegment = false;
        step = Step::Segment;
        if (segmentLeft == 0) step = code == 0xDA ? Step::Entropy : Step::MarkerStart;
        return true;
      case Step::EntropyFF:
        if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7))
          step = Step::Entropy;
        else if (byte != 0xFF)
          return markerCode(byte, arrivedNs, out);
        return true;
      default:
        return fail("parser fault");
    }
  }

  // Skips a segment's payload in bulk, keeping the stamp comment.
  void skipSegment(const std::uint8_t*& at, const std::uint8_t* end) {
    // The segment may go on past this read: with 300 bytes left and 100 at hand, 200 remain for
    // later calls.
    std::size_t take = std::min<std::size_t>(segmentLeft, static_cast<std::size_t>(end - at));
    if (inComment && comment.size() < kMaxCommentBytes)
      comment.append(reinterpret_cast<const char*>(at), std::min(take, kMaxCommentBytes - comment.size()));
    at += take;
    segmentLeft -= take;
    if (segmentLeft == 0) step = code == 0xDA ? Step::Entropy : Step::MarkerStart;
  }

  void scanEntropy(const std::uint8_t*& at, const std::uint8_t* end) {
    const void* marker = std::memchr(at, 0xFF, static_cast<std::size_t>(end - at));
    if (marker == nullptr) {
      at = end;
      return;
    }
    // Steps past the 0xFF before its partner is looked at, so the pair may be split between two
    // reads.
    at = static_cast<const std::uint8_t*>(marker) + 1;
    step = Step::EntropyFF;
  }

  // Decodes the part at a quarter of its size (the strip's unit stays 12 px at 1920) and reads
  // the frame number it shows.
  bool takeStrip(std::vector<PartSample>& out) {
    stripPending = false;
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    bool read = false;
    std::optional<std::uint32_t> value;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) == 0) {
      const int w = (width + 3) / 4, h = (height + 3) / 4;
      std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
      read = tjDecompress2(decoder, jpeg.data(), jpeg.size(), rgb.data(), w, w * 3, h, TJPF_RGB, TJFLAG_FASTDCT) == 0;
      if (read) value = fakecam::strip::readStrip(rgb.data(), w, h, std::size_t(w) * 3);
    }
    tjDestroy(decoder);
    // A streamer's own picture before the camera's first frame (ustreamer's blank one) shows no
    // strip: it is no frame of the camera's, and is left out.
    if (!value) return read || fail("a part that does not decode");
    out.push_back({.seq = *value, .arrivedNs = stripArrivedNs, .firstByteNs = firstByteNs});
    return true;
  }

  bool feed(const std::uint8_t* at, const std::uint8_t* end, std::uint64_t arrivedNs,
            std::vector<PartSample>& out) {
    while (at < end) {
      const bool inJpeg = readStrips && step >= Step::Soi0 && step <= Step::EntropyFF;
      const std::uint8_t* from = at;
      step = feedStep(at, end, arrivedNs, out);
      if (step == Step::Broken) return false;
      if (inJpeg) jpeg.insert(jpeg.end(), from, at);
      if (stripPending && !takeStrip(out)) return false;
    }
    return step != Step::Broken;
  }

  // One step of feed(); the step after it.
  Step feedStep(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t arrivedNs,
                std::vector<PartSample>& out) {
    {
      switch (step) {
        case Step::Broken:
          return Step::Broken;
        case Step::Head:
        case Step::Delimiter:
          if (!gatherHeader(at, end)) return Step::Broken;
          break;
        case Step::Segment:
          skipSegment(at, end);
          break;
        case Step::Entropy:
          scanEntropy(at, end);
          break;
        case Step::Trailer:
          if (*at == 0x00) {
            ++at;
          } else {
            step = Step::Delimiter;
          }
          break;
        default:
          if (!feedByte(*at++, arrivedNs, out)) return Step::Broken;
      }
    }
    return step;
  }
};

MultipartParser::MultipartParser(bool acceptPlaceholders, bool readStrips) : state_(std::make_unique<State>()) {
  state_->acceptPlaceholders = acceptPlaceholders;
  state_->readStrips = readStrips;
}
MultipartParser::~MultipartParser() = default;
MultipartParser::MultipartParser(MultipartParser&&) noexcept = default;
MultipartParser& MultipartParser::operator=(MultipartParser&&) noexcept = default;

bool MultipartParser::feed(const std::uint8_t* data, std::size_t size, std::uint64_t arrivedNs,
                           std::vector<PartSample>& out) {
  return state_->feed(data, data + size, arrivedNs, out);
}

const std::string& MultipartParser::error() const { return state_->error; }

bool MultipartParser::answered() const { return !state_->boundary.empty(); }

// ---- viewers ------------------------------------------------------------------------------------

struct ViewerSet::Connection {
  int fd = -1;
  MultipartParser parser;
  ssl_st* ssl = nullptr;  // with HTTPS; freed by the set
};

void ViewerSet::ContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

namespace {

constexpr char kRequestLine[] = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n";
// The most a handshake may take; the service answers one in well under a millisecond.
constexpr timeval kHandshakeLimit{.tv_sec = 10, .tv_usec = 0};

// What OpenSSL's error queue says, oldest first, emptying it.
std::string tlsErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += (text.empty() ? "" : "; ") + std::string(line);
  }
  return text;
}

// Why an SSL call on `ssl` that returned `result` failed.
std::string tlsFailure(ssl_st* ssl, int result) {
  const int saved = errno;
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return "the server closed the TLS session";
  std::string queue = tlsErrors();
  if (kind == SSL_ERROR_SYSCALL && queue.empty())
    return saved == 0 ? "the server closed the connection" : std::string(std::strerror(saved));
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) queue += std::string(" (certificate: ") + X509_verify_cert_error_string(verified) + ")";
  return queue.empty() ? "SSL error " + std::to_string(kind) : queue;
}

// A TCP connection to 127.0.0.1:9090, without a request yet.
int connectViewer(int receiveBuffer, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (receiveBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    error = std::string("SO_RCVBUF: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendRequest(int fd, const std::string& request, std::string& error) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) return true;
  error = std::string("request: ") + std::strerror(errno);
  return false;
}

}  // namespace

bool ViewerSet::useTls(const std::string& authorityFile) {
  tls_.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls_) {
    error_ = "SSL_CTX_new: " + tlsErrors();
    return false;
  }
  ssl_ctx_st* context = tls_.get();
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  // The suites in the order Chromium, Firefox and Safari offer them on hardware with AES: the
  // server takes the client's choice, so this decides what is measured. (OpenSSL's own client
  // would put AES-256 first.)
  if (SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") !=
          1 ||
      SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_locations(context, authorityFile.c_str(), nullptr) != 1 ||
      SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn - 1) != 0) {
    error_ = "TLS client for " + authorityFile + ": " + tlsErrors();
    tls_.reset();
    return false;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Records are read from the socket with one recv() each, not one for the header and one for
  // the body. Not many at a time: OpenSSL moves what is left in its read buffer to the front
  // before each record, so a buffer of many records costs the viewer a copy of them per record
  // (a ceiling the viewer set, not the service).
  SSL_CTX_set_read_ahead(context, 1);
  return true;
}

const std::string& ViewerSet::negotiated() const { return negotiated_; }

// The handshake and the request, blocking (bounded by kHandshakeLimit); the socket is left
// non-blocking for the epoll loop.
bool ViewerSet::connectTls(int fd, ssl_st*& ssl) {
  ssl = SSL_new(tls_.get());
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1) {
    error_ = "SSL_new: " + tlsErrors();
    return false;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kHandshakeLimit, sizeof kHandshakeLimit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kHandshakeLimit, sizeof kHandshakeLimit);
  ERR_clear_error();
  errno = 0;
  if (const int done = SSL_connect(ssl); done != 1) {
    error_ = "TLS handshake: " + tlsFailure(ssl, done);
    return false;
  }
  if (negotiated_.empty()) {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    negotiated_ = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl) + ", ALPN " +
                  (length == 0 ? std::string("none") : std::string(reinterpret_cast<const char*>(protocol), length));
  }
  ERR_clear_error();
  errno = 0;
  if (const int wrote = SSL_write(ssl, request_.data(), static_cast<int>(request_.size()));
      wrote != static_cast<int>(request_.size())) {
    error_ = "request: " + tlsFailure(ssl, wrote);
    return false;
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    error_ = std::string("O_NONBLOCK: ") + std::strerror(errno);
    return false;
  }
  return true;
}

ViewerSet::ViewerSet()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), buffer_(1 << 20), request_(std::string(kRequestLine) + "\r\n") {}

ViewerSet::~ViewerSet() {
  for (Connection& connection : connections_) {
    SSL_free(connection.ssl);
    ::close(connection.fd);
  }
  if (epoll_ >= 0) ::close(epoll_);
}

void ViewerSet::setRequestFields(std::string fields) {
  request_ = std::string(kRequestLine) + fields + "\r\n";
}

bool ViewerSet::connect(std::size_t count, int receiveBuffer) {
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connectViewer(receiveBuffer, error_);
    if (fd < 0) return false;
    ssl_st* ssl = nullptr;
    if (tls_ ? !connectTls(fd, ssl) : !sendRequest(fd, request_, error_)) {
      SSL_free(ssl);
      ::close(fd);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = connections_.size();
    connections_.push_back({fd, MultipartParser(acceptPlaceholders_, readStrips_), ssl});
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      error_ = std::string("epoll_ctl: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Parses `size` bytes that arrived at `arrivedNs` in buffer_.
bool ViewerSet::take(std::size_t index, std::size_t size, std::uint64_t arrivedNs) {
  bytes_ += size;
  const std::size_t known = samples_.size();
  if (!connections_[index].parser.feed(buffer_.data(), size, arrivedNs, samples_)) {
    error_ = connections_[index].parser.error();
    return false;
  }
  for (std::size_t i = known; i < samples_.size(); ++i) samples_[i].viewer = index;
  return true;
}

// One recv per wake: a viewer that hogs the loop would delay the others' timestamps.
bool ViewerSet::readReady(std::size_t index) {
  if (connections_[index].ssl != nullptr) return readTls(index);
  ssize_t got = ::recv(connections_[index].fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
  const std::uint64_t now = monotonicNs();
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got <= 0) {
    error_ = got == 0 ? "the server closed a stream" : std::string("recv: ") + std::strerror(errno);
    return false;
  }
  return take(index, static_cast<std::size_t>(got), now);
}

// With HTTPS, every record that has arrived: epoll cannot tell of records OpenSSL already took
// from the socket, so the session is read until it needs the socket again. Each SSL_read gives
// one record, stamped when it was decrypted.
bool ViewerSet::readTls(std::size_t index) {
  ssl_st* ssl = connections_[index].ssl;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int got = SSL_read(ssl, buffer_.data(), static_cast<int>(buffer_.size()));
    const std::uint64_t now = monotonicNs();
    if (got > 0) {
      if (!take(index, static_cast<std::size_t>(got), now)) return false;
      continue;
    }
    const int kind = SSL_get_error(ssl, got);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return true;
    if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    error_ = "TLS read: " + tlsFailure(ssl, got);
    return false;
  }
}

bool ViewerSet::pumpParts(std::size_t parts, std::chrono::steady_clock::time_point deadline) {
  const std::size_t goal = samples_.size() + parts;
  epoll_event events[256];
  while (samples_.size() < goal) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return true;
    int ready = ::epoll_wait(epoll_, events, 256, static_cast<int>(std::min<long>(left.count() + 1, 1000)));
    if (ready < 0 && errno != EINTR) {
      error_ = std::string("epoll_wait: ") + std::strerror(errno);
      return false;
    }
    for (int i = 0; i < ready; ++i) {
      if (!readReady(events[i].data.u64)) return false;
    }
  }
  return true;
}

bool ViewerSet::waitForFirstByte(std::chrono::steady_clock::time_point deadline) {
  epoll_event events[16];
  while (bytes_ == 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
      error_ = "no answer in time";
      return false;
    }
    int ready = ::epoll_wait(epoll_, events, 16, static_cast<int>(left.count() + 1));
    for (int i = 0; i < ready; ++i) {
      if (!readReady(events[i].data.u64)) return false;
    }
  }
  return true;
}

bool ViewerSet::pump(std::chrono::steady_clock::time_point deadline) {
  // A goal out of reach, so the deadline or an error ends the loop. Half the maximum leaves room
  // to add the samples already held without wrapping.
  return pumpParts(static_cast<std::size_t>(-1) / 2, deadline);
}

std::size_t ViewerSet::size() const { return connections_.size(); }

std::size_t ViewerSet::answered() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const Connection& c) { return c.parser.answered(); }));
}

std::size_t ViewerSet::holding(std::size_t bytes) const {
  std::size_t count = 0;
  for (const Connection& connection : connections_) {
    int queued = 0;
    if (::ioctl(connection.fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= bytes) ++count;
  }
  return count;
}

void ViewerSet::leave(Leave how) {
  for (Connection& connection : connections_) {
    if (how == Leave::Reset) {
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      while (::recv(connection.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT) > 0) {
      }
      if (connection.ssl != nullptr) SSL_shutdown(connection.ssl);  // close_notify, unanswered
    }
    SSL_free(connection.ssl);
    ::close(connection.fd);  // which also takes it out of the epoll set
  }
  connections_.clear();
}

// Leaves an empty list behind, so pendingSamples() starts again from 0.
std::vector<PartSample> ViewerSet::takeSamples() { return std::exchange(samples_, {}); }

std::size_t ViewerSet::pendingSamples() const { return samples_.size(); }

const std::string& ViewerSet::error() const { return error_; }

}  // namespace camstream::bench
