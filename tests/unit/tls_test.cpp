// The HTTP server over TLS: an in-process server with a certificate the fixture makes, short
// deadlines and a frame queue and broadcast on a loop of its own thread, against OpenSSL clients
// on loopback sockets whose bytes the test sends itself (memory BIOs), so that a test can also
// send half a handshake, pause inside one, or send several records in one write.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "delivery/frame_broadcast.hpp"
#include "http/awaitable.hpp"
#include "http/http_server.hpp"
#include "loopback_client.hpp"
#include "stderr_capture.hpp"
#include "delivery/stream.hpp"
#include "http/tls.hpp"

namespace camstream {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Milliseconds = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(10);

// Deadlines short enough to wait out in a test; the service's own are seconds.
constexpr Milliseconds kShortDeadline{300};
constexpr Milliseconds kShortStall{600};
// The server looks at deadlines twice a second, so one is met within half a second of its time.
constexpr Milliseconds kDeadlineSlack{1500};

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(Milliseconds(1));
  }
  return condition();
}

template <typename Value>
std::optional<Value> within(std::future<Value> result) {
  if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

Milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
}

// ------------------------------------------------------------------ certificates

// The reason of the OpenSSL failure just seen on this thread, its queue emptied.
std::string openSslFailure() {
  std::string reason;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (!reason.empty()) continue;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  return reason;
}

// A fresh P-256 key and a certificate for it, signed by itself, whose subject is `name`; as PEM
// files `file`.crt and `file`.key in `directory`. Empty on success, else what failed.
std::string writeCertificate(const std::filesystem::path& directory, const std::string& file, const std::string& name,
                             long serial) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate) return "no key or certificate: " + openSslFailure();
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const bool made =
      X509_set_version(certificate.get(), 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr &&
      X509_set_pubkey(certificate.get(), key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), subject) == 1 && X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  if (!made) return "cannot make the certificate: " + openSslFailure();
  const auto write = [](const std::filesystem::path& file, const std::function<int(FILE*)>& pem) {
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return false;
    const bool written = pem(out) == 1;
    return std::fclose(out) == 0 && written;
  };
  if (!write(directory / (file + ".crt"), [&](FILE* out) { return PEM_write_X509(out, certificate.get()); }) ||
      !write(directory / (file + ".key"), [&](FILE* out) {
        return PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }))
    return "cannot write the PEM files of " + file;
  return "";
}

// ------------------------------------------------------------------ the client

// What a client offers in its handshake.
struct Offer {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string alpn;  // wire format: each protocol name after its length byte; empty: no ALPN
  const char* ciphers = nullptr;  // the TLS 1.2 cipher list; the library's default when null
};

std::string alpnOf(std::initializer_list<std::string_view> names) {
  std::string wire;
  for (std::string_view name : names) wire.append(1, static_cast<char>(name.size())).append(name);
  return wire;
}

// A blocking TLS client on a loopback socket whose every wait gives up after the patience. Its
// records go through memory BIOs, and the test decides when their bytes go on the wire.
class TlsClient {
 public:
  TlsClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval timeout{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  explicit TlsClient(std::uint16_t port, const Offer& offer = {}) : TlsClient() {
    EXPECT_TRUE(connectTo(port));
    EXPECT_TRUE(handshake(offer)) << failure();
  }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Before connectTo(): the window it advertises follows from it.
  void limitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool connectTo(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // Sets the session up and makes the ClientHello, which waits in outgoing() unsent.
  bool begin(const Offer& offer = {}) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) return fail();
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);  // the test looks at the certificate itself
    if (SSL_CTX_set_min_proto_version(context_, offer.minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(context_, offer.maxVersion) != 1)
      return fail();
    if (offer.ciphers != nullptr && SSL_CTX_set_cipher_list(context_, offer.ciphers) != 1) return fail();
    if (!offer.alpn.empty() &&
        SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                                static_cast<unsigned>(offer.alpn.size())) != 0)
      return fail();
    ssl_ = SSL_new(context_);
    incoming_ = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || incoming_ == nullptr || outgoing == nullptr) return fail();
    BIO_set_mem_eof_return(incoming_, -1);  // empty: more may come
    SSL_set_bio(ssl_, incoming_, outgoing);
    SSL_set_connect_state(ssl_);
    const int started = SSL_do_handshake(ssl_);
    return started == 1 || SSL_get_error(ssl_, started) == SSL_ERROR_WANT_READ || fail();
  }

  // The records made and not yet sent.
  std::string outgoing() {
    std::string bytes;
    char chunk[16384];
    for (int got = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk); got > 0;
         got = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk))
      bytes.append(chunk, static_cast<std::size_t>(got));
    return bytes;
  }

  bool sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Carries the handshake begun to its end; false, with failure() telling why, when it fails.
  // With `holdLastFlight` the client's last handshake records (TLS 1.3: its Finished) wait in
  // outgoing(), to leave with the first request as a browser's do.
  bool finishHandshake(bool holdLastFlight = false) {
    for (;;) {
      const int done = SSL_do_handshake(ssl_);
      const int why = SSL_get_error(ssl_, done);
      if (done != 1 && why != SSL_ERROR_WANT_READ) fail();
      if (done == 1 && holdLastFlight) return true;
      if (!flush()) return false;
      if (done == 1) return true;
      if (why != SSL_ERROR_WANT_READ || !receive(true)) return false;
    }
  }
  bool handshake(const Offer& offer = {}) { return begin(offer) && finishHandshake(); }

  // The library's reason for the last failure (ERR_GET_REASON of its first error), and its text.
  [[nodiscard]] int failureReason() const { return failureReason_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // `plaintext` in one record per 16 KiB; each string of `records` in records of its own, all of
  // them sent in one write.
  bool send(std::string_view plaintext) { return sendRecords({std::string(plaintext)}); }
  bool sendRecords(const std::vector<std::string>& records) {
    for (const std::string& record : records) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, record.data(), record.size(), &written) != 1) return fail();
    }
    return flush();
  }

  // Up to `count` bytes: fewer only at the end of the stream or after the patience.
  std::string read(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, bytes.data() + got, count - got, &n) == 1) {
        got += n;
        continue;
      }
      if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ) break;  // close_notify, the end, a failure
      ERR_clear_error();
      if (!flush() || !receive(true)) break;
    }
    ERR_clear_error();
    bytes.resize(got);
    return bytes;
  }

  std::string readUntil(std::string_view end) {
    std::string bytes;
    while (!bytes.ends_with(end)) {
      std::string next = read(1);
      if (next.empty()) break;
      bytes += next;
    }
    return bytes;
  }

  std::string readToEnd() {
    std::string bytes;
    for (std::string chunk = read(4096); !chunk.empty(); chunk = read(4096)) bytes += chunk;
    return bytes;
  }

  // The boundary of a stream response, after checking its headers byte for byte.
  std::string readStreamHeaders() {
    std::string headers = readUntil("\r\n\r\n");
    std::smatch match;
    static const std::regex kHeaders(
        "HTTP/1\\.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=([0-9a-f]{60})\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_TRUE(std::regex_match(headers, match, kHeaders)) << headers;
    return match.size() == 2 ? match[1].str() : std::string();
  }

  // Whether the server has ended the connection (a FIN or a reset), without waiting; records
  // that arrived meanwhile are kept for read().
  bool endedByServer() {
    for (pollfd entry{fd_, POLLIN, 0}; !ended_ && ::poll(&entry, 1, 0) == 1 && receive(false);) {
    }
    return ended_;
  }

  // The subject's common name of the server's certificate.
  std::string peerName() const {
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl_), X509_free);
    char name[256] = "";
    if (peer) X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, name, sizeof name);
    return name;
  }
  std::string protocol() const {
    const unsigned char* chosen = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &size);
    return std::string(reinterpret_cast<const char*>(chosen), size);
  }
  std::string version() const { return SSL_get_version(ssl_); }

  // Sends close_notify, then closes. What arrived before is read first: a close with unread
  // bytes would be a reset.
  void closeNotify() {
    endedByServer();
    SSL_shutdown(ssl_);
    flush();
    close();
  }
  // Closes so that the kernel answers with a RST instead of a FIN.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Reads until the server ends the connection; what it sent meanwhile, raw, and how long that
  // took.
  struct Closed {
    std::string bytes;
    Milliseconds after;
  };
  Closed waitForClose() {
    const Clock::time_point start = Clock::now();
    std::string bytes;
    char chunk[4096];
    for (ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0); got > 0; got = ::recv(fd_, chunk, sizeof chunk, 0))
      bytes.append(chunk, static_cast<std::size_t>(got));
    return {std::move(bytes), since(start)};
  }

 private:
  bool fail() {
    const unsigned long code = ERR_peek_error();
    failureReason_ = code != 0 ? ERR_GET_REASON(code) : 0;
    failure_ = openSslFailure();
    return false;
  }

  bool flush() { return sendRaw(outgoing()); }

  // What the socket holds, into the session's incoming records; with `wait`, once something
  // comes. False at the end of the connection, after the patience, or with nothing yet.
  bool receive(bool wait) {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, wait ? 0 : MSG_DONTWAIT);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        BIO_set_mem_eof_return(incoming_, 0);  // what is left is read, then the end
      }
      return false;
    }
    BIO_write(incoming_, chunk, static_cast<int>(got));
    return true;
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // owned by ssl_
  bool ended_ = false;
  int failureReason_ = 0;
  std::string failure_;
};

// ------------------------------------------------------------------ the server

std::string firstBlock(const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
}
std::string nextBlock(const std::string& boundary) { return "\r\n" + firstBlock(boundary); }

// The bytes of one part as a viewer reads them: the frame, what leads in to it, and right behind
// it what starts the next part. With part lengths every part states its length, and only the
// next delimiter line can follow the frame.
std::string partOf(const std::string& boundary, const Frame& frame, bool partLength, bool first) {
  const std::string bytes(frame.begin(), frame.end());
  if (!partLength) return (first ? firstBlock(boundary) : "") + bytes + nextBlock(boundary);
  const std::string delimiter = "--" + boundary + "\r\n";
  return (first ? delimiter : "") + "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) +
         "\r\n\r\n" + bytes + "\r\n" + delimiter;
}

// `size` bytes that repeat nowhere within a record's length: a record lost, doubled or out of
// order shows.
Frame patternedFrame(std::size_t size, std::uint32_t seed) {
  Frame frame(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : frame) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return frame;
}

// Where two long byte strings first differ, instead of printing megabytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected, the first difference at byte " << at;
}

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
    "nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n";
const std::string kNotFoundClose =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
    "nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n";

// A certificate and its key in the fixture's scratch directory.
struct CertificateFiles {
  std::string certificate, key;
};

// A server with TLS on 127.0.0.1 and a port of its own, with every stream route: frames dealt from
// the queue or broadcast, with or without part lengths. As in the service, the server, the queue,
// the broadcast and every handler live on one loop, run by a thread of its own; the test thread
// is the clients' side and reaches the loop only by posting to it.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string scratchTemplate = std::filesystem::temp_directory_path() / "camstream-tls-test-XXXXXX";
    ASSERT_NE(::mkdtemp(scratchTemplate.data()), nullptr) << std::strerror(errno);
    scratch = scratchTemplate;
    for (auto [file, name, files, serial] : {std::tuple{"first", "camstream test first", &first, 1L},
                                             std::tuple{"second", "camstream test second", &second, 2L}}) {
      ASSERT_EQ(writeCertificate(scratch, file, name, serial), "");
      *files = {scratch / (std::string(file) + ".crt"), scratch / (std::string(file) + ".key")};
    }
    Result<std::shared_ptr<const tls::Context>> context = tls::Context::load(first.certificate, first.key);
    ASSERT_TRUE(context.ok()) << context.error().text();

    frames = &queue;
    server.handle("/stream", serveVideoStream);
    server.handle("/broadcast", streamHandler({.broadcast = &broadcast, .layout = {}}));
    server.handle("/lengths", streamHandler({.broadcast = nullptr, .layout = {.partLength = true}}));
    server.handle("/broadcast-lengths", streamHandler({.broadcast = &broadcast, .layout = {.partLength = true}}));
    server.setDeadlines(deadlines());
    server.serveTls(std::move(context).value());
    Result<std::uint16_t> bound = server.listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    port = bound.value();
    served = asio::co_spawn(loop, server.serve(), asio::use_future);
    looping = std::thread([this] {
      loop.run();
      loopEnded.set_value();
    });
  }

  void TearDown() override {
    if (looping.joinable()) {
      EXPECT_TRUE(onLoop([this] {
        queue.close();  // handlers waiting for a frame return
        broadcast.close();
        return true;
      })) << "the loop is stuck";
      server.stop();
      std::optional<Status> end = within(std::move(served));
      EXPECT_TRUE(end) << "the accept loop did not end";
      EXPECT_TRUE(eventually([this] { return server.activeConnections() == 0; }))
          << server.activeConnections() << " connections still open";
      keepRunning.reset();
      loop.stop();
      if (loopEnded.get_future().wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the loop thread does not end";
        std::abort();  // a loop that does not end would hang every later test
      }
      looping.join();
    }
    frames = nullptr;
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }

  virtual PeerDeadlines deadlines() const {
    return {.idle = kShortDeadline, .requestHead = kShortDeadline, .stalledWrite = kShortStall};
  }

  template <typename Step>
  std::optional<std::invoke_result_t<Step>> onLoop(Step step) {
    return within(asio::post(loop, asio::use_future(std::move(step))));
  }

  // Hands `frame` over on the loop as the capture task does: to the queue, or published.
  bool deliver(Frame frame, bool toBroadcast = false) {
    if (toBroadcast) {
      return onLoop([this, &frame] {
               broadcast.publish(std::move(frame));
               return true;
             })
          .value_or(false);
    }
    return within(asio::co_spawn(loop, queue.push(std::move(frame)), asio::use_future)).value_or(false);
  }
  // The viewers that wait for a frame of the queue, or of the broadcast.
  std::optional<std::size_t> waitingViewers(bool ofBroadcast = false) {
    return onLoop([this, ofBroadcast] { return ofBroadcast ? broadcast.waiting() : queue.waitingConsumers(); });
  }
  std::optional<std::size_t> queuedFrames() {
    return onLoop([this] { return queue.size(); });
  }

  std::filesystem::path scratch;
  CertificateFiles first, second;
  asio::io_context loop{1};
  FrameQueue queue{8};
  FrameBroadcast broadcast;
  HttpServer server{loop.get_executor()};
  std::uint16_t port = 0;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(loop);
  std::future<Status> served;
  std::promise<void> loopEnded;
  std::thread looping;
};

// ------------------------------------------------------------------ streams

// Frames of a record or less and of many records each arrive whole and in order, and with the
// start of the next part right behind them before the next frame exists: the hand-over seals
// what a plain connection would send, and a frame the socket takes only part of is finished by
// the stream from the records left.
TEST_F(TlsServer, EveryStreamDeliversEachFrameWithTheNextPartsStartBehindIt) {
  struct Mode {
    const char* path;
    bool broadcast;
    bool partLength;
  } modes[] = {
      {"/stream", false, false},
      {"/broadcast", true, false},
      {"/lengths", false, true},
      {"/broadcast-lengths", true, true},
  };
  const std::vector<std::size_t> sizes{16, 16 * 1024, 40000, 300000, 1};
  std::uint32_t seed = 0;
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.path);
    TlsClient viewer(port);
    ASSERT_TRUE(viewer.send(std::string("GET ") + mode.path + " HTTP/1.1\r\nHost: camera\r\n\r\n"));
    const std::string boundary = viewer.readStreamHeaders();
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      // Handed over while the viewer waits, as the camera's frames are.
      ASSERT_TRUE(eventually([&] { return waitingViewers(mode.broadcast) == 1u; })) << k;
      const Frame frame = patternedFrame(sizes[k], ++seed);
      ASSERT_TRUE(deliver(Frame(frame), mode.broadcast));
      const std::string expected = partOf(boundary, frame, mode.partLength, k == 0);
      EXPECT_TRUE(sameBytes(viewer.read(expected.size()), expected)) << "frame " << k << " of " << sizes[k];
    }
    viewer.closeNotify();
    ASSERT_TRUE(eventually([&] { return server.activeConnections() == 0u; }));
    // The next broadcast viewer would begin with the newest frame of this one.
    ASSERT_TRUE(onLoop([this] {
      broadcast.skipped();
      return true;
    }));
  }
}

// Eight megabytes, twice what a socket's send buffer grows to, through a small receive buffer
// read in pauses: the hand-over seals the whole part but the socket takes only the start of its
// records, and the stream sends the rest as the viewer takes it, every wait seeing progress. The
// second frame comes once the first is read, the same way.
TEST_F(TlsServer, ASlowReaderOfLargeFramesGetsEveryByteInOrder) {
  testing::StderrCapture log;
  TlsClient slow;
  slow.limitReceiveBuffer(4096);
  ASSERT_TRUE(slow.connectTo(port));
  ASSERT_TRUE(slow.handshake()) << slow.failure();
  ASSERT_TRUE(slow.send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
  const std::string boundary = slow.readStreamHeaders();
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; })) << k;
    const Frame frame = patternedFrame(8 * 1024 * 1024, 100 + k);
    ASSERT_TRUE(deliver(Frame(frame)));
    ASSERT_TRUE(eventually([&] { return waitingViewers() == 0u; })) << "the socket took the whole frame at once";
    const std::string expected = partOf(boundary, frame, false, k == 0);
    std::string part;
    while (part.size() < expected.size()) {
      std::string chunk = slow.read(std::min<std::size_t>(64 * 1024, expected.size() - part.size()));
      ASSERT_FALSE(chunk.empty()) << "the slow viewer was cut off after " << part.size() << " bytes of frame " << k;
      part += chunk;
      std::this_thread::sleep_for(Milliseconds(20));
    }
    EXPECT_TRUE(sameBytes(part, expected)) << "frame " << k;
  }
  std::vector<std::string> messages = log.messages();
  ASSERT_THAT(messages, ElementsAre(MatchesRegex("http: viewer .* is behind: .*")))
      << "the stream never waited for the socket: the queued records were not its to send";
}

// A viewer that takes nothing more of a frame beyond its socket buffers is cut once its write
// has made no progress for the stalled-write deadline, and its stream ends there, without
// waiting for a frame it could not be sent. The first look at the deadline may still see the
// bytes in flight at the start of the wait acknowledged, which counts as progress: the cut comes
// within two deadlines.
TEST_F(TlsServer, AViewerThatStopsReadingIsCutAtTheStallDeadline) {
  testing::StderrCapture log;
  TlsClient stuck;
  stuck.limitReceiveBuffer(4096);
  ASSERT_TRUE(stuck.connectTo(port));
  ASSERT_TRUE(stuck.handshake()) << stuck.failure();
  ASSERT_TRUE(stuck.send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
  stuck.readStreamHeaders();
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
  Frame frame = patternedFrame(16 * 1024 * 1024, 7);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(deliver(std::move(frame)));
  ASSERT_TRUE(eventually([&] { return server.activeConnections() == 0u; })) << "the stuck stream is still open";
  const Milliseconds cut = since(start);
  EXPECT_GE(cut, kShortStall);
  EXPECT_LT(cut, 2 * kShortStall + kDeadlineSlack);
  EXPECT_EQ(waitingViewers(), 0u);
  std::vector<std::string> messages = log.messages();
  std::erase_if(messages, [](const std::string& line) { return line.find(" is behind") != std::string::npos; });
  EXPECT_THAT(messages,
              ElementsAre(MatchesRegex("failed to write image: write tcp .*: no progress for 600 ms"),
                          MatchesRegex("failed to create multi-part writer: write tcp .*: no progress for 600 ms")));
}

// A viewer that leaves while its stream waits for a frame, with close_notify and a FIN or with a
// reset: its stream ends and leaves the line of the frame queue at once, without taking a frame.
TEST_F(TlsServer, AViewerThatLeavesIsToldToTheStream) {
  struct Case {
    const char* name;
    bool reset;
    std::vector<std::string> log;
  } cases[] = {
      {"close_notify and close", false, {}},
      {"reset", true, {"failed to create multi-part writer: write tcp .*: Connection reset by peer"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture log;
    TlsClient viewer(port);
    ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
    const std::string boundary = viewer.readStreamHeaders();
    ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
    const Frame frame = patternedFrame(1000, ++number);
    ASSERT_TRUE(deliver(Frame(frame)));
    const std::string expected = partOf(boundary, frame, false, true);
    ASSERT_TRUE(sameBytes(viewer.read(expected.size()), expected));
    ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));

    c.reset ? viewer.reset() : viewer.closeNotify();
    EXPECT_TRUE(eventually([&] { return server.activeConnections() == 0u; })) << "the stream did not end";
    EXPECT_EQ(waitingViewers(), 0u);
    std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), c.log.size()) << ::testing::PrintToString(messages);
    for (std::size_t k = 0; k < messages.size(); ++k) EXPECT_THAT(messages[k], MatchesRegex(c.log[k]));
  }
  EXPECT_EQ(queuedFrames(), 0u);
}

// ------------------------------------------------------------------ deadlines

// A handshake counts towards the request head's deadline: one that stops part way is closed then.
TEST_F(TlsServer, AnUnfinishedHandshakeIsClosedAtTheRequestHeadDeadline) {
  TlsClient probe;
  ASSERT_TRUE(probe.begin());
  const std::string hello = probe.outgoing();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], '\x16');
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"a record header alone", std::string("\x16\x03\x01\x02\x00", 5)},
      {"half a ClientHello", hello.substr(0, hello.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client;
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(client.sendRaw(c.sent));
    const TlsClient::Closed closed = client.waitForClose();
    EXPECT_EQ(closed.bytes, "");
    EXPECT_GE(closed.after, kShortDeadline - Milliseconds(50));
    EXPECT_LT(closed.after, kShortDeadline + kDeadlineSlack);
  }
  EXPECT_TRUE(eventually([&] { return server.activeConnections() == 0u; }));
}

// A deadline long enough against the server's half-second sweep to tell a deadline counted from
// the first byte from one counted again once the handshake is done.
constexpr Milliseconds kLongerDeadline{1500};
constexpr Milliseconds kSlowHandshake{1200};

class TlsServerWithALongerHeadDeadline : public TlsServer {
  PeerDeadlines deadlines() const override {
    return {.idle = kShortDeadline, .requestHead = kLongerDeadline, .stalledWrite = kShortStall};
  }
};

TEST_F(TlsServerWithALongerHeadDeadline, ASlowHandshakeAndASlowHeadShareOneDeadline) {
  TlsClient client;
  ASSERT_TRUE(client.connectTo(port));
  ASSERT_TRUE(client.begin());
  const std::string hello = client.outgoing();
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(client.sendRaw(hello.substr(0, hello.size() / 2)));
  std::this_thread::sleep_for(kSlowHandshake);
  ASSERT_TRUE(client.sendRaw(hello.substr(hello.size() / 2)));
  ASSERT_TRUE(client.finishHandshake()) << client.failure();
  const Milliseconds handshakeDone = since(start);
  ASSERT_LT(handshakeDone, kLongerDeadline);

  // Then a head a byte (a record) at a time, which never ends.
  const std::string head = "GET /stream HTTP/1.1\r\nHost: camera\r\nX-Slow: " + std::string(1000, 'a');
  bool ended = false;
  for (std::size_t k = 0; k < head.size() && !ended && since(start) < 2 * kLongerDeadline + kDeadlineSlack; ++k) {
    ended = client.endedByServer() || !client.send(head.substr(k, 1));
    if (!ended) std::this_thread::sleep_for(Milliseconds(50));
  }
  const Milliseconds closed = since(start);
  ASSERT_TRUE(ended) << "still open after " << closed.count() << " ms";
  EXPECT_GE(closed, kLongerDeadline - Milliseconds(50));
  EXPECT_LT(closed, handshakeDone + kLongerDeadline) << "the deadline started again after the handshake";
  EXPECT_EQ(waitingViewers(), 0u);
}

// ------------------------------------------------------------------ what is not TLS, and requests

TEST_F(TlsServer, APlainRequestIsAnsweredInClearAndOtherBytesAreClosed) {
  const std::string body = "400 Bad Request: this port speaks HTTPS\n";
  const std::string plainAnswer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"a plain request for the stream", "GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n", plainAnswer},
      {"a plain request cut off", "HEAD /str", plainAnswer},
      {"bytes that are neither", std::string("\x01\x02\x03\x00 hello\r\n\r\n", 13), ""},
      {"a record that is no handshake", std::string("\x17\x03\x03\x00\x05hello", 10), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackClient client(kPatience);
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_EQ(client.readToEnd(), c.answer);
    EXPECT_EQ(waitingViewers(), 0u);
    // The next client is served as ever.
    TlsClient next(port);
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(next.readToEnd(), kNotFoundClose);
  }
}

// A 404 keeps the connection, inside TLS as without it, also for a request that arrived with the
// one before: in the same record, in a record behind it, or left in the session beyond the
// server's first read. The first request may come in the write of the client's Finished.
TEST_F(TlsServer, ANotFoundKeepsTheConnectionForTheNextRequest) {
  {
    TlsClient client;
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(client.begin() && client.finishHandshake(true)) << client.failure();
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: camera\r\n\r\n"));
    EXPECT_EQ(client.read(kNotFound.size()), kNotFound);
    ASSERT_TRUE(client.send("GET /y HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.readToEnd(), kNotFoundClose);
  }
  const std::string request = "GET /x HTTP/1.1\r\nHost: camera\r\n\r\n";
  const std::string last = "GET /y HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
  // The server's first read of a request takes 512 bytes: this one ends right there.
  std::string filling = "GET /x HTTP/1.1\r\nHost: camera\r\nX-Fill: ";
  filling += std::string(512 - filling.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(filling.size(), 512u);
  struct Case {
    const char* name;
    std::vector<std::string> records;
    int kept;  // 404s before the last one, which closes
  } cases[] = {
      {"in one record", {request + last}, 1},
      {"in two records of one write", {request, last}, 1},
      {"in one record, the first request filling the server's first read", {filling + last}, 1},
      {"three in three records", {request, request, last}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(port);
    ASSERT_TRUE(client.sendRecords(c.records));
    std::string expected;
    for (int k = 0; k < c.kept; ++k) expected += kNotFound;
    EXPECT_EQ(client.readToEnd(), expected + kNotFoundClose);
  }
}

// ------------------------------------------------------------------ certificates and protocols

TEST_F(TlsServer, ASecondCertificateServesNewConnectionsWhileAViewerStreamsOn) {
  TlsClient viewer(port);
  EXPECT_EQ(viewer.peerName(), "camstream test first");
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
  const std::string boundary = viewer.readStreamHeaders();
  auto frameReaches = [&](std::uint32_t seed, bool firstPart) {
    if (!eventually([&] { return waitingViewers() == 1u; })) return ::testing::AssertionFailure() << "no wait";
    const Frame frame = patternedFrame(50000, seed);
    if (!deliver(Frame(frame))) return ::testing::AssertionFailure() << "not delivered";
    const std::string expected = partOf(boundary, frame, false, firstPart);
    return sameBytes(viewer.read(expected.size()), expected);
  };
  ASSERT_TRUE(frameReaches(1, true));

  Result<std::shared_ptr<const tls::Context>> replacement = tls::Context::load(second.certificate, second.key);
  ASSERT_TRUE(replacement.ok()) << replacement.error().text();
  ASSERT_TRUE(onLoop([&] {
    server.serveTls(std::move(replacement).value());
    return true;
  }));
  EXPECT_TRUE(frameReaches(2, false));
  TlsClient newcomer(port);
  EXPECT_EQ(newcomer.peerName(), "camstream test second");
  ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(newcomer.readToEnd(), kNotFoundClose);
  EXPECT_TRUE(frameReaches(3, false));
}

// TLS 1.2 and 1.3, ciphers with forward secrecy and authenticated encryption, ALPN http/1.1. A
// refusal is the server's: the client reads the server's alert.
TEST_F(TlsServer, SpeaksTls12And13AndHttp11Only) {
  struct Case {
    const char* name;
    Offer offer;
    int refusal;  // the alert the server sends (as the client's reason), or 0: it serves
    const char* version;
    const char* protocol;
  } cases[] = {
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, "", "DEFAULT:@SECLEVEL=0"}, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
       "", ""},
      {"TLS 1.2 with CBC suites only",
       {TLS1_2_VERSION, TLS1_2_VERSION, "", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256"},
       SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "", ""},
      {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION, alpnOf({"h2", "http/1.1"}), nullptr}, 0, "TLSv1.2", "http/1.1"},
      {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, alpnOf({"h2", "http/1.1"}), nullptr}, 0, "TLSv1.3", "http/1.1"},
      {"no ALPN", {}, 0, "TLSv1.3", ""},
      {"only h2", {TLS1_2_VERSION, TLS1_3_VERSION, alpnOf({"h2"}), nullptr}, SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client;
    ASSERT_TRUE(client.connectTo(port));
    const bool done = client.handshake(c.offer);
    if (c.refusal != 0) {
      EXPECT_FALSE(done);
      EXPECT_EQ(client.failureReason(), c.refusal) << client.failure();
      EXPECT_EQ(client.waitForClose().bytes, "");
      continue;
    }
    ASSERT_TRUE(done) << client.failure();
    EXPECT_EQ(client.version(), c.version);
    EXPECT_EQ(client.protocol(), c.protocol);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.readToEnd(), kNotFoundClose);
  }
}

}  // namespace
}  // namespace camstream
