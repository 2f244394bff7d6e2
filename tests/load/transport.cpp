// TLS clients of the load suite; see transport.hpp.
#include "transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "test_process.hpp"

namespace camstream::load {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting for ever. Fractions are cut off,
// so with 0.9 ms left it gives 0 and poll only looks.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A self-signed certificate for 127.0.0.1 with an ECDSA P-256 key, made once per test program
// with the openssl command, and the client context that trusts it (and nothing else).
class TestCertificate {
 public:
  TestCertificate() : certificate_(scratch_.path() + "/service.pem"), key_(scratch_.path() + "/service.key") {
    testing::Finished made = testing::runToEnd(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key_, "-out", certificate_, "-days", "2", "-subj", "/CN=camstream load test", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        30s);
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.output + made.errors);
    client_ = SSL_CTX_new(TLS_client_method());
    // The certificate is self-signed, so loading it as the authority is enough for it to verify
    // itself.
    if (client_ == nullptr || SSL_CTX_load_verify_locations(client_, certificate_.c_str(), nullptr) != 1)
      throw std::runtime_error("cannot make the TLS client context");
    SSL_CTX_set_verify(client_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(client_, TLS1_2_VERSION);
    // What browsers and curl offer first, whatever this machine's OpenSSL configuration says.
    SSL_CTX_set1_groups_list(client_, "X25519:P-256:P-384");
    // ALPN wants each name behind a length byte: 8, then the eight characters of http/1.1. The
    // array also holds the literal's closing NUL, hence sizeof minus 1, which gives 9 bytes.
    static const unsigned char kHttp11[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(client_, kHttp11, sizeof kHttp11 - 1);
  }
  ~TestCertificate() { SSL_CTX_free(client_); }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& certificate() const { return certificate_; }
  const std::string& key() const { return key_; }

  // A client session for 127.0.0.1, its records to and from memory BIOs.
  ssl_st* newSession(bio_st*& incoming) const {
    SSL* ssl = SSL_new(client_);
    if (ssl == nullptr) return nullptr;
    // The handshake then fails unless the certificate names this address, which the subjectAltName
    // given to openssl req does.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(incoming, -1);  // empty: more may come
    // The session takes ownership of both BIOs, so SSL_free releases them too and the caller's
    // `incoming` is valid only as long as the session.
    SSL_set_bio(ssl, incoming, outgoing);
    SSL_set_connect_state(ssl);
    return ssl;
  }

 private:
  // Declared before the two paths, which are built from its path() in the constructor's
  // initialiser list: members initialise in declaration order.
  testing::ScratchDirectory scratch_{"camstream-load-tls"};
  std::string certificate_;
  std::string key_;
  SSL_CTX* client_ = nullptr;
};

// Made on the first call, so a program that uses only Transport::Plain never runs openssl. If the
// constructor throws, the next call tries again.
const TestCertificate& testCertificate() {
  static const TestCertificate made;
  return made;
}

// What OpenSSL wrote to the outgoing BIO, taken out of it.
std::string drained(SSL* ssl) {
  std::string bytes;
  char chunk[16384];
  // An empty memory BIO gives a result of 0 or less, which ends the loop.
  for (int got; (got = BIO_read(SSL_get_wbio(ssl), chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(got));
  return bytes;
}

}  // namespace

const char* nameOf(Transport transport) { return transport == Transport::Tls ? "Tls" : "Plain"; }

std::vector<std::string> serviceArgs(Transport transport, std::vector<std::string> more) {
  if (transport == Transport::Tls)
    more.insert(more.end(),
                {"--tls-cert", testCertificate().certificate(), "--tls-key", testCertificate().key()});
  return more;
}

std::unique_ptr<PeerConnection> connectOver(Transport transport, int receiveBuffer) {
  if (transport == Transport::Plain) return std::make_unique<RawConnection>(receiveBuffer);
  auto connection = std::make_unique<TlsConnection>(receiveBuffer);
  (void)connection->handshake();  // not connected() once it failed
  return connection;
}

// Made once by starting a handshake that has no peer and keeping what it wrote. Every caller
// therefore sends the same bytes, client random included. Empty when no session could be made.
const std::string& clientHello() {
  static const std::string hello = [] {
    BIO* incoming = nullptr;
    SSL* ssl = testCertificate().newSession(incoming);
    if (ssl == nullptr) return std::string();
    (void)SSL_do_handshake(ssl);  // wants to read: the hello is out
    std::string bytes = drained(ssl);
    SSL_free(ssl);
    return bytes;
  }();
  return hello;
}

TlsConnection::TlsConnection(int receiveBuffer) : raw_(receiveBuffer) {
  // Without a TCP connection ssl_ stays null, which connected() reports and handshake() checks
  // first.
  if (raw_.connected()) ssl_ = testCertificate().newSession(incoming_);
}

// SSL_shutdown is not called, so the service gets no close_notify before the connection ends.
TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

std::uint16_t TlsConnection::localPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(raw_.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// True means that nothing failed, not that everything went out: when the socket is full the rest
// stays in unsent_, and callers look there or at hasWaiting().
bool TlsConnection::sendWaiting() {
  // New records go behind the ones still waiting, since the peer can only decrypt them in the
  // order they were written.
  unsent_ += drained(ssl_);
  while (!unsent_.empty()) {
    ssize_t n = ::send(raw_.fd(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    unsent_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the socket is empty, so that one wake-up from poll takes all that has arrived.
bool TlsConnection::receive() {
  for (;;) {
    char chunk[65536];
    ssize_t n = ::recv(raw_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      BIO_write(incoming_, chunk, static_cast<int>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    ended_ = true;  // FIN or RST: what arrived before is still read, then the end
    // From now on an empty BIO means the end instead of "try again", so OpenSSL stops asking for
    // more once it has used up the buffered records.
    BIO_set_mem_eof_return(incoming_, 0);
    return false;
  }
}

bool TlsConnection::waitForSocket(Clock::time_point deadline) {
  // POLLOUT is asked for only while records wait; an idle socket is nearly always writable and
  // would turn the callers' loops into busy ones.
  pollfd waiting{raw_.fd(), static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0};
  return ::poll(&waiting, 1, millisecondsUntil(deadline)) > 0;
}

bool TlsConnection::handshake(std::chrono::milliseconds limit) {
  if (!connected()) return false;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, where an entry left by an earlier
    // call would pass for a failure of this one.
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_);
    const int failure = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, done);
    // Sent before the result is judged: the call that completes the handshake also writes the
    // client's last message, and a failing one may have written an alert.
    if (sendWaiting() && done == 1) return true;
    if (done == 1 || failure != SSL_ERROR_WANT_READ || ended_ || !waitForSocket(deadline)) {
      failed_ = true;
      return false;
    }
    // The result is not needed: after a close, ended_ is set and the loop still runs the handshake
    // once more over the bytes that came before it.
    receive();
  }
}

// The outgoing BIO grows as needed, so one write encrypts all of `bytes` and only the socket can
// hold things up. After a false at the limit the remaining records stay in unsent_ and go out with
// a later call; passing the same bytes again would send them twice.
bool TlsConnection::sendAll(const std::string& bytes, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::size_t written = 0;
  if (!bytes.empty() && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) return false;
  for (;;) {
    if (!sendWaiting()) return false;
    if (unsent_.empty()) return true;
    pollfd waiting{raw_.fd(), POLLOUT, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0) return false;
  }
}

// May append plaintext and still return false, when the last data and the close arrive together,
// so callers must use `into` either way.
bool TlsConnection::takeArrived(std::string& into) {
  receive();
  for (;;) {
    char chunk[65536];
    std::size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1) {
      into.append(chunk, got);
      continue;
    }
    // Taken before sendWaiting(), because SSL_get_error must follow the failed call directly.
    // Anything but WANT_READ counts as the end, be it a close_notify or a broken record.
    const int failure = SSL_get_error(ssl_, 0);
    (void)sendWaiting();  // a reply the records called for (a key update)
    return failure == SSL_ERROR_WANT_READ && !ended_;
  }
}

// `atMost` is a threshold to stop at, not a cap: with atMost 100 and 5000 bytes already arrived,
// the answer holds all 5000. `complete` is given everything gathered so far each time.
PeerConnection::Answer TlsConnection::read(std::chrono::milliseconds limit, std::size_t atMost,
                                           const std::function<bool(const std::string&)>& complete) {
  const Clock::time_point deadline = Clock::now() + limit;
  Answer answer;
  while (answer.bytes.size() < atMost && !(complete && complete(answer.bytes))) {
    if (!takeArrived(answer.bytes)) {
      answer.closed = true;
      return answer;
    }
    // Checked again before waiting, or a whole answer on a connection kept open would sit here
    // until the deadline.
    if (answer.bytes.size() >= atMost || (complete && complete(answer.bytes))) break;
    if (!waitForSocket(deadline)) return answer;
  }
  return answer;
}

bool TlsConnection::closedByPeer() {
  std::string dropped;
  // The close lies behind any unread data, so that data has to be read and dropped to find it.
  return !takeArrived(dropped);
}

Route::Route(Transport transport) {
  if (transport == Transport::Plain) return;
  // Stays 0 if any step below fails, so port() never names a relay that is not there.
  port_ = 0;
  auto upstream = std::make_unique<TlsConnection>();
  if (!upstream->handshake()) return;
  // Set before the thread starts and not changed afterwards, so peerPortAtService() needs no lock.
  upstreamPort_ = upstream->localPort();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the kernel choose a free one, which getsockname then reads back.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, listener, upstream = std::move(upstream)]() mutable {
    relay(listener, *upstream);  // the connection ends with the relay, so the service sees the viewer go
  });
}

Route::~Route() {
  // The relay's polls last at most 100 ms, but a send under way can make the join take longer.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::uint16_t Route::peerPortAtService(std::uint16_t viewerPort) const {
  // Over TLS the service's peer is the relay's connection, not the viewer's; 0 means there is no
  // relay.
  return upstreamPort_ != 0 ? upstreamPort_ : viewerPort;
}

void Route::relay(int listener, TlsConnection& upstream) {
  // The one viewer, within 10 s.
  int viewer = -1;
  for (const Clock::time_point deadline = Clock::now() + 10s;
       viewer < 0 && !stopping_ && Clock::now() < deadline;) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) viewer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ::close(listener);
  if (viewer < 0) return;
  // Both ways until either end closes: plaintext from the service goes to the viewer as it comes
  // (the viewer's reading holds up the relay's, as it would a client's own), the viewer's
  // requests into records. Short polls, so that the destructor is heard.
  std::string toViewer;
  bool open = true;
  while (open && !stopping_) {
    // While bytes for the viewer are left over, the service's side is not polled for reading, so a
    // slow viewer fills the socket buffers back to the service. Closes and errors are reported
    // even with no events asked for.
    pollfd waiting[2] = {
        {viewer, static_cast<short>(POLLIN | (toViewer.empty() ? 0 : POLLOUT)), 0},
        {upstream.fd(), static_cast<short>(toViewer.empty() ? POLLIN : 0), 0},
    };
    if (upstream.hasWaiting()) waiting[1].events |= POLLOUT;
    // After an interrupted poll the revents are still 0, so the pass goes on as if nothing were
    // ready.
    if (::poll(waiting, 2, 100) < 0 && errno != EINTR) break;
    if (waiting[1].revents != 0) open = upstream.takeArrived(toViewer) && upstream.sendWaiting();
    if (!toViewer.empty()) {
      ssize_t n = ::send(viewer, toViewer.data(), toViewer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) toViewer.erase(0, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[16384];
      ssize_t n = ::recv(viewer, chunk, sizeof chunk, MSG_DONTWAIT);
      // Leaves `open` true, which skips the final delivery below: the viewer has gone.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0 && !upstream.sendAll(std::string(chunk, static_cast<std::size_t>(n)), 10s)) break;
    }
  }
  // What came before the service's close still reaches the viewer, then the end.
  if (!open) {
    for (const Clock::time_point deadline = Clock::now() + 2s;
         !toViewer.empty() && Clock::now() < deadline;) {
      ssize_t n = ::send(viewer, toViewer.data(), toViewer.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      toViewer.erase(0, static_cast<std::size_t>(n));
    }
  }
  ::close(viewer);
}

}  // namespace camstream::load
