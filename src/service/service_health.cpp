// Readiness, status and watchdog pings for systemd; see service_health.hpp.
#include "service/service_health.hpp"

#include <cstdio>
#include <utility>

namespace camstream {

namespace {
// How often the status line is brought up to date where no watchdog asks for more often.
constexpr std::chrono::seconds kStatusInterval{5};
}  // namespace

ServiceHealth::ServiceHealth(const boost::asio::any_io_executor& loop, ServiceNotifier notifier, Probe probe)
    : notifier_(std::move(notifier)), probe_(std::move(probe)), timer_(loop), interval_(kStatusInterval) {
  if (std::optional<std::chrono::microseconds> watchdog = notifier_.watchdogInterval()) {
    watchdog_ = true;
    interval_ = std::min<std::chrono::steady_clock::duration>(interval_, *watchdog);
  }
}

void ServiceHealth::listening() {
  if (!notifier_.active()) return;
  (void)notifier_.ready();
  lastReport_ = std::chrono::steady_clock::now();
  framesAtLastReport_ = probe_.framesCaptured();
  (void)notifier_.status(probe_.cameraTrouble().value_or("streaming"));
  schedule();
}

void ServiceHealth::schedule() {
  timer_.expires_after(interval_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    report();
    schedule();
  });
}

// Runs on the loop: that this handler runs at all says the loop turns.
void ServiceHealth::report() {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t frames = probe_.framesCaptured();
  const double seconds = std::chrono::duration<double>(now - lastReport_).count();
  const double rate = seconds > 0 ? static_cast<double>(frames - framesAtLastReport_) / seconds : 0;
  const bool framesArrive = frames != framesAtLastReport_ || (probe_.heldBackByViewers && probe_.heldBackByViewers());
  lastReport_ = now;
  framesAtLastReport_ = frames;
  if (watchdog_ && (probe_.loopIsWork || framesArrive)) (void)notifier_.watchdog();
  if (std::optional<std::string> trouble = probe_.cameraTrouble()) {
    (void)notifier_.status(*trouble);
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "streaming at %.1f fps", rate);
  (void)notifier_.status(text);
}

}  // namespace camstream
