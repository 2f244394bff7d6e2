// What systemd is told while the service runs: that it is ready once it listens, a status line
// with the camera's state and its measured frame rate, and watchdog pings from the event loop
// for as long as the service does its work, so that a wedged process is restarted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/service_notify.hpp"

namespace camstream {

class ServiceHealth {
 public:
  // What the service is doing, asked on the loop at each report.
  struct Probe {
    // Frames the camera has handed over so far.
    std::function<std::uint64_t()> framesCaptured;
    // Whether capture stands still for the viewers' sake, not the camera's: every frame the queue
    // holds waits for a viewer to take it.
    std::function<bool()> heldBackByViewers;
    // Why there is no camera now; nullopt while there is one.
    std::function<std::optional<std::string>()> cameraTrouble;
    // Whether the loop turning is work enough for the watchdog (the camera may be away for good
    // reason); otherwise the watchdog is fed only while frames arrive.
    bool loopIsWork = false;
  };

  ServiceHealth(const boost::asio::any_io_executor& loop, ServiceNotifier notifier, Probe probe);

  // The listener is up: READY=1, the first status, and from now on the reports. Without a
  // service manager that listens, nothing at all.
  void listening();

 private:
  void report();
  void schedule();

  ServiceNotifier notifier_;
  Probe probe_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration interval_;
  bool watchdog_ = false;
  std::uint64_t framesAtLastReport_ = 0;
  std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace camstream
