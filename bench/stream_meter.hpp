// The benchmark viewer: reads multipart/x-mixed-replace streams of the emulated camera's JPEG frames,
// over plain HTTP or HTTPS, and, for every part, notes when its first and last bytes arrived next to
// the capture time stamped in the frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace camstream::bench {

// One delivered part.
struct PartSample {
  std::uint64_t seq = 0;
  std::uint64_t captureNs = 0;  // CLOCK_MONOTONIC, from the frame's "fakecam seq=.. mono_ns=.." comment
  std::uint64_t arrivedNs = 0;  // CLOCK_MONOTONIC when the recv() that held the frame's EOI returned
  std::size_t viewer = 0;       // the connection it came on, numbered from 0 in the order of connect()
  std::uint64_t firstByteNs = 0;  // CLOCK_MONOTONIC when the recv() that held the frame's SOI returned
  // A JPEG without the emulator's stamp (seq and captureNs 0): the service's own picture while the
  // camera is away. Only from a parser told to accept them.
  bool placeholder = false;
  std::uint64_t latencyNs() const { return arrivedNs > captureNs ? arrivedNs - captureNs : 0; }
  std::uint64_t firstByteLatencyNs() const { return firstByteNs > captureNs ? firstByteNs - captureNs : 0; }
};

std::uint64_t monotonicNs();

// The share of the camera's frames that each of `viewers` connections got, in [0, 1], over the
// stretch of frame numbers that every viewer was read through: from the latest of their first
// frames to the earliest of their last. Each connection delivers frames in order, so a frame
// number in that stretch that a viewer lacks is one the server skipped for it, not one that fell
// outside the samples; a viewer without any frame gets 0. Empty when there is no such stretch
// (each viewer got a few frames of its own, as when every frame goes to one viewer among many).
// The emulator waits for a buffer rather than drop a frame, so its frame numbers have no gaps.
std::vector<double> viewerShares(const std::vector<PartSample>& samples, std::size_t viewers);

// Parses one connection's response as it arrives. A part ends with the JPEG's EOI marker (plus the
// zero padding the emulator may put after it), not with the next delimiter: a server that sends each
// frame ahead of the next part's header must not be charged for the time until the next frame.
class MultipartParser {
 public:
  // A part without the emulator's stamp breaks the stream unless `acceptPlaceholders`.
  // With `readStrips`, a part without the stamp is decoded and its frame number read from the
  // emulator's strip instead (a streamer that encodes the camera's raw frames itself, and writes no
  // stamp): its sample then has seq but captureNs 0, for the caller to look up in the record.
  explicit MultipartParser(bool acceptPlaceholders = false, bool readStrips = false);
  ~MultipartParser();
  MultipartParser(MultipartParser&&) noexcept;
  MultipartParser& operator=(MultipartParser&&) noexcept;

  // Feeds bytes received at `arrivedNs`; completed parts are appended to `out`. False once the
  // stream is malformed (error() says how); later calls do nothing.
  bool feed(const std::uint8_t* data, std::size_t size, std::uint64_t arrivedNs,
            std::vector<PartSample>& out);
  [[nodiscard]] const std::string& error() const;
  // Whether the response's head has been read.
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Any number of viewers of http://127.0.0.1:9090/stream (or https://), served by one epoll loop.
class ViewerSet {
 public:
  ViewerSet();
  ~ViewerSet();  // closes every connection
  ViewerSet(const ViewerSet&) = delete;
  ViewerSet& operator=(const ViewerSet&) = delete;

  // Later connect()s speak HTTPS (OpenSSL, TLS 1.2 or 1.3, ALPN http/1.1 and the TLS 1.3 suites in
  // a browser's order),
  // trusting the certificate authority in the PEM file `authorityFile` for 127.0.0.1. A part's
  // times are then those of the SSL_read() that gave its bytes, decrypted. False with error()
  // when the file cannot be used.
  bool useTls(const std::string& authorityFile);
  // The protocol and cipher of the first HTTPS connection, as "TLSv1.3 TLS_AES_256_GCM_SHA384";
  // empty without one.
  [[nodiscard]] const std::string& negotiated() const;

  // Opens `count` more connections and sends each its request; false with error() when one fails.
  // A `receiveBuffer` (bytes) above 0 is set as SO_RCVBUF before connecting, when it still decides
  // the window the connection offers: a viewer that stops reading then stalls its sender at once.
  bool connect(std::size_t count, int receiveBuffer = 0);
  // Header fields ("Name: value\r\n" each) that the requests of later connect()s carry, such as
  // the credentials a service with accounts asks for.
  void setRequestFields(std::string fields);
  // Later connect()s take JPEGs without the emulator's stamp as placeholders (PartSample::placeholder)
  // instead of a broken stream.
  void acceptPlaceholders() { acceptPlaceholders_ = true; }
  // Parts without the stamp are read by their strip (see MultipartParser). Before connect().
  void readStrips() { readStrips_ = true; }
  // Reads whatever arrives until `deadline`. False with error() when a stream breaks or ends.
  bool pump(std::chrono::steady_clock::time_point deadline);
  // Reads until the first byte of a response arrives; false at the deadline or when the stream ends.
  bool waitForFirstByte(std::chrono::steady_clock::time_point deadline);
  // Reads until `parts` more parts have arrived (over all viewers) or `deadline`.
  bool pumpParts(std::size_t parts, std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] std::size_t size() const;
  // How many connections have had their response head (read by pump()).
  [[nodiscard]] std::size_t answered() const;
  // How many connections hold at least `bytes` that arrived and were not read (ciphertext, with
  // HTTPS): for viewers that are never pumped, how many the service has begun to send a frame to.
  [[nodiscard]] std::size_t holding(std::size_t bytes) const;
  // Closes every connection: with a FIN, after reading what had arrived (a close with unread
  // bytes would send a RST instead), or with a RST (SO_LINGER of zero).
  enum class Leave { Fin, Reset };
  void leave(Leave how);
  // Parts delivered since the last takeSamples().
  std::vector<PartSample> takeSamples();
  [[nodiscard]] std::size_t pendingSamples() const;
  [[nodiscard]] const std::string& error() const;

 private:
  bool readReady(std::size_t index);
  bool readTls(std::size_t index);
  bool take(std::size_t index, std::size_t size, std::uint64_t arrivedNs);
  bool connectTls(int fd, ssl_st*& ssl);

  struct ContextFree {
    void operator()(ssl_ctx_st* context) const;
  };
  struct Connection;
  std::vector<Connection> connections_;
  int epoll_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::vector<PartSample> samples_;
  std::string request_;
  std::unique_ptr<ssl_ctx_st, ContextFree> tls_;  // null: plain HTTP
  std::string negotiated_;
  std::size_t bytes_ = 0;  // received over all connections
  bool acceptPlaceholders_ = false;
  bool readStrips_ = false;
  std::string error_;
};

}  // namespace camstream::bench
