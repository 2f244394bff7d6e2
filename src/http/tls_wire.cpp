#include "http/tls_wire.hpp"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string>

#include "http/peer_limits.hpp"

namespace camstream::serving {

namespace {

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kHandshakeRecord = 0x16;

// The record header and the handshake header that begin a ClientHello.
constexpr std::size_t kHelloHeads = 5 + 4;
constexpr unsigned char kClientHello = 0x01;

// Whether the first bytes of a connection, `heads` of them, begin a ClientHello that fits the
// bound of a request head. The library reserves room for the whole message as soon as it reads
// the size its header announces: 9 bytes that announce 16 MB must not make us hold 16 MB.
bool helloFits(const unsigned char* heads) {
  const std::size_t announced = (std::size_t{heads[6]} << 16) | (std::size_t{heads[7]} << 8) | heads[8];
  return heads[0] == kHandshakeRecord && heads[5] == kClientHello && announced <= limits::kRequestHeadLimit;
}

}  // namespace

asio::awaitable<void> sendRecords(Wire& wire, ErrorCode& ec) {
  const ConstBuffer records = wire.tls->unsent();
  co_await sendAll(wire.socket, wire.tracked, {&records, 1}, ec);
  wire.tls->sent(records.size());  // after a failure nothing more is sent anyway
}

ErrorCode sealFailure() { return {EPROTO, boost::system::system_category()}; }

asio::awaitable<void> sealAndSend(Wire& wire, std::span<const ConstBuffer> pieces, ErrorCode& ec) {
  ec = {};
  if (Status sealed = wire.tls->seal(pieces); !sealed) {
    ec = sealFailure();
    co_return;
  }
  co_await sendRecords(wire, ec);
}

asio::awaitable<std::size_t> readRecords(Wire& wire, asio::mutable_buffer into, ErrorCode& ec) {
  ec = {};
  std::array<char, 4096> records;
  for (;;) {
    const tls::Session::Read got = wire.tls->read(static_cast<char*>(into.data()), into.size());
    // Reading may have left records for the peer (a reply to its key update).
    if (wire.tls->unsent().size() > 0) co_await sendRecords(wire, ec);
    if (ec) co_return 0;
    switch (got.kind) {
      case tls::Session::Read::Data:
        co_return got.size;
      case tls::Session::Read::Closed:
        ec = asio::error::eof;
        co_return 0;
      case tls::Session::Read::Failed:
        ec = asio::error::connection_aborted;
        co_return 0;
      case tls::Session::Read::NeedsMore:
        break;
    }
    const std::size_t arrived = co_await wire.socket.async_read_some(asio::buffer(records), withError(ec));
    if (ec == asio::error::eof) {
      ec = {};
      wire.tls->receivedEnd();  // what is left is read, and then the end is told
      continue;
    }
    if (ec) co_return 0;
    wire.tls->received(records.data(), arrived);
  }
}

asio::awaitable<FirstBytes> firstBytes(Wire& plain) {
  unsigned char first = 0;
  ssize_t got = ::recv(plain.socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  // The wait for the first bytes may end before they are there (the reactor reported the
  // descriptor readable for an event of another that closed in the same round): wait again,
  // within the connection's deadline.
  while (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    ErrorCode ec;
    co_await plain.socket.async_wait(tcp::socket::wait_read, withError(ec));
    if (ec || plain.tracked.gone()) co_return FirstBytes::Other;
    got = ::recv(plain.socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  if (got == 1 && first == kHandshakeRecord) co_return FirstBytes::Handshake;
  if (got == 1 && std::isupper(first) != 0) co_return FirstBytes::PlainRequest;  // a method: GET, HEAD, ...
  co_return FirstBytes::Other;
}

asio::awaitable<bool> handshake(Wire& wire) {
  const Clock::time_point due = wire.tracked.deadline();
  std::array<char, 4096> records;
  std::string heads;  // the first bytes, until the hello's size is known
  for (bool sized = false;;) {
    const tls::Session::Step step = wire.tls->handshake();
    ErrorCode ec;
    if (wire.tls->unsent().size() > 0) {  // our flight, or the alert of a failure
      co_await sendRecords(wire, ec);
      wire.tracked.expireAt(due);
    }
    if (step != tls::Session::Step::NeedsMore || ec) co_return step == tls::Session::Step::Done && !ec;
    const std::size_t arrived = co_await wire.socket.async_read_some(asio::buffer(records), withError(ec));
    if (ec == asio::error::eof) {
      wire.tls->receivedEnd();
      continue;
    }
    if (ec) co_return false;
    if (sized) {
      wire.tls->received(records.data(), arrived);
      continue;
    }
    heads.append(records.data(), arrived);
    if (heads.size() < kHelloHeads) continue;
    if (!helloFits(reinterpret_cast<const unsigned char*>(heads.data()))) co_return false;
    sized = true;
    wire.tls->received(heads.data(), heads.size());
  }
}

}  // namespace camstream::serving
