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
#include <cstddef>
#include <list>
#include <memory>

namespace camstream {

// Each waiter may leave a tag (who it is) for the owner of the line to look at, say to let
// a waiter finish with a value at once, without resuming it.
template <typename Value, typename Tag = std::nullptr_t>
class WaitLine {
 public:
  WaitLine() = default;
  WaitLine(const WaitLine&) = delete;
  WaitLine& operator=(const WaitLine&) = delete;

  // Suspends the awaiting coroutine until wakeOldest(), wakeAll() or wakeAllBut() picks it. A wait that is
  // cancelled (say by a timer it races with) leaves the line and resumes with `onCancel`.
  boost::asio::awaitable<Value> wait(Value onCancel = Value{}, Tag tag = Tag{}) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Value)>(
        [this, onCancel = std::move(onCancel), tag](auto handler) mutable {
          using Entry = Waiter<decltype(handler)>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          waiting_.push_back(std::make_unique<Entry>(std::move(handler), tag));
          if (slot.is_connected()) {
            slot.template emplace<Canceller>(this, std::prev(waiting_.end()), std::move(onCancel));
          }
        },
        boost::asio::use_awaitable);
  }

  // wait() for a caller that is no coroutine: `handler`, void(Value) and bound to the executor
  // it is to run on, is called once woken.
  template <typename Handler>
  void waitWith(Handler handler, Tag tag = Tag{}) {
    waiting_.push_back(std::make_unique<Waiter<Handler>>(std::move(handler), tag));
  }

  [[nodiscard]] bool empty() const { return waiting_.empty(); }
  [[nodiscard]] std::size_t size() const { return waiting_.size(); }

  // The longest waiting coroutine resumes with `value` as soon as the loop gets to it.
  void wakeOldest(Value value) { take(waiting_.begin())->resume(std::move(value)); }

  // The tag of the longest waiting coroutine.
  [[nodiscard]] Tag oldestTag() const { return waiting_.front()->tag; }
  // The longest waiting coroutine goes on waiting, as the newest one now.
  void keepOldestWaiting() { waiting_.splice(waiting_.end(), waiting_, waiting_.begin()); }

  // Every waiting coroutine for whose tag `keepsWaiting` says false resumes with `value`; the
  // others go on waiting. `keepsWaiting` must not touch the line.
  template <typename KeepsWaiting>
  void wakeAllBut(const Value& value, KeepsWaiting&& keepsWaiting) {
    for (auto at = waiting_.begin(); at != waiting_.end();) {
      const auto next = std::next(at);
      if (!keepsWaiting((*at)->tag)) take(at)->resume(value);
      at = next;
    }
  }

  // The waiter that left `tag` resumes with `value`, if it is waiting; false when it is not.
  bool wakeTagged(const Tag& tag, Value value) {
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
      if ((*at)->tag != tag) continue;
      take(at)->resume(std::move(value));
      return true;
    }
    return false;
  }

  void wakeAll(const Value& value) {
    std::list<std::unique_ptr<WaiterBase>> everyone = std::move(waiting_);
    waiting_.clear();
    for (std::unique_ptr<WaiterBase>& waiter : everyone) waiter->resume(value);
  }

 private:
  struct WaiterBase {
    explicit WaiterBase(Tag t) : tag(t) {}
    virtual ~WaiterBase() = default;
    virtual void resume(Value value) = 0;
    Tag tag;
  };
  using Line = std::list<std::unique_ptr<WaiterBase>>;

  std::unique_ptr<WaiterBase> take(typename Line::iterator at) {
    std::unique_ptr<WaiterBase> waiter = std::move(*at);
    waiting_.erase(at);
    return waiter;
  }

  // Keeps the waiter's loop from running out of work while it waits, as any Asio operation in
  // progress does.
  template <typename Handler>
  struct Waiter final : WaiterBase {
    Waiter(Handler h, Tag tag)
        : WaiterBase(tag),
          handler(std::move(h)),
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
