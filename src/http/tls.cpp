// TLS records from OpenSSL's libssl, loaded when the first certificate is; see tls.hpp.
#include "http/tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/shared_library.hpp"

namespace camstream::tls {

// The library's functions, found by name; each member is declared like the function it holds.
// libssl's soname is the ABI these declarations are for (Debian's libssl3); the BIO and ERR
// functions come from libcrypto, which it loads.
struct Library {
// A name declared after its own type: it cannot be put in parentheses.
#define CAMSTREAM_TLS_FUNCTION(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
#define CAMSTREAM_TLS_FUNCTIONS(X)                                                                            \
  X(TLS_server_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_options)                 \
  X(SSL_CTX_set_cipher_list) X(SSL_CTX_set_ciphersuites) X(SSL_CTX_use_certificate_chain_file)                \
  X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key) X(SSL_CTX_set_alpn_select_cb)                   \
  X(SSL_select_next_proto) X(SSL_new) X(SSL_free) X(SSL_set_bio) X(SSL_set_accept_state) X(SSL_do_handshake) \
  X(SSL_read_ex) X(SSL_write_ex) X(SSL_get_error) X(SSL_shutdown) X(SSL_has_pending) X(BIO_get_new_index)     \
  X(BIO_meth_new) X(BIO_meth_set_write) X(BIO_meth_set_read) X(BIO_meth_set_ctrl) X(BIO_new) X(BIO_set_data) \
  X(BIO_get_data) X(BIO_set_init) X(BIO_set_flags) X(BIO_clear_flags) X(ERR_get_error) X(ERR_clear_error)    \
  X(ERR_reason_error_string)
  CAMSTREAM_TLS_FUNCTIONS(CAMSTREAM_TLS_FUNCTION)
#undef CAMSTREAM_TLS_FUNCTION
  BIO_METHOD* wiring = nullptr;  // see Wiring; made once, kept for the life of the process
};

namespace {

constexpr const char* kLibrary = "libssl.so.3";

// A record carries at most 16 KiB, and adds a header, the content type and the tag of the
// AEAD ciphers we allow (5 + 1 + 16 bytes in TLS 1.3; 5 + 8 + 16 in TLS 1.2).
constexpr std::size_t kRecordPlaintext = 16 * 1024;
constexpr std::size_t kRecordOverhead = 32;

// Mozilla's "intermediate" server configuration (version 5.7): what every browser and player of
// the last years speaks, without the CBC and RSA key-exchange suites. The server does not impose
// its order: every suite here is strong, and clients without AES hardware pick ChaCha20.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

Library library;
std::once_flag loading;
Status loaded = Error("libssl not loaded");

}  // namespace

// Connects a session's buffers to the library: a BIO whose writes append to the outbox and whose
// reads take from the inbox, so that records never go through a socket of the library's own.
struct Wiring {
  static Session& of(BIO* bio) { return *static_cast<Session*>(library.BIO_get_data(bio)); }

  static int write(BIO* bio, const char* bytes, int size) {
    library.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    try {
      auto& outbox = of(bio).outbox_;
      // One memcpy: insert() would copy byte by byte, as it does for any allocator but the
      // standard one; and resize() leaves the new bytes as they are (FrameAllocator).
      const std::size_t at = outbox.size();
      outbox.resize(at + static_cast<std::size_t>(size));
      std::memcpy(outbox.data() + at, bytes, static_cast<std::size_t>(size));
    } catch (...) {  // out of memory: the write fails, and so does the connection
      return -1;
    }
    return size;
  }

  static int read(BIO* bio, char* into, int room) {
    library.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    Session& session = of(bio);
    const std::size_t available = session.inbox_.size() - session.inboxRead_;
    if (available == 0) {
      if (session.peerEnded_) return 0;
      library.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);  // more may come
      return -1;
    }
    const std::size_t taken = std::min(available, static_cast<std::size_t>(std::max(room, 0)));
    std::memcpy(into, session.inbox_.data() + session.inboxRead_, taken);
    session.inboxRead_ += taken;
    if (session.inboxRead_ == session.inbox_.size()) {
      session.inbox_.clear();
      session.inboxRead_ = 0;
    }
    return static_cast<int>(taken);
  }

  // Nothing to flush: the connection sends the outbox itself.
  static long control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }
};

namespace {

Status loadNow() {
  Result<void*> opened = shared_library::open(kLibrary);
  if (!opened) return opened.error();
  void* handle = opened.value();
  Library found;
  bool complete = true;
#define CAMSTREAM_TLS_FIND(name) complete = complete && shared_library::find(handle, #name, found.name);
  CAMSTREAM_TLS_FUNCTIONS(CAMSTREAM_TLS_FIND)
#undef CAMSTREAM_TLS_FIND
  if (!complete) return shared_library::lacking(kLibrary);
  found.wiring = found.BIO_meth_new(found.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "camstream connection");
  if (found.wiring == nullptr || found.BIO_meth_set_write(found.wiring, Wiring::write) != 1 ||
      found.BIO_meth_set_read(found.wiring, Wiring::read) != 1 ||
      found.BIO_meth_set_ctrl(found.wiring, Wiring::control) != 1)
    return Error("cannot set up TLS records");
  library = found;  // the library stays loaded for the life of the process
  return Status::success();
}

Status load() {
  std::call_once(loading, [] { loaded = loadNow(); });
  return loaded;
}

// The library's reason for the failure just seen, its error queue emptied.
std::string reasonOfFailure() {
  std::string reason;
  for (unsigned long code = library.ERR_get_error(); code != 0; code = library.ERR_get_error()) {
    if (!reason.empty()) continue;  // the first is the cause, the others its consequences
    const char* text = library.ERR_reason_error_string(code);
    reason = text != nullptr ? text : "error " + std::to_string(code);
  }
  return reason.empty() ? "unknown TLS error" : reason;
}

// "--tls-cert: FILE: reason" for the option that named the file.
Error fileError(std::string_view option, const std::string& file, std::string_view reason) {
  return Error(std::string(option).append(": ").append(file).append(": ").append(reason));
}

// The library says "no start line" of a file it could not open at all: say why, with the errno.
Status readable(std::string_view option, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno).wrap(std::string(option) + ": " + file + ": %w");
  ::close(fd);
  return Status::success();
}

// http/1.1 if the client offers it; a client that offers only protocols we do not speak is
// refused at once (RFC 7301), rather than left to find out after the handshake.
int selectProtocol(SSL* /*ssl*/, const unsigned char** chosen, unsigned char* chosenSize, const unsigned char* offered,
                   unsigned int offeredSize, void* /*unused*/) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* picked = nullptr;
  if (library.SSL_select_next_proto(&picked, chosenSize, kHttp11, sizeof kHttp11 - 1, offered, offeredSize) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *chosen = picked;
  return SSL_TLSEXT_ERR_OK;
}

// The versions, ciphers and options every connection gets.
bool configure(SSL_CTX* context) {
  library.SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  library.SSL_CTX_set_alpn_select_cb(context, selectProtocol, nullptr);
  // Sessions resume through tickets the client keeps: no cache of sessions grows in the server.
  library.SSL_CTX_ctrl(context, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  return library.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1 &&
         library.SSL_CTX_ctrl(context, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr) == 1 &&
         library.SSL_CTX_ctrl(context, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(kGroups)) == 1 &&
         library.SSL_CTX_ctrl(context, SSL_CTRL_SET_DH_AUTO, 1, nullptr) == 1 &&
         library.SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1 &&
         library.SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1;
}

// The certificate chain and the key that belongs to it.
Status useFiles(SSL_CTX* context, const std::string& certificateFile, const std::string& keyFile) {
  if (Status ok = readable("--tls-cert", certificateFile); !ok) return ok;
  if (Status ok = readable("--tls-key", keyFile); !ok) return ok;
  if (library.SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1)
    return fileError("--tls-cert", certificateFile, reasonOfFailure());
  if (library.SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fileError("--tls-key", keyFile, reasonOfFailure());
  if (library.SSL_CTX_check_private_key(context) != 1) {
    library.ERR_clear_error();
    return fileError("--tls-key", keyFile, "not the key of the certificate in " + certificateFile);
  }
  return Status::success();
}

}  // namespace

Result<std::shared_ptr<const Context>> Context::load(const std::string& certificateFile, const std::string& keyFile) {
  if (Status ok = tls::load(); !ok) return ok.error();
  library.ERR_clear_error();
  SSL_CTX* raw = library.SSL_CTX_new(library.TLS_server_method());
  if (raw == nullptr) return Error("cannot make a TLS context: " + reasonOfFailure());
  std::shared_ptr<const Context> context(new Context(raw));
  if (!configure(raw)) return Error("cannot set the TLS versions and ciphers: " + reasonOfFailure());
  if (Status ok = useFiles(raw, certificateFile, keyFile); !ok) return ok.error();
  return context;
}

Context::~Context() { library.SSL_CTX_free(context_); }

Result<std::unique_ptr<Session>> Session::start(const Context& context) {
  library.ERR_clear_error();
  SSL* ssl = library.SSL_new(context.context_);
  if (ssl == nullptr) return Error("cannot start a TLS session: " + reasonOfFailure());
  std::unique_ptr<Session> session(new Session(ssl));
  BIO* wire = library.BIO_new(library.wiring);
  if (wire == nullptr) return Error("cannot start a TLS session: " + reasonOfFailure());
  library.BIO_set_data(wire, session.get());
  library.BIO_set_init(wire, 1);
  library.SSL_set_bio(ssl, wire, wire);  // one BIO both ways: the session owns it from here
  library.SSL_set_accept_state(ssl);
  return session;
}

Session::~Session() { library.SSL_free(ssl_); }

void Session::received(const char* bytes, std::size_t size) { inbox_.append(bytes, size); }

Session::Step Session::handshake() {
  library.ERR_clear_error();
  if (library.SSL_do_handshake(ssl_) == 1) return Step::Done;
  const int failure = library.SSL_get_error(ssl_, 0);
  library.ERR_clear_error();
  return failure == SSL_ERROR_WANT_READ && !peerEnded_ ? Step::NeedsMore : Step::Failed;
}

Session::Read Session::read(char* into, std::size_t room) {
  library.ERR_clear_error();
  std::size_t got = 0;
  if (library.SSL_read_ex(ssl_, into, room, &got) == 1) return {Read::Data, got};
  const int failure = library.SSL_get_error(ssl_, 0);
  library.ERR_clear_error();
  if (failure == SSL_ERROR_WANT_READ && !peerEnded_) return {Read::NeedsMore, 0};
  if (failure == SSL_ERROR_ZERO_RETURN) return {Read::Closed, 0};
  return {Read::Failed, 0};
}

bool Session::buffered() const { return inboxRead_ < inbox_.size() || library.SSL_has_pending(ssl_) == 1; }

Status Session::seal(std::span<const boost::asio::const_buffer> plaintext) {
  library.ERR_clear_error();
  // Room for every record at once: one block, and no copy as the outbox would grow.
  std::size_t bytes = 0;
  for (const boost::asio::const_buffer& piece : plaintext) bytes += piece.size();
  const std::size_t records = bytes / kRecordPlaintext + plaintext.size();
  try {
    outbox_.reserve(outbox_.size() + bytes + records * kRecordOverhead);
  } catch (...) {
    return Error("tls: out of memory for the records of " + std::to_string(bytes) + " bytes");
  }
  for (const boost::asio::const_buffer& piece : plaintext) {
    std::size_t written = 0;
    if (piece.size() > 0 && library.SSL_write_ex(ssl_, piece.data(), piece.size(), &written) != 1)
      return Error("tls: " + reasonOfFailure());
  }
  return Status::success();
}

void Session::close() {
  library.ERR_clear_error();
  (void)library.SSL_shutdown(ssl_);  // one alert out; the peer's answer is not waited for
  library.ERR_clear_error();
}

void Session::sent(std::size_t bytes) {
  outboxSent_ += bytes;
  if (outboxSent_ < outbox_.size()) return;
  decltype(outbox_)().swap(outbox_);  // its block goes back for the next records, this viewer's or another's
  outboxSent_ = 0;
}

}  // namespace camstream::tls
