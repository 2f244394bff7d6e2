// A broadcast whose viewers are spread over several loops when one loop cannot write to all of
// them. The capture publishes on its own loop, as always; each further loop has a broadcast of
// its own that republishes the same immutable frame (never a copy), so that its viewers are
// woken, and written to, on their own loop. The loop that accepted a viewer keeps its
// connection; only the writes of its stream move.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "delivery/frame_broadcast.hpp"
#include "http/awaitable.hpp"
#include "http/http_server.hpp"
#include "http/loop_pool.hpp"

namespace camstream {

class BroadcastLoops final : public BroadcastRelay {
 public:
  // What a viewer does with its frames: writes them to `sink`, taken from `broadcast`, on the
  // loop of both.
  using Viewing = std::function<boost::asio::awaitable<void>(ResponseWriter& sink, FrameBroadcast& broadcast)>;

  // `origin` is the capture's broadcast, on `home`, the loop that alone calls what follows;
  // `pool` holds the further loops. Both outlive this.
  BroadcastLoops(FrameBroadcast& origin, boost::asio::any_io_executor home, LoopPool& pool);
  ~BroadcastLoops();
  BroadcastLoops(const BroadcastLoops&) = delete;
  BroadcastLoops& operator=(const BroadcastLoops&) = delete;

  // Runs `viewing` for `response`, whose head is out, on the loop with the fewest viewers (this
  // one when it ties): here with the origin, or on a further loop with that loop's broadcast.
  // Completes here once the viewing is over.
  boost::asio::awaitable<void> watch(ResponseWriter& response, Viewing viewing);

  // Viewers on each loop, this one first.
  [[nodiscard]] std::vector<std::size_t> viewersPerLoop() const;

  // BroadcastRelay: what the origin publishes reaches every further loop that has viewers.
  [[nodiscard]] bool wanted() const override { return remoteViewers_ > 0; }
  void published(const PublishedFrame& frame) override;
  void skipped() override { newest_.frame.reset(); }
  void closed() override;

  struct Branch;

 private:
  Branch* leastLoaded() const;
  // `frame` as a further loop gets it.
  PublishedFrame forBranch(const PublishedFrame& frame) const;

  FrameBroadcast& origin_;
  const boost::asio::any_io_executor home_;
  std::vector<std::unique_ptr<Branch>> branches_;
  std::size_t remoteViewers_ = 0;
  PublishedFrame newest_;  // what a branch that gains its first viewer starts from
  bool closed_ = false;
};

}  // namespace camstream
