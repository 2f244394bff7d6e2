// The viewers watching now, each with what it has been sent, for --status. A stream holds its
// entry for as long as it runs; entries are linked into the loop thread's list, so coming and
// going costs two pointer updates and nothing is kept once a viewer has gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.hpp"
#include "status/service_counters.hpp"

namespace camstream::status {

class ViewerStatus;

// One viewer as a report shows it, taken on its loop: a copy that may cross to another loop.
struct ViewerFacts {
  std::string address;
  std::chrono::system_clock::time_point since;
  std::uint64_t framesSent = 0;
  std::uint64_t framesSkipped = 0;
  std::uint64_t bytes = 0;
  std::optional<std::size_t> unsentBytes;
};

// The viewers of the loop's thread, newest last.
struct ViewerList {
  ViewerStatus* first = nullptr;
  ViewerStatus* last = nullptr;
  std::size_t count = 0;
};
inline thread_local constinit ViewerList viewers{};

class ViewerStatus {
 public:
  // `response` outlives the entry: it belongs to the stream's request.
  explicit ViewerStatus(const ResponseWriter& response)
      : address_(response.peerAddress()), since_(std::chrono::system_clock::now()), response_(response) {
    ViewerList& list = viewers;
    previous_ = list.last;
    (previous_ != nullptr ? previous_->next_ : list.first) = this;
    list.last = this;
    ++list.count;
  }
  ~ViewerStatus() {
    ViewerList& list = viewers;
    (previous_ != nullptr ? previous_->next_ : list.first) = next_;
    (next_ != nullptr ? next_->previous_ : list.last) = previous_;
    --list.count;
  }
  ViewerStatus(const ViewerStatus&) = delete;
  ViewerStatus& operator=(const ViewerStatus&) = delete;

  // The first write of a part begins now: counted for this viewer and for the service.
  void partBegun(const void* bytes, std::size_t size) {
    ++framesSent_;
    bytes_ += size;
    counters.partBegun(bytes, size, Clock::now());
  }
  // A broadcast viewer that was busy while `count` frames went by.
  void skipped(std::uint64_t count) {
    framesSkipped_ += count;
    counters.framesSkipped += count;
  }

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::chrono::system_clock::time_point since() const { return since_; }
  [[nodiscard]] std::uint64_t framesSent() const { return framesSent_; }
  [[nodiscard]] std::uint64_t framesSkipped() const { return framesSkipped_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  [[nodiscard]] std::optional<std::size_t> unsentBytes() const { return response_.unsentBytes(); }
  [[nodiscard]] const ViewerStatus* next() const { return next_; }
  [[nodiscard]] ViewerFacts facts() const {
    return ViewerFacts{address_, since_, framesSent_, framesSkipped_, bytes_, unsentBytes()};
  }

 private:
  const std::string address_;
  const std::chrono::system_clock::time_point since_;
  const ResponseWriter& response_;
  std::uint64_t framesSent_ = 0;
  std::uint64_t framesSkipped_ = 0;
  std::uint64_t bytes_ = 0;
  ViewerStatus* previous_ = nullptr;
  ViewerStatus* next_ = nullptr;
};

// The viewers of the calling loop's thread, oldest first.
inline std::vector<ViewerFacts> viewersOfThisLoop() {
  std::vector<ViewerFacts> facts;
  facts.reserve(viewers.count);
  for (const ViewerStatus* viewer = viewers.first; viewer != nullptr; viewer = viewer->next()) facts.push_back(viewer->facts());
  return facts;
}

}  // namespace camstream::status
