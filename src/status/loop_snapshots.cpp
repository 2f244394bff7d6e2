#include "status/loop_snapshots.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace camstream::status {

namespace asio = boost::asio;

LoopSnapshot snapshotOfThisLoop() { return LoopSnapshot{counters, viewersOfThisLoop()}; }

std::size_t FurtherLoops::unanswered() const {
  std::size_t missing = 0;
  for (const std::optional<std::vector<ViewerFacts>>& told : viewers) missing += told ? 0 : 1;
  return missing;
}

namespace {

// The answers of one report, on the first loop. A further loop only carries it on the way back
// (its reference count is all that loop touches); the wait it ends belongs to the report.
struct Gathering {
  std::vector<std::optional<LoopSnapshot>> answers;
  std::size_t outstanding = 0;
  asio::steady_timer* wait = nullptr;  // null once the report no longer waits

  void told(std::size_t loop, LoopSnapshot snapshot) {
    answers[loop] = std::move(snapshot);
    if (--outstanding == 0 && wait != nullptr) wait->cancel();
  }
};

// Asks `loop` for its snapshot, to be told on `home`; the gathering goes back with the answer, so
// that it is let go there. A loop without memory for the copy does not answer, as a stuck one
// does.
void ask(const asio::any_io_executor& loop, std::size_t index, std::shared_ptr<Gathering> gathering,
         const asio::any_io_executor& home) {
  try {
    asio::post(loop, [index, gathering = std::move(gathering), home]() mutable {
      try {
        LoopSnapshot snapshot = snapshotOfThisLoop();
        asio::post(home, [index, gathering = std::move(gathering), snapshot = std::move(snapshot)]() mutable {
          gathering->told(index, std::move(snapshot));
        });
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

// Ends the wait's link to the gathering with the report, however the report ends: an answer that
// comes later finds nobody waiting.
class Waiting {
 public:
  Waiting(Gathering& gathering, asio::steady_timer& wait) : gathering_(gathering) { gathering_.wait = &wait; }
  ~Waiting() { gathering_.wait = nullptr; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Gathering& gathering_;
};

}  // namespace

LoopSnapshots::LoopSnapshots(std::vector<asio::any_io_executor> loops, std::chrono::milliseconds patience)
    : loops_(std::move(loops)), patience_(patience), lastTold_(loops_.size()) {}

asio::awaitable<FurtherLoops> LoopSnapshots::gather() {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto gathering = std::make_shared<Gathering>();
  gathering->answers.resize(loops_.size());
  gathering->outstanding = loops_.size();
  {
    asio::steady_timer wait(home, patience_);
    const Waiting waiting(*gathering, wait);
    for (std::size_t index = 0; index < loops_.size(); ++index) ask(loops_[index], index, gathering, home);
    // The answers come on this loop, so none can come before the wait begins.
    boost::system::error_code ec;
    if (gathering->outstanding > 0) co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  FurtherLoops told;
  told.viewers.reserve(loops_.size());
  for (std::size_t index = 0; index < loops_.size(); ++index) {
    std::optional<LoopSnapshot>& answer = gathering->answers[index];
    if (answer) {
      lastTold_[index] = answer->counted;
      told.viewers.emplace_back(std::move(answer->viewers));
    } else {
      told.viewers.emplace_back(std::nullopt);
    }
    told.counted.add(lastTold_[index]);
  }
  co_return told;
}

}  // namespace camstream::status
