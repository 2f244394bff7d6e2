// A line of suspended coroutines on one loop, each to be resumed with one value: the waiting
// half of the frame queue and of the frame broadcast. Only the loop's thread touches it, so it
// needs no lock; waking a coroutine posts its handler to its loop, never runs it inside the call.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <list>
#include <memory>
#include <type_traits>

namespace camstream {

template <typename Value, typename Taker>
class WaitLine;

// Who a waiter is, for the owner of a line to look at: say to let the waiter finish with a value
// at once, without resuming it. A taker and the line it waits in point at each other only while
// it waits there, and whichever of the two goes first unlinks the other: the line's entry then
// waits on as a plain waiter, or the taker is told that it waits nowhere.
class LineTaker {
 public:
  LineTaker(const LineTaker&) = delete;
  LineTaker& operator=(const LineTaker&) = delete;

  // Whether it waits in a line now.
  [[nodiscard]] bool waiting() const { return entry_ != nullptr; }

 protected:
  LineTaker() = default;
  ~LineTaker() {
    if (entry_ != nullptr) *entry_ = nullptr;
  }

 private:
  template <typename, typename>
  friend class WaitLine;
  LineTaker** entry_ = nullptr;  // the taker field of its entry in the line, while it waits
};

// Each waiter may name a taker (a LineTaker of type `Taker`) for the owner of the line to look at.
template <typename Value, typename Taker = LineTaker>
class WaitLine {
  static_assert(std::is_base_of_v<LineTaker, Taker>);

 public:
  WaitLine() = default;
  WaitLine(const WaitLine&) = delete;
  WaitLine& operator=(const WaitLine&) = delete;
  // The waiters still in the line go with it, their coroutines destroyed unresumed; their takers
  // are unlinked first, since those live in the very coroutines that go.
  ~WaitLine() {
    for (std::unique_ptr<WaiterBase>& waiter : waiting_) unlink(*waiter);
  }

  // Suspends the awaiting coroutine until wakeOldest(), wakeAll() or wakeAllBut() picks it. A wait that is
  // cancelled (say by a timer it races with) leaves the line and resumes with `onCancel`.
  boost::asio::awaitable<Value> wait(Value onCancel = Value{}, Taker* taker = nullptr) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Value)>(
        [this, onCancel = std::move(onCancel), taker](auto handler) mutable {
          using Entry = Waiter<decltype(handler)>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          join(std::make_unique<Entry>(std::move(handler)), taker);
          if (slot.is_connected()) {
            slot.template emplace<Canceller>(this, std::prev(waiting_.end()), std::move(onCancel));
          }
        },
        boost::asio::use_awaitable);
  }

  // wait() for a caller that is no coroutine: `handler`, void(Value) and bound to the executor
  // it is to run on, is called once woken.
  template <typename Handler>
  void waitWith(Handler handler, Taker* taker = nullptr) {
    join(std::make_unique<Waiter<Handler>>(std::move(handler)), taker);
  }

  [[nodiscard]] bool empty() const { return waiting_.empty(); }
  [[nodiscard]] std::size_t size() const { return waiting_.size(); }

  // The longest waiting coroutine resumes with `value` as soon as the loop gets to it.
  void wakeOldest(Value value) { take(waiting_.begin())->resume(std::move(value)); }

  // The taker of the longest waiting coroutine; null when it named none.
  [[nodiscard]] Taker* oldestTaker() const { return static_cast<Taker*>(waiting_.front()->taker); }
  // The longest waiting coroutine goes on waiting, as the newest one now.
  void keepOldestWaiting() { waiting_.splice(waiting_.end(), waiting_, waiting_.begin()); }

  // Every waiting coroutine for whose taker (null: none named) `keepsWaiting` says false resumes
  // with `value`; the others go on waiting. `keepsWaiting` must not touch the line.
  template <typename KeepsWaiting>
  void wakeAllBut(const Value& value, KeepsWaiting&& keepsWaiting) {
    for (auto at = waiting_.begin(); at != waiting_.end();) {
      const auto next = std::next(at);
      if (!keepsWaiting(static_cast<Taker*>((*at)->taker))) take(at)->resume(value);
      at = next;
    }
  }

  // The waiter that named `taker` resumes with `value`, if it is waiting; false when it is not.
  bool wakeTaker(const Taker& taker, Value value) {
    if (!taker.waiting()) return false;
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
      if ((*at)->taker != &taker) continue;
      take(at)->resume(std::move(value));
      return true;
    }
    return false;
  }

  void wakeAll(const Value& value) {
    std::list<std::unique_ptr<WaiterBase>> everyone = std::move(waiting_);
    waiting_.clear();
    for (std::unique_ptr<WaiterBase>& waiter : everyone) {
      unlink(*waiter);
      waiter->resume(value);
    }
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume(Value value) = 0;
    LineTaker* taker = nullptr;  // set back to null by the taker if it goes first
  };
  using Line = std::list<std::unique_ptr<WaiterBase>>;

  void join(std::unique_ptr<WaiterBase> waiter, Taker* taker) {
    if (taker != nullptr) {
      assert(!taker->waiting());  // one line at a time
      waiter->taker = taker;
      taker->entry_ = &waiter->taker;
    }
    waiting_.push_back(std::move(waiter));
  }

  static void unlink(WaiterBase& waiter) {
    if (waiter.taker != nullptr) std::exchange(waiter.taker, nullptr)->entry_ = nullptr;
  }

  std::unique_ptr<WaiterBase> take(typename Line::iterator at) {
    std::unique_ptr<WaiterBase> waiter = std::move(*at);
    waiting_.erase(at);
    unlink(*waiter);
    return waiter;
  }

  // Keeps the waiter's loop from running out of work while it waits, as any Asio operation in
  // progress does.
  template <typename Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void resume(Value value) override {
      // Its canceller must not outlive it in the handler's slot.
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      boost::asio::post(work, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    }
    Handler handler;
    std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                              boost::asio::execution::outstanding_work.tracked))>
        work;
  };

  struct Canceller {
    Canceller(WaitLine* line, typename Line::iterator entry, Value value)
        : line(line), entry(entry), value(std::move(value)) {}
    void operator()(boost::asio::cancellation_type type) {
      if ((type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) return;
      // resume() clears the slot first, so the entry is still in the line here. Taking it out
      // destroys this canceller along with its handler's slot, so use nothing of it afterwards.
      WaitLine* waitLine = line;
      Value cancelled = std::move(value);
      waitLine->take(entry)->resume(std::move(cancelled));
    }
    WaitLine* line;
    typename Line::iterator entry;
    Value value;
  };

  Line waiting_;
};

}  // namespace camstream
