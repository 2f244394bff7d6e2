// What the further loops of --loops count, gathered when a report asks for it. Each loop's
// counters and viewers belong to its own thread; a report posts a job to every further loop that
// copies them there, and the copies come back to the first loop, where the report is made. So
// counting stays a few plain additions on every loop, and nothing crosses a thread until
// somebody asks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "http/awaitable.hpp"
#include "status/service_counters.hpp"
#include "status/viewer_status.hpp"

namespace camstream::status {

// How long a report waits for a loop: a loop that is stuck longer is reported as not answering,
// and the report goes out without it instead of hanging with it.
inline constexpr std::chrono::milliseconds kLoopPatience{1000};

// One loop's counters and viewers, copied on its own thread.
struct LoopSnapshot {
  ServiceCounters counted;
  std::vector<ViewerFacts> viewers;
};
LoopSnapshot snapshotOfThisLoop();

// What the further loops told a report; empty without further loops.
struct FurtherLoops {
  // Per further loop, in the pool's order: its viewers, oldest first, or nullopt when it did not
  // answer in time.
  std::vector<std::optional<std::vector<ViewerFacts>>> viewers;
  // Their counts added up. A loop that did not answer adds what it told last, so that no counter
  // of /metrics goes back (which Prometheus would read as a restart).
  ServiceCounters counted;

  [[nodiscard]] std::size_t unanswered() const;
};

class LoopSnapshots {
 public:
  explicit LoopSnapshots(std::vector<boost::asio::any_io_executor> loops,
                         std::chrono::milliseconds patience = kLoopPatience);

  // On the first loop, which alone calls it: every further loop's snapshot, each taken on its
  // loop, waiting at most the patience for them.
  boost::asio::awaitable<FurtherLoops> gather();

 private:
  const std::vector<boost::asio::any_io_executor> loops_;
  const std::chrono::milliseconds patience_;
  std::vector<ServiceCounters> lastTold_;  // per further loop; on the first loop only
};

}  // namespace camstream::status
