// More viewers than one reading thread keeps up with: several ViewerSets, each pumped by a thread
// of its own, that read as one. At 1,000 viewers of 250,000-byte frames at 30 fps, 7.5 GB/s
// arrive, several cores' worth of recv() copies: one epoll loop would measure itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "stream_meter.hpp"

namespace camstream::bench {

class ViewerCrowd {
 public:
  explicit ViewerCrowd(std::size_t readers);

  // Opens `count` more connections, dealt round-robin over the readers.
  bool connect(std::size_t count);
  // Every reader reads until `deadline`, at once; false with error() when a stream broke.
  bool pump(std::chrono::steady_clock::time_point deadline);
  // The parts of every reader, each viewer numbered in the order of connect(), as one set's.
  std::vector<PartSample> takeSamples();
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::vector<std::unique_ptr<ViewerSet>> sets_;
  std::size_t connected_ = 0;
  std::string error_;
};

}  // namespace camstream::bench
