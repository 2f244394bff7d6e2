// The stream endpoint: turns the frames of the frame queue into the parts of one
// multipart/x-mixed-replace response per viewer, straight to the viewer's socket.
#include "delivery/stream.hpp"

#include <sys/random.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "delivery/broadcast_loops.hpp"
#include "http/peer_limits.hpp"
#include "status/viewer_status.hpp"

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
    : MultipartWriter(destination, boundary, header, Layout{}) {}

MultipartWriter::MultipartWriter(ByteSink& destination, std::string_view boundary, const PartHeader& header,
                                 Layout layout)
    : destination_(destination), layout_(layout) {
  delimiter_.append("--").append(boundary).append("\r\n");
  for (const auto& [key, value] : header) headerLines_.append(key).append(": ").append(value).append("\r\n");
  firstHeaderBlock_ = delimiter_ + headerLines_ + "\r\n";
  nextHeaderBlock_ = "\r\n" + firstHeaderBlock_;
  if (layout_.partLength) nextHeaderBlock_ = "\r\n" + delimiter_;  // the lengths come with each frame
}

const std::string& MultipartWriter::opening() const { return layout_.partLength ? delimiter_ : firstHeaderBlock_; }

boost::asio::awaitable<Status> MultipartWriter::createPart() {
  if (failure_) co_return *failure_;
  if (started_) co_return Status::success();  // what starts it left with the frame before
  started_ = true;
  // After a writePartNow() that the socket took only part of, the rest.
  const ConstBuffer block = ConstBuffer(opening().data(), opening().size()) + std::exchange(openingSent_, 0);
  Status written = co_await destination_.write({&block, 1});
  if (!written) failure_ = written.error();
  co_return written;
}

std::optional<ByteSink::Immediate> MultipartWriter::sendNow(std::span<const ConstBuffer> pieces) {
  std::optional<ByteSink::Immediate> written = destination_.writeNow(pieces);
  if (!written) return std::nullopt;
  if (!written->status) {
    failure_ = written->status.error();
    return std::nullopt;
  }
  return written;
}

std::span<ConstBuffer> MultipartWriter::framePieces(const Frame& frame, std::span<ConstBuffer, 3> pieces) {
  const ConstBuffer bytes(frame.data(), frame.size());
  const ConstBuffer next(nextHeaderBlock_.data(), nextHeaderBlock_.size());
  if (!layout_.partLength) {
    pieces[0] = bytes;
    pieces[1] = next;
    return pieces.first(2);
  }
  // This part's header lines, then its frame, then the next part's delimiter line.
  partHeader_.assign(headerLines_).append("Content-Length: ").append(std::to_string(frame.size())).append("\r\n\r\n");
  pieces[0] = ConstBuffer(partHeader_.data(), partHeader_.size());
  pieces[1] = bytes;
  pieces[2] = next;
  return pieces;
}

boost::asio::awaitable<Status> MultipartWriter::writeFrame(const Frame& frame) {
  if (failure_) co_return *failure_;
  std::array<ConstBuffer, 3> pieces;
  const std::span<const ConstBuffer> rest = withoutSent(framePieces(frame, pieces), std::exchange(sentAlready_, 0));
  Status written = co_await destination_.write(rest);
  if (!written) failure_ = written.error();
  co_return written;
}

bool MultipartWriter::writePartNow(const Frame& frame) {
  if (failure_) return false;
  // The first part's header block, or what is left of it, goes in front of its frame: a viewer's
  // first frame then costs one write like every other, not two.
  std::array<ConstBuffer, 4> pieces;
  const std::size_t lead = started_ ? 0 : 1;
  const std::size_t openingLeft = started_ ? 0 : opening().size() - openingSent_;
  if (!started_) pieces[0] = ConstBuffer(opening().data() + openingSent_, openingLeft);
  const std::span<ConstBuffer> framePart = framePieces(frame, std::span<ConstBuffer, 3>(pieces.data() + lead, 3));
  const std::size_t frameBytes = sizeOf(framePart);
  std::optional<ByteSink::Immediate> written = sendNow({pieces.data(), lead + framePart.size()});
  if (!written) return false;
  std::optional<std::size_t> sent = written->sent;
  if (!started_) {
    const std::size_t ofOpening = std::min(*sent, openingLeft);
    openingSent_ += ofOpening;
    *sent -= ofOpening;
    if (openingSent_ < opening().size()) return false;  // createPart() writes the rest
    started_ = true;
    openingSent_ = 0;
  }
  // Bytes the destination holds back are sent by the write of what is left, even of nothing.
  if (*sent == frameBytes && !written->queued) return true;
  sentAlready_ = *sent;
  return false;
}

namespace {

// A frame a stream is writing: its own, taken from the queue, or one it shares with every other
// viewer of a broadcast.
class HeldFrame {
 public:
  explicit HeldFrame(Frame own) : held_(std::move(own)) {}
  explicit HeldFrame(SharedFrame shared) : held_(std::move(shared)) {}
  [[nodiscard]] const Frame& bytes() const {
    const auto* own = std::get_if<Frame>(&held_);
    return own != nullptr ? *own : *std::get<SharedFrame>(held_);
  }

 private:
  std::variant<Frame, SharedFrame> held_;
};

// Where a stream takes its frames from: nullopt once there are no more. While the stream waits,
// frames may go to `taker` instead, which may be done with them at once.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual boost::asio::awaitable<std::optional<HeldFrame>> next(FrameTaker& taker) = 0;
  // The stream that waits in next() with `taker` resumes with nullopt: its viewer has gone.
  virtual void leave(FrameTaker& taker) = 0;
  // Whether each frame goes to this viewer alone, rather than to every viewer.
  [[nodiscard]] virtual bool dealt() const = 0;
  // The taker was done with the frame handed to it while it waited.
  virtual void tookAtOnce() {}
};

// Each frame of the queue to exactly one viewer: the one that has waited longest.
class DealtFrames final : public FrameSource {
 public:
  explicit DealtFrames(FrameQueue& queue) : queue_(queue) {}
  boost::asio::awaitable<std::optional<HeldFrame>> next(FrameTaker& taker) override {
    std::optional<Frame> frame = co_await queue_.pop(&taker);
    if (!frame) co_return std::nullopt;
    co_return HeldFrame(std::move(*frame));
  }
  void leave(FrameTaker& taker) override { queue_.leave(&taker); }
  [[nodiscard]] bool dealt() const override { return true; }

 private:
  FrameQueue& queue_;
};

// The newest frame this viewer has not written yet, whenever it is ready for one.
class BroadcastFrames final : public FrameSource {
 public:
  BroadcastFrames(FrameBroadcast& broadcast, status::ViewerStatus& status)
      : broadcast_(broadcast), viewer_(broadcast), status_(status) {}
  boost::asio::awaitable<std::optional<HeldFrame>> next(FrameTaker& taker) override {
    PublishedFrame published = co_await broadcast_.next(written_, &taker);
    if (!published.frame) co_return std::nullopt;
    wrote(published.number);
    co_return HeldFrame(std::move(published.frame));
  }
  void leave(FrameTaker& taker) override { broadcast_.leave(&taker); }
  [[nodiscard]] bool dealt() const override { return false; }
  void tookAtOnce() override { wrote(broadcast_.newestNumber()); }

 private:
  // The frames published since the one written before went by while this viewer was busy.
  void wrote(std::uint64_t number) {
    if (written_ != 0 && number > written_ + 1) status_.skipped(number - written_ - 1);
    written_ = number;
  }

  FrameBroadcast& broadcast_;
  FrameBroadcast::Viewer viewer_;
  status::ViewerStatus& status_;
  std::uint64_t written_ = 0;
};

// The unsent bytes a viewer's socket may hold. A viewer that falls behind waits in our own write
// with the one frame it is writing, not with megabytes of older ones in its socket: in a
// broadcast it then skips to the newest frame, and when it is dealt frames it stops taking them
// from the others. Dealt frames may fill the cap up to one whole part, so that a viewer that
// keeps up gets each frame in one write; a broadcast keeps the least cap, so that a slow viewer
// is never more than about a frame behind the camera.
class UnsentBytesCap {
 public:
  UnsentBytesCap(ResponseWriter& response, bool roomForAPart) : response_(response), roomForAPart_(roomForAPart) {
    response_.limitUnsentBytes(cap_);
  }
  void fit(const Frame& frame) {
    const std::size_t part = frame.size() + frame.size() / kRecordOverheadShare + kPartOverhead;
    if (!roomForAPart_ || part <= cap_) return;
    cap_ = (part + kStep - 1) / kStep * kStep;
    response_.limitUnsentBytes(cap_);
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;  // a few raises early in a stream, then none
  static constexpr std::size_t kPartOverhead = 512;  // header block and delimiter lines
  // With TLS a part goes out in records, each of up to 16 KiB with 22 bytes of its own: room
  // for those too (1/512 of the frame, twice what they need), so that it still leaves whole.
  static constexpr std::size_t kRecordOverheadShare = 512;
  ResponseWriter& response_;
  const bool roomForAPart_;
  std::size_t cap_ = limits::kUnsentBytesLimit;
};

// A viewer's parts while its coroutine waits for the next frame: most frames fit into the
// socket at once, so they are written right in the hand-over, without a trip through the loop
// and the coroutine's layers. Only a frame the socket cannot take whole, or a failed write, goes
// to the coroutine, which carries on from where this stopped.
class ImmediateParts final : public FrameTaker {
 public:
  ImmediateParts(MultipartWriter& writer, FrameSource& source, ResponseWriter& response, status::ViewerStatus& status)
      : writer_(writer), source_(source), unsentCap_(response, source.dealt()), status_(status) {}

  bool takeAtOnce(const Frame& frame) noexcept override {
    if (writer_.failed()) return false;  // the coroutine reports it
    try {
      if (frame.empty()) {
        log::line("skipping empty frame");
        source_.tookAtOnce();
        return true;
      }
      unsentCap_.fit(frame);
      const bool whole = writer_.writePartNow(frame);
      // Counted once its first bytes went: else the coroutine counts it when it writes them.
      if (whole || writer_.started()) status_.partBegun(frame.data(), frame.size());
      if (whole) {
        source_.tookAtOnce();
        return true;
      }
      // What the socket did not take of a first part's header block, or its failure, is
      // createPart()'s in the coroutine; the rest of a started part is writeFrame()'s.
      begun_ = writer_.started();
      return false;
    } catch (...) {  // out of memory: the coroutine tries again and fails its own way
      return false;
    }
  }

  // Whether the frame the coroutine resumes with was begun here: its part has started already.
  bool takeBegun() { return std::exchange(begun_, false); }

  // The viewer has gone (closed: success; reset or broken: the failure). A stream that waits for a
  // frame leaves the line at once, so that the next frame goes to a viewer who is there.
  void viewerLeft(Status how) {
    departure_ = std::move(how);
    source_.leave(*this);
  }
  [[nodiscard]] const std::optional<Status>& departure() const { return departure_; }

  // Before the coroutine writes a frame of its own.
  void fitUnsentCap(const Frame& frame) { unsentCap_.fit(frame); }
  [[nodiscard]] status::ViewerStatus& status() { return status_; }

 private:
  MultipartWriter& writer_;
  FrameSource& source_;
  UnsentBytesCap unsentCap_;
  status::ViewerStatus& status_;
  bool begun_ = false;
  std::optional<Status> departure_;
};

// The response head of a stream; false when the handler is done already (HEAD, a viewer gone,
// no boundary).
boost::asio::awaitable<std::optional<std::string>> startStream(ResponseWriter& response, const Request& request) {
  Result<std::string> boundary = newBoundary();
  if (!boundary) {
    log::line("failed to create boundary: " + boundary.error().text());
    (void)co_await response.writeHeader(http::status::internal_server_error);
    co_return std::nullopt;
  }
  response.setHeader("Content-Type", "multipart/x-mixed-replace; boundary=" + boundary.value());
  // The viewer sees the response at once, not only with the first frame; a viewer already gone
  // would only waste a frame.
  if (!co_await response.writeHeader(http::status::ok)) co_return std::nullopt;
  // A HEAD response has no body, so no write could ever tell that its viewer left: taking frames
  // for it would steal them from the others for nobody.
  if (request.method() == http::verb::head) co_return std::nullopt;
  co_return std::move(boundary).value();
}

// A stream whose viewer has gone ends as its next part would have: a failed write before, or a
// reset, is logged as that part's failure; a viewer that closed leaves no line.
void endForDeparture(const MultipartWriter& mimeWriter, const Status& departure) {
  const Status cause = mimeWriter.failed() ? mimeWriter.failure() : departure;
  if (!cause) log::line("failed to create multi-part writer: " + cause.error().text());
}

// Writes the source's frames as parts until a write fails, the frames end or the viewer leaves.
boost::asio::awaitable<void> writePartsWhileThere(MultipartWriter& mimeWriter, FrameSource& source,
                                                  ImmediateParts& immediate) {
  while (!immediate.departure()) {
    std::optional<HeldFrame> frame = co_await source.next(immediate);
    if (!frame) break;
    const bool begun = immediate.takeBegun();
    if (frame->bytes().empty()) {
      log::line("skipping empty frame");
      continue;
    }
    immediate.fitUnsentCap(frame->bytes());
    // A frame begun at once belongs to a part started already. (No co_await inside ?: here:
    // g++ 12 destroys such a temporary twice.)
    if (!begun) {
      immediate.status().partBegun(frame->bytes().data(), frame->bytes().size());
      if (Status started = co_await mimeWriter.createPart(); !started) {
        log::line("failed to create multi-part writer: " + started.error().text());
        co_return;
      }
    }
    if (Status written = co_await mimeWriter.writeFrame(frame->bytes()); !written) {
      if (written.error().is(EPIPE)) co_return;  // the viewer left
      log::line("failed to write image: " + written.error().text());
    }
  }
  if (immediate.departure()) endForDeparture(mimeWriter, *immediate.departure());
}

boost::asio::awaitable<void> writeParts(MultipartWriter& mimeWriter, FrameSource& source, ResponseWriter& response,
                                       status::ViewerStatus& status) {
  ImmediateParts immediate(mimeWriter, source, response, status);
  response.watchDeparture([&immediate](Status how) { immediate.viewerLeft(std::move(how)); });
  co_await writePartsWhileThere(mimeWriter, source, immediate);
  response.watchDeparture(nullptr);
}

const PartHeader& partHeader() {
  static const PartHeader header{{"Content-Type", "image/jpeg"}};
  return header;
}

// A broadcast's parts from `broadcast` to `sink`, on the loop of both.
boost::asio::awaitable<void> viewBroadcast(ResponseWriter& sink, FrameBroadcast& broadcast, std::string boundary,
                                           MultipartWriter::Layout layout) {
  MultipartWriter mimeWriter(sink, boundary, partHeader(), layout);
  // Counted on the loop it is written from: a further loop's viewers are in its thread's counters,
  // not in those /state and /metrics read on the first.
  status::ViewerStatus status(sink);
  BroadcastFrames source(broadcast, status);
  co_await writeParts(mimeWriter, source, sink, status);
}

boost::asio::awaitable<void> serveStream(const StreamMode& mode, ResponseWriter& response, const Request& request) {
  if (mode.broadcast == nullptr && frames == nullptr) {  // no camera behind the route: say so
    (void)co_await response.writeHeader(http::status::service_unavailable);
    co_return;
  }
  std::optional<std::string> boundary = co_await startStream(response, request);
  if (!boundary) co_return;
  if (mode.loops != nullptr) {
    // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
    BroadcastLoops::Viewing viewing = [boundary = *boundary, layout = mode.layout](ResponseWriter& sink,
                                                                                   FrameBroadcast& broadcast) {
      return viewBroadcast(sink, broadcast, boundary, layout);
    };
    co_await mode.loops->watch(response, std::move(viewing));
    co_return;
  }
  MultipartWriter mimeWriter(response, *boundary, partHeader(), mode.layout);
  status::ViewerStatus status(response);
  if (mode.broadcast != nullptr) {
    BroadcastFrames source(*mode.broadcast, status);
    co_await writeParts(mimeWriter, source, response, status);
  } else {
    DealtFrames source(*frames);
    co_await writeParts(mimeWriter, source, response, status);
  }
}

// How long a snapshot waits for a frame when the newest one is missing or too old.
constexpr std::chrono::seconds kSnapshotWait{5};

// The newest non-empty frame no older than the snapshot's limit, waiting up to 5 s for one; null
// when none came.
boost::asio::awaitable<SharedFrame> newestFrame(FrameBroadcast& broadcast) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer waitTimer(co_await boost::asio::this_coro::executor, kSnapshotWait);
  for (std::uint64_t after = 0;;) {
    std::variant<PublishedFrame, std::monostate> first =
        co_await (broadcast.next(after) || waitTimer.async_wait(boost::asio::use_awaitable));
    if (first.index() != 0) co_return nullptr;  // the time is up
    PublishedFrame published = std::get<0>(std::move(first));
    if (!published.frame) co_return nullptr;  // the camera has stopped
    if (published.placeholder) co_return nullptr;  // the camera is away: no picture of it to give
    const bool fresh = std::chrono::steady_clock::now() - published.at <= limits::kSnapshotMaxAge;
    if (fresh && !published.frame->empty()) co_return published.frame;
    after = published.number;
  }
}

boost::asio::awaitable<void> serveSnapshot(FrameBroadcast& broadcast, ResponseWriter& response) {
  SharedFrame frame = co_await newestFrame(broadcast);
  if (!frame) {
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("Retry-After", "1");  // a camera that has paused is often back within a second
    if (!co_await response.writeHeader(http::status::service_unavailable)) co_return;
    static constexpr std::string_view kNoFrame = "no frame from the camera\n";
    const ConstBuffer text(kNoFrame.data(), kNoFrame.size());
    (void)co_await response.write({&text, 1});
    co_return;
  }
  response.setHeader("Content-Type", "image/jpeg");
  response.setHeader("Content-Length", std::to_string(frame->size()));
  response.setHeader("Cache-Control", "no-store");  // every request must see a new picture
  const ConstBuffer bytes(frame->data(), frame->size());
  (void)co_await response.write({&bytes, 1});  // HEAD: the server sends the headers alone
}

}  // namespace

boost::asio::awaitable<void> serveVideoStream(ResponseWriter& response, const Request& request) {
  co_await serveStream(StreamMode{}, response, request);
}

Handler streamHandler(StreamMode mode) {
  if (mode.broadcast == nullptr && !mode.layout.partLength) return serveVideoStream;
  return [mode](ResponseWriter& response, const Request& request) { return serveStream(mode, response, request); };
}

Handler snapshotHandler(FrameBroadcast& broadcast) {
  return [&broadcast](ResponseWriter& response, const Request&) { return serveSnapshot(broadcast, response); };
}

}  // namespace camstream
