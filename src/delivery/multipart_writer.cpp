#include "delivery/multipart_writer.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.hpp"
#include "http/peer_limits.hpp"

namespace camstream {

namespace {

constexpr std::size_t kCapStep = 64 * 1024;  // a few raises early in a stream, then none
constexpr std::size_t kPartOverhead = 512;   // header block and delimiter lines
// With TLS a part goes out in records, each of up to 16 KiB with 22 bytes of its own: room for
// those too (1/512 of the frame, twice what they need), so that it still leaves whole.
constexpr std::size_t kRecordOverheadShare = 512;

// The bytes a part of a frame of `frameBytes` needs in the socket to leave in one write.
std::size_t partRoom(std::size_t frameBytes) {
  return frameBytes + frameBytes / kRecordOverheadShare + kPartOverhead;
}

std::size_t capFor(std::size_t part) {
  return std::max(limits::kUnsentBytesLimit, (part + kCapStep - 1) / kCapStep * kCapStep);
}

}  // namespace

// Dealt frames may fill the cap up to one whole part, so that a viewer that keeps up gets each
// frame in one write; a broadcast keeps the least cap, so that a slow viewer is never more than
// about a frame behind the camera. Sized for the frames the camera sends now before the first
// one comes, a new viewer's first part costs no second system call.
MultipartWriter::UnsentBytesCap::UnsentBytesCap(ResponseWriter& response, Backlog backlog,
                                                std::size_t expectedFrameBytes)
    : response_(response),
      backlog_(backlog),
      cap_(backlog == Backlog::OneWholePart ? capFor(partRoom(expectedFrameBytes)) : limits::kUnsentBytesLimit) {
  response_.limitUnsentBytes(cap_);
}

void MultipartWriter::UnsentBytesCap::fit(const Frame& frame) {
  const std::size_t part = partRoom(frame.size());
  if (backlog_ != Backlog::OneWholePart || part <= cap_) return;
  cap_ = capFor(part);
  response_.limitUnsentBytes(cap_);
}

MultipartWriter::MultipartWriter(ResponseWriter& destination, std::string_view boundary, const PartHeader& header)
    : MultipartWriter(destination, boundary, header, Layout{}, Backlog::Least) {}

MultipartWriter::MultipartWriter(ResponseWriter& destination, std::string_view boundary, const PartHeader& header,
                                 Layout layout, Backlog backlog, std::size_t expectedFrameBytes)
    : destination_(destination), layout_(layout), unsentCap_(destination, backlog, expectedFrameBytes) {
  delimiter_.append("--").append(boundary).append("\r\n");
  for (const auto& [key, value] : header) headerLines_.append(key).append(": ").append(value).append("\r\n");
  firstHeaderBlock_ = delimiter_ + headerLines_ + "\r\n";
  nextHeaderBlock_ = "\r\n" + firstHeaderBlock_;
  if (layout_.partLength) nextHeaderBlock_ = "\r\n" + delimiter_;  // the lengths come with each frame
}

std::size_t MultipartWriter::startSize() const {
  if (!firstPart_) return 0;
  return layout_.partLength ? delimiter_.size() : firstHeaderBlock_.size();
}

std::span<ConstBuffer> MultipartWriter::partPieces(const Frame& frame, Pieces& pieces) {
  std::size_t count = 0;
  if (firstPart_) {
    const std::string& start = layout_.partLength ? delimiter_ : firstHeaderBlock_;
    pieces[count++] = ConstBuffer(start.data(), start.size());
  }
  if (layout_.partLength) {
    partHeader_.assign(headerLines_).append("Content-Length: ").append(std::to_string(frame.size())).append("\r\n\r\n");
    pieces[count++] = ConstBuffer(partHeader_.data(), partHeader_.size());
  }
  pieces[count++] = ConstBuffer(frame.data(), frame.size());
  pieces[count++] = ConstBuffer(nextHeaderBlock_.data(), nextHeaderBlock_.size());
  return std::span<ConstBuffer>(pieces.data(), count);
}

void MultipartWriter::fail(const Error& failure) {
  failure_ = failure;
  frameFailed_ = sent_ >= startSize();
}

MultipartWriter::Outcome MultipartWriter::failedPart() {
  const Outcome::Kind kind = std::exchange(frameFailed_, false) ? Outcome::FrameFailed : Outcome::NotStarted;
  return Outcome{kind, Status(*failure_)};
}

void MultipartWriter::partDone() {
  firstPart_ = false;
  sent_ = 0;
}

boost::asio::awaitable<MultipartWriter::Outcome> MultipartWriter::writePart(const Frame& frame) {
  if (frame.empty()) {
    log::line("skipping empty frame");
    co_return Outcome{Outcome::Skipped, Status::success()};
  }
  if (failure_) co_return failedPart();
  if (sent_ == 0 && observer_ != nullptr) observer_->partBegun(frame);
  unsentCap_.fit(frame);
  Pieces pieces;
  const std::span<ConstBuffer> part = partPieces(frame, pieces);
  // What starts the body goes in a write of its own here: only its failure means the part never
  // started.
  if (sent_ < startSize()) {
    ConstBuffer start = part.front();  // a copy: withoutSent() trims what it is given
    Status started = co_await destination_.write(withoutSent({&start, 1}, sent_));
    if (!started) {
      fail(started.error());
      co_return failedPart();
    }
    sent_ = startSize();
  }
  // Bytes the destination holds back after a hand-over are sent by this write, even of nothing.
  Status written = co_await destination_.write(withoutSent(part, sent_));
  if (!written) {
    fail(written.error());
    co_return failedPart();
  }
  partDone();
  co_return Outcome{Outcome::Written, Status::success()};
}

bool MultipartWriter::takeAtOnce(const Frame& frame) noexcept {
  if (failure_) return false;  // writePart() reports it
  try {
    if (frame.empty()) {
      log::line("skipping empty frame");
      return true;
    }
    unsentCap_.fit(frame);
    Pieces pieces;
    const std::span<ConstBuffer> rest = withoutSent(partPieces(frame, pieces), sent_);
    const std::size_t restSize = sizeOf(rest);
    const std::optional<ByteSink::Immediate> written = destination_.writeNow(rest);
    if (!written) return false;
    if (!written->status) {
      fail(written->status.error());
      return false;
    }
    if (sent_ == 0 && written->sent != 0 && observer_ != nullptr) observer_->partBegun(frame);
    sent_ += written->sent;
    if (written->sent < restSize || written->queued) return false;
    partDone();
    if (observer_ != nullptr) observer_->tookAtOnce();
    return true;
  } catch (...) {  // out of memory: writePart() tries again and fails its own way
    return false;
  }
}

}  // namespace camstream
