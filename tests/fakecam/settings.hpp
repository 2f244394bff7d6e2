// The emulator's switches, read from its own environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakecam {

inline constexpr std::string_view kDefaultDevicePath = "/dev/video0";

// Metadata: the metadata node of a uvcvideo camera, whose device capabilities
// (this node's) lack video capture while its capabilities (the whole
// device's) have it.
enum class CapsVariant { Capture, Output, NoStreaming, None, Metadata };

// op:ERRNO[:once|:always|:after=N]. Calls are counted per handle for the
// ioctls and mmap, and per process for stat and open, from the first call
// that sees the FAKECAM_FAIL text in force.
struct FaultRule {
  enum class Mode { Always, Once, After };
  std::string op;
  int errnum = 0;
  Mode mode = Mode::Always;
  uint64_t after = 0;
  // Whether the call numbered `call` (counting from 1) of this op fails.
  [[nodiscard]] bool firesOn(uint64_t call) const;
};

// seq:error | seq:empty | seq:stall=SECONDS | seq:unplug | seq:overstate
// (bytesused one page beyond the buffer's length, as a faulty driver may report)
struct FrameEvent {
  enum class Kind { Error, Empty, Stall, Unplug, Overstate };
  uint64_t seq = 0;
  Kind kind = Kind::Error;
  double stallSeconds = 0;
};

struct Settings {
  std::string devicePath{kDefaultDevicePath};
  std::optional<unsigned> fps;  // unset: the camera's own interval (G/S_PARM)
  std::optional<uint32_t> frameBytes;
  // FAKECAM_BOUNDARY_BYTES=every|N: frames whose sequence number is a multiple of N (every: 1) hold
  // CR LF "--" in their entropy-coded data.
  std::optional<uint32_t> boundaryBytesEvery;
  std::optional<uint32_t> buffers;
  CapsVariant caps = CapsVariant::Capture;
  std::vector<FaultRule> faults;
  std::string faultText;  // FAKECAM_FAIL as given, to tell one set of rules from the next
  uint64_t eintrEvery = 0;
  std::vector<FrameEvent> events;
  std::string recordPath;
  std::string openLogPath;  // FAKECAM_OPEN_LOG=path: the name of every program that opens the device
  bool trace = false;  // FAKECAM_TRACE=1: one line per device ioctl on standard error

  [[nodiscard]] const FaultRule* faultFor(std::string_view op) const;
};

// Reads every FAKECAM_* variable now. A malformed value is reported once on
// standard error ("fakecam: bad FAKECAM_FPS=...: why") and its default used.
// FAKECAM_ONLY=name withholds the fault, event, buffer-count and capability
// switches from every program but `name`.
Settings readSettings();

// The running program's name, as /proc/self/comm gives it.
std::string programName();

// Writes `text` (a line) to standard error unless this process did so before.
void warnOnce(const std::string& text);

// The device path alone (FAKECAM_DEVICE), for the calls that test a path.
std::string devicePath();

// The operation names FAKECAM_FAIL accepts besides the ioctl names.
bool isKnownOperation(std::string_view op);

}  // namespace fakecam
