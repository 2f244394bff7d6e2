// What the service tells of itself at /state and /metrics: the counters, the viewers, and what
// start-up knows of the camera, through providers that main.cpp wires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/camera_control.hpp"
#include "status/loop_snapshots.hpp"

namespace camstream::status {

// The camera as it is now. In --persistent, while it is away, only the device and what was
// asked for are known.
struct CameraFacts {
  std::string device;
  std::optional<std::string> driver;
  std::optional<std::string> card;
  std::optional<std::string> format;  // the FourCC the driver granted ("MJPG")
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint32_t fpsAsked = 0;
  // --persistent only: "streaming", or "camera unavailable: REASON".
  std::optional<std::string> state;
};

struct StatusSources {
  std::string version;
  std::chrono::steady_clock::time_point startedAt;
  bool broadcast = false;
  std::function<CameraFacts()> camera;
  std::function<std::vector<CameraControl>()> controls;
  // With --loops N > 1: the further loops, asked for their viewers and counts by every report.
  std::shared_ptr<LoopSnapshots> furtherLoops;
};

// Both on the first loop, from its own counters and viewers and what the further loops told.
// /state: the JSON document docs/state.schema.json describes.
std::string stateDocument(const StatusSources& sources, const FurtherLoops& further = {});
// /metrics: the Prometheus text exposition format, version 0.0.4.
std::string metricsText(const StatusSources& sources, const FurtherLoops& further = {});

// "MJPG" for V4L2_PIX_FMT_MJPEG.
std::string fourCC(std::uint32_t code);

}  // namespace camstream::status
