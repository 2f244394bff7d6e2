#include "http/loop_pool.hpp"

#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace camstream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// As often as the server's own sweep: a deadline is met within this much of its time.
constexpr std::chrono::milliseconds kSweepInterval{500};

std::optional<int> unacknowledgedBytes(asio::ip::tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

// Nothing the peer still holds is worth sending: the close resets the connection and frees its
// buffers at once, and the write that waits wakes with an error.
void expire(StalledWrites::Entry& entry) {
  entry.expired = true;
  const ::linger reset{1, 0};
  ::setsockopt(entry.socket->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ErrorCode ec;
  entry.socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  entry.socket->cancel(ec);
}

}  // namespace

void StalledWrites::start(const asio::any_io_executor& loop) {
  sweeper_.emplace(loop);
  schedule();
}

void StalledWrites::stop() { sweeper_.reset(); }

StalledWrites::Watch StalledWrites::add(asio::ip::tcp::socket& socket, std::chrono::milliseconds stalledWrite) {
  return entries_.insert(entries_.end(), Entry{&socket, stalledWrite, std::chrono::steady_clock::time_point::max(), std::nullopt, false});
}

void StalledWrites::writeWaits(Watch watch) {
  watch->deadline = Clock::now() + watch->stalledWrite;
  watch->unacknowledged = unacknowledgedBytes(*watch->socket);
}

void StalledWrites::writeMoved(Watch watch) {
  watch->deadline = Clock::time_point::max();
  watch->unacknowledged.reset();
}

void StalledWrites::sweep() {
  const Clock::time_point now = Clock::now();
  for (Entry& entry : entries_) {
    if (entry.expired || entry.deadline == Clock::time_point::max()) continue;
    // The peer taking some of what its socket holds is progress: a slow peer, not a stalled one.
    if (entry.unacknowledged) {
      const std::optional<int> left = unacknowledgedBytes(*entry.socket);
      if (left && *left < *entry.unacknowledged) {
        entry.unacknowledged = left;
        entry.deadline = now + entry.stalledWrite;
        continue;
      }
    }
    if (entry.deadline <= now) expire(entry);
  }
}

void StalledWrites::schedule() {
  sweeper_->expires_after(kSweepInterval);
  sweeper_->async_wait([this](const ErrorCode& ec) {
    if (ec) return;
    sweep();
    schedule();
  });
}

// The stall watch comes first: it outlives what the loop still holds when it is destroyed.
struct LoopPool::Loop {
  StalledWrites stalls;
  asio::io_context context{1};  // one thread runs it; others only post to it
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

namespace {

// No exception leaves the thread: one that escapes a handler is told, and the loop goes on.
void runLoop(asio::io_context& context) noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      try {
        log::line(std::string("loop: a handler ended with an exception: ") + e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

}  // namespace

Result<std::unique_ptr<LoopPool>> LoopPool::start(std::size_t count) {
  std::unique_ptr<LoopPool> pool(new LoopPool());
  for (std::size_t index = 0; index < count; ++index) {
    try {
      auto loop = std::make_unique<Loop>();
      Loop& started = *loop;
      asio::post(started.context, [&started] { started.stalls.start(started.context.get_executor()); });
      started.thread = std::thread([&started] { runLoop(started.context); });
      pool->loops_.push_back(std::move(loop));
    } catch (const std::system_error& failure) {
      return Error::withErrno(std::string("start loop ") + std::to_string(index + 1) + ": " + failure.what(),
                              failure.code().value());
    } catch (const std::exception& failure) {
      return Error(std::string("start loop ") + std::to_string(index + 1) + ": " + failure.what());
    }
  }
  return pool;
}

LoopPool::~LoopPool() {
  for (const std::unique_ptr<Loop>& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (const std::unique_ptr<Loop>& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
    loop->stalls.stop();  // its timer goes before the loop it belongs to
  }
}

asio::any_io_executor LoopPool::executor(std::size_t index) const { return loops_.at(index)->context.get_executor(); }

StalledWrites& LoopPool::stalledWrites(std::size_t index) const { return loops_.at(index)->stalls; }

}  // namespace camstream
