#include "delivery/broadcast_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "base/log.hpp"
#include "http/handed_over_response.hpp"
#include "status/service_counters.hpp"

namespace camstream {

namespace asio = boost::asio;

// A further loop's side of the broadcast. The origin's loop hands it frames through `slot`: one
// wake of the loop carries the newest frame there is, so a loop that is behind skips to it
// instead of working through a backlog, as a slow viewer does. The frame's capture time goes
// along, so that the branch's viewers count their first-byte times as the origin's do.
struct BroadcastLoops::Branch {
  Branch(asio::any_io_executor loop, StalledWrites& stalls) : executor(std::move(loop)), stalls(stalls) {}

  // On the origin's loop: `frame`, captured at `capturedAt` when that is known, becomes what the
  // branch publishes next.
  void offer(PublishedFrame frame, std::optional<status::Clock::time_point> capturedAt) {
    if (!store([&](Slot& slot) {
          slot.frame = std::move(frame);
          slot.capturedAt = capturedAt;
        }))
      return;
    post();
  }
  void close() {
    if (!store([](Slot& slot) { slot.close = true; })) return;
    post();
  }

  asio::any_io_executor executor;
  StalledWrites& stalls;
  FrameBroadcast broadcast;    // on the branch's loop only
  serving::CapLog unsentCap;   // on the branch's loop only: its viewers that are behind
  std::size_t viewers = 0;     // on the origin's loop only

 private:
  struct Slot {
    std::optional<PublishedFrame> frame;
    std::optional<status::Clock::time_point> capturedAt;
    bool close = false;
    bool posted = false;
  };

  // Changes the slot; true when the branch's loop is to be woken for it.
  template <typename Change>
  bool store(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(slot_);
    return !std::exchange(slot_.posted, true);
  }

  void post() {
    asio::post(executor, [this] {
      Slot taken;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        taken = std::exchange(slot_, Slot{});
      }
      if (taken.frame && taken.frame->frame) {
        if (taken.capturedAt) status::counters.copied(taken.frame->frame->data(), *taken.capturedAt);
        broadcast.republish(std::move(*taken.frame));
      } else if (taken.frame)
        broadcast.skipped();  // the newest is stale by now
      if (taken.close) broadcast.close();
    });
  }

  std::mutex mutex_;
  Slot slot_;
};

BroadcastLoops::BroadcastLoops(FrameBroadcast& origin, asio::any_io_executor home, LoopPool& pool)
    : origin_(origin), home_(std::move(home)) {
  for (std::size_t index = 0; index < pool.size(); ++index)
    branches_.push_back(std::make_unique<Branch>(pool.executor(index), pool.stalledWrites(index)));
  origin_.relayTo(this);
}

BroadcastLoops::~BroadcastLoops() { origin_.relayTo(nullptr); }

namespace {

// A reference to `frame` whose release, on whichever loop it happens, lets the frame go on `home`:
// the thread that copies frames keeps the blocks of freed ones for the next copies, and a block
// freed on another thread would lie idle in that thread's keeping instead.
SharedFrame homeward(SharedFrame frame, const asio::any_io_executor& home) {
  if (!frame) return frame;
  const Frame* bytes = frame.get();
  return SharedFrame(bytes, [frame = std::move(frame), home](const Frame*) mutable noexcept {
    try {
      asio::post(home, [frame = std::move(frame)]() mutable { frame.reset(); });
    } catch (...) {  // out of memory: it goes here, and its block stays with this thread
    }
  });
}

}  // namespace

PublishedFrame BroadcastLoops::forBranch(const PublishedFrame& frame) const {
  PublishedFrame relayed = frame;
  relayed.frame = homeward(frame.frame, home_);
  return relayed;
}

namespace {

// When the capture, on this loop, copied `frame`; nullopt when it did not (a placeholder).
std::optional<status::Clock::time_point> captureTimeOf(const PublishedFrame& frame) {
  status::Clock::time_point at;
  if (!frame.frame || !status::counters.stamps.capturedAt(frame.frame->data(), at)) return std::nullopt;
  return at;
}

}  // namespace

void BroadcastLoops::published(const PublishedFrame& frame) {
  newest_ = frame;
  if (remoteViewers_ == 0) return;
  const std::optional<status::Clock::time_point> capturedAt = captureTimeOf(frame);
  for (const std::unique_ptr<Branch>& branch : branches_) {
    if (branch->viewers > 0) branch->offer(forBranch(frame), capturedAt);
  }
}

void BroadcastLoops::closed() {
  closed_ = true;
  newest_ = PublishedFrame{};
  for (const std::unique_ptr<Branch>& branch : branches_) branch->close();
}

BroadcastLoops::Branch* BroadcastLoops::leastLoaded() const {
  Branch* least = nullptr;
  std::size_t fewest = origin_.viewers();
  for (const std::unique_ptr<Branch>& branch : branches_) {
    if (branch->viewers < fewest) {
      least = branch.get();
      fewest = branch->viewers;
    }
  }
  return least;
}

std::vector<std::size_t> BroadcastLoops::viewersPerLoop() const {
  std::vector<std::size_t> counts{origin_.viewers()};
  for (const std::unique_ptr<Branch>& branch : branches_) counts.push_back(branch->viewers);
  return counts;
}

namespace {

// On the branch's loop. No exception leaves it: the viewer's stream simply ends.
asio::awaitable<void> viewOnBranch(BroadcastLoops::Branch& branch, HandOver handOver, BroadcastLoops::Viewing viewing) {
  try {
    HandedOverResponse sink(co_await asio::this_coro::executor, std::move(handOver), branch.stalls, branch.unsentCap);
    co_await viewing(sink, branch.broadcast);
  } catch (const std::exception& e) {
    try {
      log::line(std::string("http: stream ended: ") + e.what());
    } catch (...) {
    }
  }
}

// Counts a viewer on its branch while it watches, on the origin's loop.
class BranchViewer {
 public:
  BranchViewer(BroadcastLoops::Branch& branch, std::size_t& remoteViewers)
      : branch_(branch), remoteViewers_(remoteViewers) {
    ++branch_.viewers;
    ++remoteViewers_;
  }
  ~BranchViewer() {
    --branch_.viewers;
    --remoteViewers_;
  }
  BranchViewer(const BranchViewer&) = delete;
  BranchViewer& operator=(const BranchViewer&) = delete;

 private:
  BroadcastLoops::Branch& branch_;
  std::size_t& remoteViewers_;
};

}  // namespace

asio::awaitable<void> BroadcastLoops::watch(ResponseWriter& response, Viewing viewing) {
  Branch* branch = leastLoaded();
  std::optional<HandOver> handOver;
  if (branch != nullptr) handOver = response.handOver();
  if (!handOver) {
    co_await viewing(response, origin_);
    co_return;
  }
  // A branch without viewers has not been sent frames: it starts from the newest, or from
  // nothing when the newest is stale, before the viewer's first look.
  if (branch->viewers == 0) branch->offer(forBranch(newest_), captureTimeOf(newest_));
  if (closed_) branch->close();
  BranchViewer counted(*branch, remoteViewers_);
  // Named, not temporaries in the co_await: g++ 12 destroys such temporaries twice.
  asio::awaitable<void> onBranch = viewOnBranch(*branch, std::move(*handOver), std::move(viewing));
  asio::awaitable<void> done = asio::co_spawn(branch->executor, std::move(onBranch), asio::use_awaitable);
  co_await std::move(done);
}

}  // namespace camstream
