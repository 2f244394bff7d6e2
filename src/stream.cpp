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

Status MultipartWriter::createPart() {
  if (failure_) return *failure_;
  if (started_) return {};  // its header block left with the frame before
  started_ = true;
  const ConstBuffer block(firstHeaderBlock_.data(), firstHeaderBlock_.size());
  if (Status written = destination_.write({&block, 1}); !written) {
    failure_ = written.error();
    return written;
  }
  return {};
}

Status MultipartWriter::writeFrame(const Frame& frame) {
  const std::array<ConstBuffer, 2> pieces{ConstBuffer(frame.data(), frame.size()),
                                          ConstBuffer(nextHeaderBlock_.data(), nextHeaderBlock_.size())};
  Status written = destination_.write(pieces);
  if (!written) failure_ = written.error();
  return written;
}

void serveVideoStream(ResponseWriter& response, const Request& request) {
  FrameQueue* queue = frames;
  if (queue == nullptr) {  // no camera behind the route: say so rather than stream nothing
    (void)response.writeHeader(http::status::service_unavailable);
    return;
  }
  Result<std::string> boundary = newBoundary();
  if (!boundary) {
    log::line("failed to create boundary: " + boundary.error().text());
    (void)response.writeHeader(http::status::internal_server_error);
    return;
  }
  const PartHeader partHeader{{"Content-Type", "image/jpeg"}};
  MultipartWriter mimeWriter(response, boundary.value(), partHeader);
  response.setHeader("Content-Type", "multipart/x-mixed-replace; boundary=" + boundary.value());
  // The viewer sees the response at once, not only with the first frame; a viewer already gone
  // would only waste a frame.
  if (!response.writeHeader(http::status::ok)) return;
  // A HEAD response has no body, so no write could ever tell that its viewer left: taking frames
  // for it would steal them from the others for nobody.
  if (request.method() == http::verb::head) return;

  while (std::optional<Frame> frame = queue->pop()) {
    if (frame->empty()) {
      log::line("skipping empty frame");
      continue;
    }
    if (Status started = mimeWriter.createPart(); !started) {
      log::line("failed to create multi-part writer: " + started.error().text());
      return;
    }
    if (Status written = mimeWriter.writeFrame(*frame); !written) {
      if (written.error().is(EPIPE)) return;  // the viewer left
      log::line("failed to write image: " + written.error().text());
    }
  }
}

}  // namespace camstream
