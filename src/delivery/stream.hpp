// The stream endpoint: every frame of the frame queue as one part of a never-ending
// multipart/x-mixed-replace response.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "delivery/frame_broadcast.hpp"
#include "delivery/frame_queue.hpp"
#include "http/http_server.hpp"

namespace camstream {

// The frames of the started camera; set once at start-up, before the listener accepts.
inline FrameQueue* frames = nullptr;

// The header lines of a part, written in sorted key order.
using PartHeader = std::map<std::string, std::string>;

// 30 random bytes from getrandom(2) as 60 lowercase hex digits.
Result<std::string> newBoundary();

// Writes parts to a sink. A browser draws a part only once the delimiter of the next part has
// arrived, so each frame leaves together with what follows it: the header block of the next
// part, or, when every part states its length, the next delimiter line (the next part's length
// is not known yet).
class MultipartWriter {
 public:
  struct Layout {
    // "Content-Length: N" after the header lines of every part.
    bool partLength = false;
  };

  MultipartWriter(ByteSink& destination, std::string_view boundary, const PartHeader& header);
  MultipartWriter(ByteSink& destination, std::string_view boundary, const PartHeader& header, Layout layout);

  // Starts the next part, finishing the one before: the failure of its frame write comes back
  // here and nothing is written.
  boost::asio::awaitable<Status> createPart();
  // The frame of the part started last, in one gathered write with what follows it; after a
  // writePartNow() of the same frame, the rest of what that could not write.
  boost::asio::awaitable<Status> writeFrame(const Frame& frame);
  // createPart() and writeFrame() as far as the destination takes them at once, without waiting,
  // in one gathered write: the first part's header block goes with its frame too. True when every
  // byte went. False leaves the rest, or the failure, to createPart() (unless started()) and
  // writeFrame() with the same frame.
  bool writePartNow(const Frame& frame);
  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  // The failure of a write so far, if any.
  [[nodiscard]] Status failure() const { return failure_ ? Status(*failure_) : Status::success(); }
  // Whether the first part has started: from then on the header block of every part leaves with
  // the frame before it, and createPart() writes nothing.
  [[nodiscard]] bool started() const { return started_; }

 private:
  // What starts the first part: its header block, or with part lengths its delimiter line.
  const std::string& opening() const;
  // destination_.writeNow(): what it took, or nullopt when it cannot write at once or failed
  // (the failure is kept).
  std::optional<ByteSink::Immediate> sendNow(std::span<const ConstBuffer> pieces);
  // The pieces of the frame's write, in `pieces`.
  std::span<ConstBuffer> framePieces(const Frame& frame, std::span<ConstBuffer, 3> pieces);

  ByteSink& destination_;
  const Layout layout_;
  std::string delimiter_;         // "--" boundary CRLF
  std::string headerLines_;       // the header lines of every part
  std::string firstHeaderBlock_;  // the delimiter, the header lines, CRLF
  std::string nextHeaderBlock_;   // the same after a CRLF that ends the part before
  std::string partHeader_;        // with part lengths: this part's header lines and CRLF
  bool started_ = false;
  std::size_t openingSent_ = 0;  // of the opening that writePartNow() began
  std::size_t sentAlready_ = 0;  // of the frame write that writePartNow() began
  std::optional<Error> failure_;
};

// The handler of the stream route: takes frames from `frames` until a write to the viewer
// fails or the queue is closed and drained. A viewer that stops reading suspends only this
// coroutine, with the one frame it is writing.
boost::asio::awaitable<void> serveVideoStream(ResponseWriter& response, const Request& request);

class BroadcastLoops;

// How a stream route other than the default one takes its frames and lays out its parts.
struct StreamMode {
  // Every frame to every viewer from this broadcast, instead of each frame to one viewer from
  // `frames`.
  FrameBroadcast* broadcast = nullptr;
  MultipartWriter::Layout layout;
  // With a broadcast: its viewers spread over these loops. None: all on the broadcast's.
  BroadcastLoops* loops = nullptr;
};

// The stream route for `mode`; serveVideoStream for the default one.
Handler streamHandler(StreamMode mode);

// The still-image route of a broadcast: the newest frame as one JPEG, waiting for the first one
// for up to 5 seconds, then 503.
Handler snapshotHandler(FrameBroadcast& broadcast);

}  // namespace camstream
