// HTTPS for the listener: the certificate and the TLS records of each connection, from OpenSSL's
// libssl. The library is loaded the first time a certificate is: without --tls-cert the process
// never maps it, since its relocations alone would cost every user a megabyte or two of memory.
//
// A session never touches a socket. The records it writes collect in a buffer of its own, which
// the connection sends when and as it likes (a frame and what follows it in one gathered write),
// and the records that arrive are handed to it; so the connection keeps its own deadlines, caps
// and writes that never wait, with or without TLS.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <vector>

#include "base/error.hpp"
#include "capture/frame_storage.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace camstream::tls {

// A certificate chain and its private key, with the protocol versions and ciphers every
// connection gets: TLS 1.2 and 1.3, the "intermediate" list of Mozilla's server guidelines
// (forward secrecy and authenticated encryption only), ALPN http/1.1. Connections that started
// with it keep it when it is replaced.
class Context {
 public:
  // Reads the PEM files; the error names the file at fault and says why.
  static Result<std::shared_ptr<const Context>> load(const std::string& certificateFile, const std::string& keyFile);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  explicit Context(ssl_ctx_st* context) : context_(context) {}
  friend class Session;
  ssl_ctx_st* context_;
};

// The server's side of one connection's TLS.
class Session {
 public:
  static Result<std::unique_ptr<Session>> start(const Context& context);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes that came from the peer, records or parts of them.
  void received(const char* bytes, std::size_t size);
  // The peer closed its side: a record cut off there is an error, not a wait for more.
  void receivedEnd() { peerEnded_ = true; }

  enum class Step { Done, NeedsMore, Failed };
  // Carries the handshake as far as the bytes received allow. NeedsMore: send unsent(), then
  // hand over what the peer sends next. Failed: unsent() may hold an alert for the peer.
  Step handshake();

  struct Read {
    enum Kind { Data, NeedsMore, Closed, Failed } kind = NeedsMore;
    std::size_t size = 0;  // with Data
  };
  // Decrypts into `into` what the records received so far carry. Closed: the peer's close_notify.
  Read read(char* into, std::size_t room);
  // Whether read() can give bytes without anything more from the peer.
  [[nodiscard]] bool buffered() const;

  // Encrypts `plaintext` into records at the end of unsent().
  Status seal(std::span<const boost::asio::const_buffer> plaintext);
  // The close_notify alert, at the end of unsent().
  void close();
  // The records not yet sent, in order; the buffer holds until sent() or the next seal().
  [[nodiscard]] boost::asio::const_buffer unsent() const {
    return {outbox_.data() + outboxSent_, outbox_.size() - outboxSent_};
  }
  void sent(std::size_t bytes);

 private:
  explicit Session(ssl_st* ssl) : ssl_(ssl) {}
  friend struct Wiring;
  ssl_st* ssl_;
  std::string inbox_;  // records received, from inboxRead_ on not yet taken by the library
  std::size_t inboxRead_ = 0;
  bool peerEnded_ = false;
  // Records written, from outboxSent_ on not yet sent. Its bytes come from where frames keep
  // theirs, and go back there once all are sent: a viewer that keeps up holds none between
  // frames, and the next viewer's records take the same block.
  std::vector<char, FrameAllocator<char>> outbox_;
  std::size_t outboxSent_ = 0;
};

}  // namespace camstream::tls
