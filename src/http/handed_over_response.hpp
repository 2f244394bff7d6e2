// The body of a response written from a loop other than the server's: the connection stays the
// server's (its limit, deadlines and revocation), while its socket's writes and the watch for
// its viewer's departure run here. The head has gone out already.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/awaitable.hpp"
#include "http/http_server.hpp"
#include "http/loop_pool.hpp"
#include "http/quiet_log.hpp"

namespace camstream {

namespace serving {
class DepartureWatch;
}

class HandedOverResponse final : public ResponseWriter {
 public:
  // On `loop`, whose stall watch is `stalls` and whose log of viewers that are behind is
  // `unsentCap`.
  HandedOverResponse(const boost::asio::any_io_executor& loop, HandOver handOver, StalledWrites& stalls,
                     serving::CapLog& unsentCap);
  ~HandedOverResponse() override;
  HandedOverResponse(const HandedOverResponse&) = delete;
  HandedOverResponse& operator=(const HandedOverResponse&) = delete;

  // The head is the server's: both are ignored here.
  void setHeader(std::string_view /*name*/, std::string_view /*value*/) override {}
  boost::asio::awaitable<Status> writeHeader(boost::beast::http::status /*status*/) override;

  boost::asio::awaitable<Status> write(std::span<const ConstBuffer> pieces) override;
  std::optional<Immediate> writeNow(std::span<const ConstBuffer> pieces) override;
  void limitUnsentBytes(std::size_t bytes) override;
  void watchDeparture(std::function<void(Status)> onDeparture) override;
  [[nodiscard]] std::string peerAddress() const override { return peerAddress_; }
  [[nodiscard]] std::optional<std::size_t> unsentBytes() const override;

 private:
  Status outcome() const { return failure_ ? Status(*failure_) : Status::success(); }
  Error failureOf(const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  const int descriptor_;  // the socket's, for what a report asks of it
  const std::string writeContext_;
  const std::string peerAddress_;
  StalledWrites& stalls_;
  serving::CapLog& unsentCap_;
  StalledWrites::Watch watch_;
  std::optional<Error> failure_;  // every write after a failed one fails the same way
  std::shared_ptr<serving::DepartureWatch> departure_;
};

}  // namespace camstream
