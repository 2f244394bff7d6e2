/*
 * Deals connections round-robin over several sets, reads them in parallel with one thread per set,
 * then merges their samples under crowd-wide numbers. The merge relies on the dealing order, so
 * the two must change together.
 */
#include "viewer_crowd.hpp"

#include <thread>

namespace camstream::bench {

ViewerCrowd::ViewerCrowd(std::size_t readers) {
  // At least one set, since connect() takes a remainder by their number.
  for (std::size_t i = 0; i < std::max<std::size_t>(readers, 1); ++i) sets_.push_back(std::make_unique<ViewerSet>());
}

bool ViewerCrowd::connect(std::size_t count) {
  for (std::size_t k = 0; k < count; ++k, ++connected_) {
    ViewerSet& set = *sets_[connected_ % sets_.size()];
    // On failure connected_ stays put, so a later call tries the same set again.
    if (!set.connect(1)) {
      error_ = set.error();
      return false;
    }
  }
  return true;
}

bool ViewerCrowd::pump(std::chrono::steady_clock::time_point deadline) {
  // Not vector<bool>, whose packed bits the threads could not write concurrently without a race.
  std::vector<char> pumped(sets_.size(), 0);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < sets_.size(); ++i)
    readers.emplace_back([&, i] { pumped[i] = sets_[i]->pump(deadline) ? 1 : 0; });
  for (std::thread& reader : readers) reader.join();
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    // With several failures, the lowest-numbered set's error is kept.
    if (pumped[i] == 0) {
      error_ = sets_[i]->error();
      return false;
    }
  }
  return true;
}

std::vector<PartSample> ViewerCrowd::takeSamples() {
  std::vector<PartSample> all;
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    for (PartSample& sample : sets_[i]->takeSamples()) {
      // With 3 sets, viewer 2 of set 1 becomes 2 * 3 + 1 = 7.
      sample.viewer = sample.viewer * sets_.size() + i;  // its place in the order of connect()
      all.push_back(sample);
    }
  }
  return all;
}

std::size_t ViewerCrowd::size() const { return connected_; }

}  // namespace camstream::bench
