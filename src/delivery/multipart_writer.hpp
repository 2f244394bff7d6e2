// One viewer's multipart/x-mixed-replace body: the bytes of each part, and how far the part
// under way has got. Both viewer modes write through it, and a part leaves by one of two ways
// that carry on from each other: at once, inside the hand-over of its frame (takeAtOnce()), as
// far as the socket takes it without waiting, or from the viewer's coroutine (writePart()), for
// whatever the hand-over left.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "delivery/frame_queue.hpp"
#include "http/http_server.hpp"

namespace camstream {

// The header lines of a part, written in sorted key order.
using PartHeader = std::map<std::string, std::string>;

// A browser draws a part only once the delimiter of the next part has arrived, so each frame
// leaves together with what follows it: the header block of the next part, or, when every part
// states its length, the next delimiter line (the next part's length is not known yet). The
// first part's header block leaves with its frame too.
// Told of a viewer's parts as they go, for the service's state.
class PartObserver {
 public:
  virtual ~PartObserver() = default;
  // The part's first bytes are about to go, or went in the hand-over.
  virtual void partBegun(const Frame& frame) = 0;
  // The hand-over wrote the frame's part whole: the viewer's coroutine never sees that frame.
  virtual void tookAtOnce() = 0;
};

class MultipartWriter final : public FrameTaker {
 public:
  struct Layout {
    // "Content-Length: N" after the header lines of every part.
    bool partLength = false;
  };

  // How much of a part may wait unsent in the viewer's socket (see UnsentBytesCap).
  enum class Backlog {
    Least,         // a slow viewer stays about a frame behind the camera (broadcast)
    OneWholePart,  // a viewer that keeps up gets each frame in one write (dealt frames)
  };

  // What became of a frame given to writePart().
  struct Outcome {
    enum Kind {
      Written,      // its part has gone whole
      Skipped,      // an empty frame: no part ("skipping empty frame" is logged)
      NotStarted,   // the part could not start: the viewer's stream is over
      FrameFailed,  // the part started, its frame's write failed; the next part will not start
    };
    Kind kind = Written;
    Status status;  // the failure, for NotStarted and FrameFailed
  };

  MultipartWriter(ResponseWriter& destination, std::string_view boundary, const PartHeader& header);
  // `expectedFrameBytes`, when known, sizes the backlog for frames like it from the start.
  MultipartWriter(ResponseWriter& destination, std::string_view boundary, const PartHeader& header, Layout layout,
                  Backlog backlog, std::size_t expectedFrameBytes = 0);

  // The frame's part, or what the hand-over left of it, waiting for the socket as it must. A
  // failure before, in this part or the last one, comes back here and nothing is written.
  boost::asio::awaitable<Outcome> writePart(const Frame& frame);

  // The frame's part as far as the destination takes it at once, in one gathered write, while
  // the viewer's coroutine waits for a frame. True when the part has gone whole (or the frame was
  // empty). False leaves the rest, or the failure, to writePart() of the same frame.
  bool takeAtOnce(const Frame& frame) noexcept override;

  // From now on `observer` is told of every part; it outlives the writer.
  void observeParts(PartObserver& observer) { observer_ = &observer; }

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  // The failure of a write so far, if any.
  [[nodiscard]] Status failure() const { return failure_ ? Status(*failure_) : Status::success(); }

 private:
  // The delimiter, part header, frame and next-part pieces of one part.
  using Pieces = std::array<ConstBuffer, 4>;

  // The one description of a part's bytes, in order: what starts the body (first part only),
  // this part's header lines (with part lengths), the frame, and what follows it.
  std::span<ConstBuffer> partPieces(const Frame& frame, Pieces& pieces);
  // Bytes at the front of the part under way that start it: the first part's header block (or
  // delimiter line); the later parts' start left with the frame before.
  [[nodiscard]] std::size_t startSize() const;
  void fail(const Error& failure);
  // The outcome of a write that met (or followed) the failure.
  Outcome failedPart();
  void partDone();

  ResponseWriter& destination_;
  const Layout layout_;
  std::string delimiter_;         // "--" boundary CRLF
  std::string headerLines_;       // the header lines of every part
  std::string firstHeaderBlock_;  // the delimiter, the header lines, CRLF
  std::string nextHeaderBlock_;   // the same after a CRLF that ends the part before
  std::string partHeader_;        // with part lengths: this part's header lines and CRLF

  // The unsent bytes a viewer's socket may hold. A viewer that falls behind waits in our own
  // write with the one frame it is writing, not with megabytes of older ones in its socket: in a
  // broadcast it then skips to the newest frame, and when it is dealt frames it stops taking them
  // from the others.
  class UnsentBytesCap {
   public:
    UnsentBytesCap(ResponseWriter& response, Backlog backlog, std::size_t expectedFrameBytes);
    void fit(const Frame& frame);

   private:
    ResponseWriter& response_;
    const Backlog backlog_;
    std::size_t cap_;
  };
  UnsentBytesCap unsentCap_;

  // The write state of the body, and nothing else holds any.
  bool firstPart_ = true;     // the part under way is the body's first: it starts the body
  std::size_t sent_ = 0;      // bytes of the part under way that have gone (of partPieces())
  std::optional<Error> failure_;
  bool frameFailed_ = false;  // the failure hit the frame of the part under way, once started
  PartObserver* observer_ = nullptr;
};

}  // namespace camstream
