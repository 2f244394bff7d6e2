// The response a handler writes, straight to its connection: the head, the body's pieces in
// gathered writes, those that fit at once without waiting, and the watch for a viewer that leaves.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "http/wire.hpp"

namespace camstream::serving {

class DepartureWatch;

// The response of one handler, written straight to the connection.
class ConnectionResponse final : public ResponseWriter {
 public:
  // The addresses are read now: once the peer has reset the connection they are gone.
  ConnectionResponse(Wire& wire, bool headOnly);
  ~ConnectionResponse() override { watchDeparture(nullptr); }
  ConnectionResponse(const ConnectionResponse&) = delete;
  ConnectionResponse& operator=(const ConnectionResponse&) = delete;

  void setHeader(std::string_view name, std::string_view value) override;
  asio::awaitable<Status> writeHeader(http::status status) override;
  void limitUnsentBytes(std::size_t bytes) override;
  void watchDeparture(std::function<void(Status)> onDeparture) override;
  asio::awaitable<Status> write(std::span<const ConstBuffer> pieces) override;
  // Only once the head is out and nothing has failed: everything else is write()'s to decide.
  std::optional<Immediate> writeNow(std::span<const ConstBuffer> pieces) override;
  std::string peerAddress() const override { return peerAddress_; }
  std::optional<std::size_t> unsentBytes() const override;
  std::optional<HandOver> handOver() override;

 private:
  // With TLS every piece goes into records at once, and the records into the socket as far as
  // it takes them; those it does not take yet wait here for the next write().
  Immediate sealAndSendNow(std::span<const ConstBuffer> pieces);
  Status outcome() const { return failure_ ? Status(*failure_) : Status::success(); }
  // The errno stays at the root, so is(EPIPE) still answers "did the viewer leave?". A connection
  // whose write made no progress for too long was shut down by the server: that is the cause.
  Error failureOf(const ErrorCode& ec) const;

  Wire& wire_;
  const bool headOnly_;
  const std::string writeContext_;
  const std::string peerAddress_;
  http::response<http::empty_body> header_;
  bool headerSent_ = false;
  std::optional<Error> failure_;  // every write after a failed one fails the same way
  std::shared_ptr<DepartureWatch> departure_;
};

}  // namespace camstream::serving
