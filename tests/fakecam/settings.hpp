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

// seq:error | seq:empty | seq:stall=SECONDS | seq:unplug | seq:unplug=SECONDS[:TIMES] |
// seq:overstate (bytesused one page beyond the buffer's length, as a faulty driver may report) |
// seq:eio=K | seq:truncate=BYTES | seq:truncate-every=N
struct FrameEvent {
  enum class Kind { Error, Empty, Stall, Unplug, Overstate, Eio, Truncate, TruncateEvery };
  uint64_t seq = 0;
  Kind kind = Kind::Error;
  double seconds = 0;  // stall: how late the frame comes; unplug=: how long the node stays away
  // unplug=SECONDS: the camera comes back (else it is gone until the last handle closes), and how
  // many unplugs of this process it makes.
  bool comesBack = false;
  uint32_t times = 1;
  uint32_t count = 0;  // eio: the failing VIDIOC_DQBUF calls; truncate: the bytes kept; truncate-every: N
};

// The paths the camera is reached by, and how its node comes and goes.
struct NodeNames {
  std::string device{kDefaultDevicePath};  // FAKECAM_DEVICE: the node as first plugged in
  std::string replugAs;                    // FAKECAM_REPLUG_AS: the node after an unplug=SECONDS
  std::string byId;                        // FAKECAM_BY_ID: a link to whichever node is there
  std::string nodeDir;                     // FAKECAM_NODE_DIR: entries inside it are real files
  std::string appearAfter;                 // FAKECAM_APPEAR_AFTER as given: see appearTime()
  std::string appearAt;                    // FAKECAM_APPEAR_AT, set as the library loads
  // The variables' texts as given (FAKECAM_EVENTS too): a change of any starts the camera afresh.
  std::string key;
};

struct Settings {
  std::string devicePath{kDefaultDevicePath};  // the node this open is of
  NodeNames names;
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
  bool trace = false;       // FAKECAM_TRACE=1: one line per device ioctl on standard error
  // FAKECAM_CONTROLS=path: the file that holds the control values, shared by every process that
  // names it (as a real camera keeps them for every program that opens it); empty: this process's own.
  std::string controlsPath;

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

// The node paths alone (FAKECAM_DEVICE, FAKECAM_REPLUG_AS, FAKECAM_BY_ID, FAKECAM_NODE_DIR,
// FAKECAM_APPEAR_AFTER), for the calls that test a path.
NodeNames nodeNames();

// With FAKECAM_APPEAR_AFTER=SECONDS: when the camera is first plugged in (CLOCK_MONOTONIC
// nanoseconds). The time is fixed as the library loads into a program whose environment has the
// variable, and handed down to the processes it starts in FAKECAM_APPEAR_AT, so that they agree
// (camstream's v4l2-ctl probe); a program that sets the variable itself gets SECONDS from the
// first look. Read when the camera is first looked at, so that a malformed value is reported
// then, not at the program's first open of any file.
std::optional<uint64_t> appearTime(const NodeNames& names);

// The operation names FAKECAM_FAIL accepts besides the ioctl names.
bool isKnownOperation(std::string_view op);

}  // namespace fakecam
