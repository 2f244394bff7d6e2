// The emulated camera's frame record (FAKECAM_RECORD) for one service: which frame a part is,
// whether it arrived byte for byte, and how far capture has got.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakecam_frame.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {

class FrameRecord {
 public:
  FrameRecord();   // a fresh, empty file
  ~FrameRecord();  // removes it
  FrameRecord(const FrameRecord&) = delete;
  FrameRecord& operator=(const FrameRecord&) = delete;

  // `env` with the record switched on, for the service alone (not for v4l2-ctl).
  std::map<std::string, std::string> serviceEnv(std::map<std::string, std::string> env = {}) const;

  // Every frame the camera has handed out so far, in capture order.
  std::vector<fakecam::RecordLine> lines() const;
  // The sequence number of the newest of them; nullopt before the first.
  std::optional<std::uint64_t> newestSeq() const;
  // Whether the camera has handed out frame `seq` by now.
  bool holds(std::uint64_t seq) const;
  // Whether `body` is byte for byte the frame the camera handed out as `seq`.
  bool isCapturedFrame(std::uint64_t seq, const std::string& body) const;
  bool isCapturedFrame(const Part& part) const { return isCapturedFrame(part.seq, part.body); }

 private:
  std::string path_;
  mutable std::map<std::uint64_t, fakecam::RecordLine> read_;  // what lines() has seen so far
};

// The first part of frame `seq` or a later one that `viewer` receives, reading at most `limit`
// parts; nullopt when one does not come in time.
std::optional<Part> readUntilSeq(StreamViewer& viewer, std::uint64_t seq, int limit = 300);

// A period of the camera at `fps` frames per second, in nanoseconds.
constexpr std::uint64_t framePeriodNs(std::uint64_t fps) { return 1'000'000'000 / fps; }

// CLOCK_MONOTONIC, the clock of the frames' stamps, in nanoseconds.
std::uint64_t monotonicNs();

}  // namespace camstream::e2e
