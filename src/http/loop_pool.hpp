// Further event loops, each run by a thread of its own, for work that one loop cannot carry
// alone: the loop that accepts connections hands viewers over to them. Each loop bounds the
// writes of the viewers it serves by the same rule as the server's own sweep.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "http/awaitable.hpp"

namespace camstream {

// The writes of one loop's handed-over viewers that wait for their peer: every half second, a
// write whose peer has taken none of the bytes it holds for the stalled-write deadline is cut,
// as the server cuts its own. Touched on its loop only.
class StalledWrites {
 public:
  struct Entry {
    boost::asio::ip::tcp::socket* socket;
    std::chrono::milliseconds stalledWrite;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::optional<int> unacknowledged;  // the peer's unacknowledged bytes when the wait began
    bool expired = false;
  };
  using Watch = std::list<Entry>::iterator;

  // Sweeps on `loop` from now on; on that loop.
  void start(const boost::asio::any_io_executor& loop);
  // No more sweeps; once the loop no longer runs, before it is destroyed.
  void stop();

  Watch add(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds stalledWrite);
  void remove(Watch watch) { entries_.erase(watch); }
  // A write of `watch` waits for its peer from now on, or no longer does.
  static void writeWaits(Watch watch);
  static void writeMoved(Watch watch);

 private:
  void sweep();
  void schedule();

  std::optional<boost::asio::steady_timer> sweeper_;
  std::list<Entry> entries_;
};

class LoopPool {
 public:
  // `count` loops, each on a thread started now; the error of the first that cannot start.
  static Result<std::unique_ptr<LoopPool>> start(std::size_t count);
  // Stops every loop and joins its thread; what is still suspended there is destroyed.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  [[nodiscard]] std::size_t size() const { return loops_.size(); }
  [[nodiscard]] boost::asio::any_io_executor executor(std::size_t index) const;
  // The stall watch of loop `index`; on that loop only.
  [[nodiscard]] StalledWrites& stalledWrites(std::size_t index) const;

 private:
  struct Loop;
  LoopPool() = default;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace camstream
