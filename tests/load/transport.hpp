// How the load suite reaches the service: plain TCP, or HTTPS with a certificate made for the
// test with the openssl command. OpenSSL clients speak TLS to it: raw connections that go on as
// the plain ones do once their handshake is made, the bytes of a real ClientHello for connections
// that never finish theirs, and a relay that lets a viewer in clear (StreamViewer,
// BackgroundViewer) watch the stream over TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "load_support.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace camstream::load {

enum class Transport { Plain, Tls };

const char* nameOf(Transport transport);
inline void PrintTo(Transport transport, std::ostream* out) { *out << nameOf(transport); }

// The service's command line for `transport`: `more`, and with TLS the test certificate and
// its key.
std::vector<std::string> serviceArgs(Transport transport, std::vector<std::string> more = {});

// A connection to 127.0.0.1:9090 over `transport`, its TLS handshake made (verified against the
// test certificate for 127.0.0.1, ALPN http/1.1); connected() is false when either failed.
// `receiveBuffer` as for RawConnection.
std::unique_ptr<PeerConnection> connectOver(Transport transport, int receiveBuffer = 0);

// The bytes of the ClientHello an OpenSSL client sends to the service: a real one, offering
// TLS 1.2 and 1.3, for tests that send it (or part of it) and then never go on.
const std::string& clientHello();

// TLS over a raw connection: OpenSSL's records in memory, sent and received with this class's
// own non-blocking socket calls (MSG_NOSIGNAL: a service that has reset the connection ends a
// write, not the test).
class TlsConnection final : public PeerConnection {
 public:
  // Connects; the handshake is handshake()'s.
  explicit TlsConnection(int receiveBuffer = 0);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool handshake(std::chrono::milliseconds limit = 10s);
  // Until a handshake fails.
  bool connected() const override { return raw_.connected() && ssl_ != nullptr && !failed_; }
  bool sendAll(const std::string& bytes, std::chrono::milliseconds limit = 10s) override;
  Answer read(std::chrono::milliseconds limit, std::size_t atMost = 1 << 20,
              const std::function<bool(const std::string&)>& complete = {}) override;
  bool closedByPeer() override;
  int fd() const override { return raw_.fd(); }
  // The local port, which the service sees as the peer's.
  std::uint16_t localPort() const;

  // Without waiting: the plaintext the records received so far carry, appended to `into`; false
  // once the service has closed (or reset) the connection.
  bool takeArrived(std::string& into);
  // Without waiting: sends what of the records written the socket takes; false on a failure.
  bool sendWaiting();
  bool hasWaiting() const { return !unsent_.empty(); }

 private:
  // What the socket has now, into OpenSSL's incoming records; false once the peer has gone.
  bool receive();
  // Waits up to `deadline` for the socket to be readable (or writable while records wait).
  bool waitForSocket(std::chrono::steady_clock::time_point deadline);

  RawConnection raw_;
  ssl_st* ssl_ = nullptr;
  bio_st* incoming_ = nullptr;  // owned by ssl_, as is the outgoing one
  std::string unsent_;          // records written that the socket has not taken yet
  bool ended_ = false;          // the peer closed or reset
  bool failed_ = false;         // the handshake failed
};

// A port on 127.0.0.1 where one viewer in clear reaches the service over `transport`: 9090
// itself, or with TLS a relay of its own, on a thread, that carries its bytes both ways over a
// TLS connection to the service.
class Route {
 public:
  explicit Route(Transport transport);
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  std::uint16_t port() const { return port_; }
  // The port the service sees as the peer's of the viewer whose own local port is `viewerPort`.
  std::uint16_t peerPortAtService(std::uint16_t viewerPort) const;

 private:
  void relay(int listener, TlsConnection& upstream);

  std::uint16_t port_ = 9090;
  std::uint16_t upstreamPort_ = 0;  // the relay's TLS connection's local port
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace camstream::load
