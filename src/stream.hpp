// The stream endpoint: every frame of the frame queue as one part of a never-ending
// multipart/x-mixed-replace response.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "frame_queue.hpp"
#include "http_server.hpp"

namespace camstream {

// The frames of the started camera; set once at start-up, before the listener accepts.
inline FrameQueue* frames = nullptr;

// The header lines of a part, written in sorted key order.
using PartHeader = std::map<std::string, std::string>;

// 30 random bytes from getrandom(2) as 60 lowercase hex digits.
Result<std::string> newBoundary();

// Writes parts to a sink. A browser draws a part only once the delimiter of the next part has
// arrived, so each frame leaves together with the header block of the part after it.
class MultipartWriter {
 public:
  MultipartWriter(ByteSink& destination, std::string_view boundary, const PartHeader& header);

  // Starts the next part, finishing the one before: the failure of its frame write comes back
  // here and nothing is written.
  boost::asio::awaitable<Status> createPart();
  // The frame of the part started last, in one gathered write with the next header block.
  boost::asio::awaitable<Status> writeFrame(const Frame& frame);

 private:
  ByteSink& destination_;
  std::string firstHeaderBlock_;  // "--" boundary CRLF, the header lines, CRLF
  std::string nextHeaderBlock_;   // the same after a CRLF that ends the part before
  bool started_ = false;
  std::optional<Error> failure_;
};

// The handler of the stream route: takes frames from `frames` until a write to the viewer
// fails or the queue is closed and drained. A viewer that stops reading suspends only this
// coroutine, with the one frame it is writing.
boost::asio::awaitable<void> serveVideoStream(ResponseWriter& response, const Request& request);

}  // namespace camstream
