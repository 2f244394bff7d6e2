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

// What the service's state counts of one viewer's parts.
class ViewerCounts final : public PartObserver {
 public:
  ViewerCounts(status::ViewerStatus& status, FrameSource& source) : status_(status), source_(source) {}
  void partBegun(const Frame& frame) override { status_.partBegun(frame.data(), frame.size()); }
  void tookAtOnce() override { source_.tookAtOnce(); }

 private:
  status::ViewerStatus& status_;
  FrameSource& source_;
};

// Tells the stream when its viewer has gone (closed: success; reset or broken: the failure). A
// stream that waits for a frame leaves the line at once, so that the next frame goes to a viewer
// who is there.
class Departure {
 public:
  Departure(ResponseWriter& response, FrameSource& source, MultipartWriter& writer) : response_(response) {
    response_.watchDeparture([this, &source, &writer](Status how) {
      how_ = std::move(how);
      source.leave(writer);
    });
  }
  ~Departure() { response_.watchDeparture(nullptr); }
  Departure(const Departure&) = delete;
  Departure& operator=(const Departure&) = delete;

  [[nodiscard]] const std::optional<Status>& how() const { return how_; }

 private:
  ResponseWriter& response_;
  std::optional<Status> how_;
};

// Writes the response head of a stream and returns its boundary; nullopt when the handler is done
// already (HEAD, a viewer gone, no boundary).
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

// Whether the stream goes on after a frame's part: only a part that could not start, or a frame
// the viewer left in the middle of, ends it.
bool carriesOn(const MultipartWriter::Outcome& outcome) {
  switch (outcome.kind) {
    case MultipartWriter::Outcome::Written:
    case MultipartWriter::Outcome::Skipped:
      return true;
    case MultipartWriter::Outcome::NotStarted:
      log::line("failed to create multi-part writer: " + outcome.status.error().text());
      return false;
    case MultipartWriter::Outcome::FrameFailed:
      if (outcome.status.error().is(EPIPE)) return false;  // the viewer left
      log::line("failed to write image: " + outcome.status.error().text());
      return true;
  }
  return false;
}

// Writes the source's frames as parts until a part cannot start, the frames end or the viewer
// leaves. While it waits for a frame, the writer may write frames straight in their hand-over.
boost::asio::awaitable<void> writeParts(MultipartWriter& mimeWriter, FrameSource& source, ResponseWriter& response,
                                       status::ViewerStatus& status) {
  ViewerCounts counts(status, source);
  mimeWriter.observeParts(counts);
  Departure departure(response, source, mimeWriter);
  while (!departure.how()) {
    std::optional<HeldFrame> frame = co_await source.next(mimeWriter);
    if (!frame) break;
    if (!carriesOn(co_await mimeWriter.writePart(frame->bytes()))) co_return;
  }
  if (departure.how()) endForDeparture(mimeWriter, *departure.how());
}

const PartHeader& partHeader() {
  static const PartHeader header{{"Content-Type", "image/jpeg"}};
  return header;
}

// A broadcast's parts from `broadcast` to `sink`, on the loop of both.
boost::asio::awaitable<void> viewBroadcast(ResponseWriter& sink, FrameBroadcast& broadcast, std::string boundary,
                                           MultipartWriter::Layout layout) {
  MultipartWriter mimeWriter(sink, boundary, partHeader(), layout, MultipartWriter::Backlog::Least);
  // Counted on the loop it is written from, in that loop's thread's counters: a report asks every
  // loop for its own.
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
  status::ViewerStatus status(response);
  if (mode.broadcast != nullptr) {
    BroadcastFrames source(*mode.broadcast, status);
    MultipartWriter mimeWriter(response, *boundary, partHeader(), mode.layout, MultipartWriter::Backlog::Least);
    co_await writeParts(mimeWriter, source, response, status);
  } else {
    DealtFrames source(*frames);
    MultipartWriter mimeWriter(response, *boundary, partHeader(), mode.layout, MultipartWriter::Backlog::OneWholePart,
                               frames->newestFrameBytes());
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
