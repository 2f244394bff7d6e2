// The stream endpoint: turns the frames of the frame queue into the parts of one
// multipart/x-mixed-replace response per viewer, straight to the viewer's socket.
#include "stream.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "log.hpp"

namespace camstream {

namespace http = boost::beast::http;

Result<std::string> newBoundary() {
  std::array<std::uint8_t, 30> bytes{};
  for (std::size_t filled = 0; filled < bytes.size();) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;  // only while the kernel's pool is not yet initialised
      return Error::fromErrno(errno).wrap("getrandom: %w");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    boundary.push_back(kDigits[byte >> 4]);
    boundary.push_back(kDigits[byte & 0x0f]);
  }
  return boundary;
}

MultipartWriter::MultipartWriter(ByteSink& destination, std::string_view boundary, const PartHeader& header)
    : destination_(destination) {
  firstHeaderBlock_.append("--").append(boundary).append("\r\n");
  for (const auto& [key, value] : header)
    firstHeaderBlock_.append(key).append(": ").append(value).append("\r\n");
  firstHeaderBlock_.append("\r\n");
  nextHeaderBlock_ = "\r\n" + firstHeaderBlock_;
}

boost::asio::awaitable<Status> MultipartWriter::createPart() {
  if (failure_) co_return *failure_;
  if (started_) co_return Status::success();  // its header block left with the frame before
  started_ = true;
  const ConstBuffer block(firstHeaderBlock_.data(), firstHeaderBlock_.size());
  Status written = co_await destination_.write({&block, 1});
  if (!written) failure_ = written.error();
  co_return written;
}

boost::asio::awaitable<Status> MultipartWriter::writeFrame(const Frame& frame) {
  const std::array<ConstBuffer, 2> pieces{ConstBuffer(frame.data(), frame.size()),
                                          ConstBuffer(nextHeaderBlock_.data(), nextHeaderBlock_.size())};
  Status written = co_await destination_.write(pieces);
  if (!written) failure_ = written.error();
  co_return written;
}

boost::asio::awaitable<void> serveVideoStream(ResponseWriter& response, const Request& request) {
  FrameQueue* queue = frames;
  if (queue == nullptr) {  // no camera behind the route: say so rather than stream nothing
    (void)co_await response.writeHeader(http::status::service_unavailable);
    co_return;
  }
  Result<std::string> boundary = newBoundary();
  if (!boundary) {
    log::line("failed to create boundary: " + boundary.error().text());
    (void)co_await response.writeHeader(http::status::internal_server_error);
    co_return;
  }
  const PartHeader partHeader{{"Content-Type", "image/jpeg"}};
  MultipartWriter mimeWriter(response, boundary.value(), partHeader);
  response.setHeader("Content-Type", "multipart/x-mixed-replace; boundary=" + boundary.value());
  // The viewer sees the response at once, not only with the first frame; a viewer already gone
  // would only waste a frame.
  if (!co_await response.writeHeader(http::status::ok)) co_return;
  // A HEAD response has no body, so no write could ever tell that its viewer left: taking frames
  // for it would steal them from the others for nobody.
  if (request.method() == http::verb::head) co_return;

  while (std::optional<Frame> frame = co_await queue->pop()) {
    if (frame->empty()) {
      log::line("skipping empty frame");
      continue;
    }
    if (Status started = co_await mimeWriter.createPart(); !started) {
      log::line("failed to create multi-part writer: " + started.error().text());
      co_return;
    }
    if (Status written = co_await mimeWriter.writeFrame(*frame); !written) {
      if (written.error().is(EPIPE)) co_return;  // the viewer left
      log::line("failed to write image: " + written.error().text());
    }
  }
}

}  // namespace camstream
