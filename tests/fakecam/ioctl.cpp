// The emulated device's ioctl handling: the injected faults first, then the
// checks the V4L2 core makes (ENOTTY for what the driver lacks, priority),
// then the requests themselves, answered as uvcvideo answers them.
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "controls.hpp"
#include "device.hpp"
#include "ioctl_names.hpp"
#include "queue.hpp"

namespace fakecam {
namespace {

// Answers ioctl calls on descriptors that belong to the emulated camera. deviceIoctl finds the
// handle, takes the state lock and passes a Call to handleIoctl, which works through the refusals
// in order and then runs the matching row of kHandlers. Handlers read the request from the
// caller's struct and write the reply over it, returning 0 or a positive errno value; only
// deviceIoctl turns that into -1 and errno. The current mode, buffers and streaming state belong
// to the device, so what one handle sets another one sees, while settings, priority and fault
// counters belong to the handle.
template <size_t N>
void copyText(uint8_t (&field)[N], std::string_view text) {
  // Clearing the whole field and copying at most N - 1 bytes keeps it NUL-terminated: a 16-byte
  // field takes up to 15 characters, and longer text is cut.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The buffer type the handle's variant of the device works with; 0, which
// no request carries, for a device that can neither capture nor output.
uint32_t bufferType(const Handle& handle) {
  // NoStreaming still works with the capture type; what it loses is the queue requests, which the
  // kQueue check refuses.
  switch (handle.settings.caps) {
    case CapsVariant::Output:
      return V4L2_BUF_TYPE_VIDEO_OUTPUT;
    case CapsVariant::None:
      return 0;
    case CapsVariant::Metadata:
      return V4L2_BUF_TYPE_META_CAPTURE;
    case CapsVariant::Capture:
    case CapsVariant::NoStreaming:
      break;
  }
  return V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// The V4L2 core turns the _MPLANE types into the single-plane ones before
// a driver sees a crop or selection request (kernel 4.13 on).
bool isSelectionType(const Handle& handle, uint32_t type) {
  const uint32_t single = bufferType(handle);
  // Without the zero test, a request of type 0 would match a device of the None variant, whose own
  // type is 0.
  if (type == single && single != 0) return true;
  return (single == V4L2_BUF_TYPE_VIDEO_CAPTURE && type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) ||
         (single == V4L2_BUF_TYPE_VIDEO_OUTPUT && type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
}

// Must agree with the V4L2_CAP_STREAMING flags set in queryCapabilities; the None variant counts
// as streaming in both.
bool streams(const Handle& handle) { return handle.settings.caps != CapsVariant::NoStreaming; }

// In-tree drivers report the kernel's own version.
uint32_t kernelVersion() {
  utsname name{};
  unsigned major = 0, minor = 0, patch = 0;
  // Fields that sscanf cannot match keep their 0, so a release such as "6.8-rc1" becomes 6.8.0,
  // and a failed uname gives version 0.
  if (uname(&name) == 0) std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
  // The patch level has only the low byte, so it is capped at 255 to stay out of the minor
  // number's bits: 6.1.300 is reported as 0x0601ff.
  return (major << 16) | (minor << 8) | std::min(patch, 255U);
}

int queryCapabilities(const Call& call, v4l2_capability& cap) {
  cap = {};
  copyText(cap.driver, "fakecam");
  copyText(cap.card, "fakecam virtual webcam");
  copyText(cap.bus_info, "usb-fakecam-1");
  cap.version = kernelVersion();
  switch (call.handle.settings.caps) {
    case CapsVariant::Capture:
      cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      break;
    case CapsVariant::Output:
      cap.device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
      break;
    case CapsVariant::NoStreaming:
      cap.device_caps = V4L2_CAP_VIDEO_CAPTURE;
      break;
    case CapsVariant::None:
      cap.device_caps = V4L2_CAP_STREAMING;
      break;
    case CapsVariant::Metadata:
      cap.device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
      break;
  }
  // The V4L2 core adds EXT_PIX_FORMAT for every driver.
  cap.device_caps |= V4L2_CAP_EXT_PIX_FORMAT;
  // Copied only after EXT_PIX_FORMAT has been added, so both fields carry it. V4L2_CAP_DEVICE_CAPS
  // tells the client that device_caps is filled in.
  cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
  // uvcvideo's capabilities are those of both its nodes, video and metadata.
  if (call.handle.settings.caps == CapsVariant::Metadata) cap.capabilities |= V4L2_CAP_VIDEO_CAPTURE;
  return 0;
}

int enumerateFormat(const Call& call, v4l2_fmtdesc& desc) {
  if (desc.type != bufferType(call.handle)) return EINVAL;
  auto formats = catalogue();
  // Clients count the index up from 0 until they get EINVAL, so this is also how the list ends.
  if (desc.index >= formats.size()) return EINVAL;
  const PixelFormat& format = formats[desc.index];
  // The index and type are saved because clearing desc, which keeps stale client data out of the
  // reply, would wipe them too.
  const uint32_t index = desc.index;
  const uint32_t type = desc.type;
  desc = {};
  desc.index = index;
  desc.type = type;
  desc.flags = format.flags;
  copyText(desc.description, format.description);
  desc.pixelformat = format.fourcc;
  return 0;
}

// Sizes depend on the pixel format alone, so the handle's variant plays no part here or in
// enumerateIntervals.
int enumerateSizes(const Call&, v4l2_frmsizeenum& size) {
  const PixelFormat* format = findFormat(size.pixel_format);
  // An unknown format and an index past the last size get the same answer; the null test has to
  // come first.
  if (format == nullptr || size.index >= format->sizes.size()) return EINVAL;
  const FrameSize& entry = format->sizes[size.index];
  const uint32_t index = size.index;
  size = {};
  size.index = index;
  size.pixel_format = format->fourcc;
  size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
  size.discrete = {entry.width, entry.height};
  return 0;
}

int enumerateIntervals(const Call&, v4l2_frmivalenum& interval) {
  const FrameSize* size = findSize(interval.pixel_format, interval.width, interval.height);
  if (size == nullptr || interval.index >= size->fps.size()) return EINVAL;
  // A copy, not a reference: four of the request's fields have to survive the clearing of
  // interval.
  const v4l2_frmivalenum request = interval;
  interval = {};
  interval.index = request.index;
  interval.pixel_format = request.pixel_format;
  interval.width = request.width;
  interval.height = request.height;
  interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
  // An interval is seconds per frame, the inverse of the stored rate: an entry of 30 fps becomes
  // 1/30.
  interval.discrete = {1, size->fps[request.index]};
  return 0;
}

int getFormat(const Call& call, v4l2_format& format) {
  if (format.type != bufferType(call.handle)) return EINVAL;
  describeMode(call.device.mode, call.handle.settings.frameBytes, format.fmt.pix);
  return 0;
}

// Works out the same answer as setFormat but leaves the device's mode alone, so it needs no EBUSY
// test and may run while streaming.
int tryFormat(const Call& call, v4l2_format& format) {
  if (format.type != bufferType(call.handle)) return EINVAL;
  // This refers into the struct that describeMode overwrites, so nearestMode has to read the
  // wishes before the reply is written.
  const v4l2_pix_format& asked = format.fmt.pix;
  Mode mode = nearestMode(asked.pixelformat, asked.width, asked.height, call.device.mode.interval);
  describeMode(mode, call.handle.settings.frameBytes, format.fmt.pix);
  return 0;
}

int setFormat(const Call& call, v4l2_format& format) {
  if (format.type != bufferType(call.handle)) return EINVAL;
  // uvcvideo refuses while buffers are allocated: their size follows the format.
  if (!call.device.buffers.empty() || call.device.streaming) return EBUSY;
  const v4l2_pix_format& asked = format.fmt.pix;
  // An unsupported format or size is not an error: the nearest mode is taken and the reply tells
  // the client what it got. The current interval is passed along as the wish for the new mode.
  call.device.mode = nearestMode(asked.pixelformat, asked.width, asked.height, call.device.mode.interval);
  describeMode(call.device.mode, call.handle.settings.frameBytes, format.fmt.pix);
  return 0;
}

void describeParameters(const Mode& mode, v4l2_streamparm& parm) {
  // The type selects the member of the union and has to outlive the clearing, which leaves the
  // fields not set below at 0.
  const uint32_t type = parm.type;
  parm = {};
  parm.type = type;
  // Capture and output parameters share their layout up to timeperframe.
  parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  parm.parm.capture.timeperframe = mode.interval;
}

int getParameters(const Call& call, v4l2_streamparm& parm) {
  if (parm.type != bufferType(call.handle)) return EINVAL;
  describeParameters(call.device.mode, parm);
  return 0;
}

// Unlike setFormat, this is allowed with buffers allocated, as long as streaming has not started.
int setParameters(const Call& call, v4l2_streamparm& parm) {
  if (parm.type != bufferType(call.handle)) return EINVAL;
  if (call.device.streaming) return EBUSY;  // uvcvideo commits the interval at stream start
  Mode& mode = call.device.mode;
  // If the current mode has no catalogue entry, the interval stays as it was and the reply reports
  // it unchanged.
  if (const FrameSize* size = findSize(mode.fourcc, mode.width, mode.height)) {
    mode.interval = nearestInterval(*size, parm.parm.capture.timeperframe);
  }
  // Has to follow nearestInterval, since it clears the struct that holds the requested interval.
  describeParameters(mode, parm);
  return 0;
}

// The order is left, top, width, height, so a 640x480 mode gives {0, 0, 640, 480}.
v4l2_rect fullFrame(const Mode& mode) { return {0, 0, mode.width, mode.height}; }

// uvcvideo has no scaler or cropper: the bounds and the default are the
// whole frame, and there is no S_SELECTION, so the V4L2 core answers
// VIDIOC_S_CROP with ENOTTY and VIDIOC_G_CROP (the CROP target) with EINVAL.
int cropCapabilities(const Call& call, v4l2_cropcap& cap) {
  if (!isSelectionType(call.handle, cap.type)) return EINVAL;
  const uint32_t type = cap.type;
  cap = {};
  cap.type = type;
  cap.bounds = cap.defrect = fullFrame(call.device.mode);
  cap.pixelaspect = {1, 1};
  return 0;
}

int getSelection(const Call& call, v4l2_selection& selection) {
  if (!isSelectionType(call.handle, selection.type)) return EINVAL;
  // Only the two fixed rectangles can be read; any other target, the current crop included, gets
  // EINVAL.
  if (selection.target != V4L2_SEL_TGT_CROP_DEFAULT && selection.target != V4L2_SEL_TGT_CROP_BOUNDS) {
    return EINVAL;
  }
  // Only the rectangle is written; type, target and flags go back as the client sent them.
  selection.r = fullFrame(call.device.mode);
  return 0;
}

int enumerateInput(const Call&, v4l2_input& input) {
  if (input.index != 0) return EINVAL;
  // Clearing needs no saved index here, since only index 0 gets this far.
  input = {};
  copyText(input.name, "Camera 1");
  input.type = V4L2_INPUT_TYPE_CAMERA;
  return 0;
}

uint32_t highestPriority(const Device& device) {
  // UNSET is the lowest value, so a device without handles reports it.
  uint32_t highest = V4L2_PRIORITY_UNSET;
  for (const Handle* handle : device.handles) highest = std::max(highest, handle->priority);
  return highest;
}

int getPriority(const Call& call, uint32_t& priority) {
  priority = highestPriority(call.device);
  return 0;
}

int setPriority(const Call& call, uint32_t& priority) {
  // UNSET is refused as well as values above RECORD. As the table marks this request kPriority, a
  // handle at INTERACTIVE cannot raise itself while another holds RECORD: it gets EBUSY until the
  // holder steps down or goes away.
  if (priority < V4L2_PRIORITY_BACKGROUND || priority > V4L2_PRIORITY_RECORD) return EINVAL;
  call.handle.priority = priority;
  return 0;
}

// One camera terminal, one input.
int getInput(const Call&, int& input) {
  input = 0;
  return 0;
}

int setInput(const Call&, int& input) { return input == 0 ? 0 : EINVAL; }

int getCrop(const Call&, v4l2_crop&) { return EINVAL; }

int startStreaming(Call& call, uint32_t& type) { return streamOn(call, type); }
int stopStreaming(Call& call, uint32_t& type) { return streamOff(call, type); }

// What the V4L2 core checks before a driver sees a request (v4l2-ioctl.c):
// kPriority, refused with EBUSY to a handle below the highest priority
// held (INFO_FL_PRIO); kQueue, absent without V4L2_CAP_STREAMING.
enum Checks : unsigned { kNone = 0, kPriority = 1, kQueue = 2 };

// One row of the dispatch table. checks is a set of Checks bits, and run takes the argument
// untyped so that handlers for different structs fit one array.
struct Handler {
  unsigned long request;
  unsigned checks;
  int (*run)(Call&, void*);
};

// Gives a typed handler the signature of Handler::run. Nothing ties T to the request number, so
// each row must name the type its request really carries, or the cast reads the caller's memory as
// the wrong struct.
template <typename T, auto Fn>
int adapt(Call& call, void* arg) {
  return Fn(call, *static_cast<T*>(arg));
}

// Everything else gets ENOTTY, as from a driver without the operation.
constexpr std::array kHandlers{
    Handler{VIDIOC_QUERYCAP, kNone, adapt<v4l2_capability, queryCapabilities>},
    Handler{VIDIOC_ENUM_FMT, kNone, adapt<v4l2_fmtdesc, enumerateFormat>},
    Handler{VIDIOC_ENUM_FRAMESIZES, kNone, adapt<v4l2_frmsizeenum, enumerateSizes>},
    Handler{VIDIOC_ENUM_FRAMEINTERVALS, kNone, adapt<v4l2_frmivalenum, enumerateIntervals>},
    Handler{VIDIOC_G_FMT, kNone, adapt<v4l2_format, getFormat>},
    Handler{VIDIOC_TRY_FMT, kNone, adapt<v4l2_format, tryFormat>},
    Handler{VIDIOC_S_FMT, kPriority, adapt<v4l2_format, setFormat>},
    Handler{VIDIOC_G_PARM, kNone, adapt<v4l2_streamparm, getParameters>},
    Handler{VIDIOC_S_PARM, kPriority, adapt<v4l2_streamparm, setParameters>},
    Handler{VIDIOC_CROPCAP, kNone, adapt<v4l2_cropcap, cropCapabilities>},
    Handler{VIDIOC_G_CROP, kNone, adapt<v4l2_crop, getCrop>},
    Handler{VIDIOC_G_SELECTION, kNone, adapt<v4l2_selection, getSelection>},
    Handler{VIDIOC_ENUMINPUT, kNone, adapt<v4l2_input, enumerateInput>},
    Handler{VIDIOC_G_INPUT, kNone, adapt<int, getInput>},
    Handler{VIDIOC_S_INPUT, kPriority, adapt<int, setInput>},
    Handler{VIDIOC_G_PRIORITY, kNone, adapt<uint32_t, getPriority>},
    Handler{VIDIOC_S_PRIORITY, kPriority, adapt<uint32_t, setPriority>},
    Handler{VIDIOC_QUERYCTRL, kNone, adapt<v4l2_queryctrl, queryControl>},
    Handler{VIDIOC_QUERY_EXT_CTRL, kNone, adapt<v4l2_query_ext_ctrl, queryExtControl>},
    Handler{VIDIOC_QUERYMENU, kNone, adapt<v4l2_querymenu, queryMenu>},
    Handler{VIDIOC_G_CTRL, kNone, adapt<v4l2_control, getControl>},
    Handler{VIDIOC_S_CTRL, kPriority, adapt<v4l2_control, setControl>},
    Handler{VIDIOC_G_EXT_CTRLS, kNone, adapt<v4l2_ext_controls, getExtControls>},
    Handler{VIDIOC_S_EXT_CTRLS, kPriority, adapt<v4l2_ext_controls, setExtControls>},
    Handler{VIDIOC_TRY_EXT_CTRLS, kNone, adapt<v4l2_ext_controls, tryExtControls>},
    Handler{VIDIOC_SUBSCRIBE_EVENT, kNone, adapt<v4l2_event_subscription, subscribeEvent>},
    Handler{VIDIOC_UNSUBSCRIBE_EVENT, kNone, adapt<v4l2_event_subscription, unsubscribeEvent>},
    Handler{VIDIOC_DQEVENT, kNone, adapt<v4l2_event, dequeueEvent>},
    Handler{VIDIOC_REQBUFS, kPriority | kQueue, adapt<v4l2_requestbuffers, requestBuffers>},
    Handler{VIDIOC_CREATE_BUFS, kPriority | kQueue, adapt<v4l2_create_buffers, createBuffers>},
    Handler{VIDIOC_QUERYBUF, kQueue, adapt<v4l2_buffer, queryBuffer>},
    Handler{VIDIOC_QBUF, kQueue, adapt<v4l2_buffer, queueBuffer>},
    Handler{VIDIOC_DQBUF, kQueue, adapt<v4l2_buffer, dequeueBuffer>},
    Handler{VIDIOC_STREAMON, kPriority | kQueue, adapt<uint32_t, startStreaming>},
    Handler{VIDIOC_STREAMOFF, kPriority | kQueue, adapt<uint32_t, stopStreaming>},
};

// Compares the whole request number, which also encodes the argument's size and direction, so a
// variant with a different struct size finds no row.
const Handler* handlerFor(unsigned long request) {
  for (const Handler& handler : kHandlers) {
    if (handler.request == request) return &handler;
  }
  return nullptr;
}

// FAKECAM_EINTR, then FAKECAM_FAIL: an interrupted call has no effect and
// does not count as a call of its operation.
int injectedFault(Handle& handle, unsigned long request) {
  // Counts every request on this handle, named or not, before the test: with eintrEvery at 3,
  // calls 3, 6 and 9 are interrupted. A setting of 0 turns this off and must be tested before the
  // modulo.
  ++handle.ioctls;
  if (handle.settings.eintrEvery != 0 && handle.ioctls % handle.settings.eintrEvery == 0) return EINTR;
  std::string_view name = ioctlName(request);
  if (name.empty()) return 0;
  const FaultRule* rule = handle.settings.faultFor(name);
  if (rule == nullptr) return 0;
  // Only requests that have a rule are counted, each name separately and per handle. The key
  // string is built just once, on the first such call.
  auto call = handle.calls.find(name);
  if (call == handle.calls.end()) call = handle.calls.emplace(std::string(name), 0).first;
  // The count goes up before the rule sees it, so the first call is number 1.
  return rule->firesOn(++call->second) ? rule->errnum : 0;
}

int handleIoctl(Call& call, unsigned long request, void* arg) {
  // Comes before every other test, so a rule can fire even for an unplugged device or a request
  // that would get ENOTTY.
  if (int fault = injectedFault(call.handle, request)) return fault;
  if (call.device.unplugged) return ENODEV;  // video_is_registered() is false
  const Handler* handler = handlerFor(request);
  if (handler == nullptr) return ENOTTY;
  // Tested before the argument, so a queue request on a NoStreaming device gets ENOTTY even with a
  // null pointer.
  if ((handler->checks & kQueue) != 0 && !streams(call.handle)) return ENOTTY;
  if (arg == nullptr) return EFAULT;  // video_usercopy cannot copy the argument in
  // Only a strictly lower priority is refused; handles that share the highest one can all change
  // the device.
  if ((handler->checks & kPriority) != 0 && call.handle.priority < highestPriority(call.device)) return EBUSY;
  return handler->run(call, arg);
}

// What a client asked for in the requests that configure the camera, as it
// asked (the handler then writes back what it granted): " 640x480 MJPG",
// " 1/15" seconds per frame, " count=8" buffers.
std::string describeRequest(unsigned long request, const void* arg) {
  // This runs before handleIoctl has rejected a null argument, so it needs its own test.
  if (arg == nullptr) return "";
  if (request == VIDIOC_S_FMT || request == VIDIOC_TRY_FMT) {
    const v4l2_pix_format& pix = static_cast<const v4l2_format*>(arg)->fmt.pix;
    std::string fourcc;
    // The first character sits in the lowest byte: 0x47504a4d gives M, J, P, G.
    for (int shift = 0; shift < 32; shift += 8)
      fourcc += static_cast<char>((pix.pixelformat >> shift) & 0xff);
    return " " + std::to_string(pix.width) + "x" + std::to_string(pix.height) + " " + fourcc;
  }
  if (request == VIDIOC_S_PARM) {
    const v4l2_fract& interval = static_cast<const v4l2_streamparm*>(arg)->parm.capture.timeperframe;
    return " " + std::to_string(interval.numerator) + "/" + std::to_string(interval.denominator);
  }
  if (request == VIDIOC_REQBUFS)
    return " count=" + std::to_string(static_cast<const v4l2_requestbuffers*>(arg)->count);
  return "";
}

void trace(int fd, unsigned long request, const std::string& asked, int error) {
  std::string_view name = ioctlName(request);
  const char* outcome = error == 0 ? "ok" : strerrorname_np(error);
  // The name is a view, so it is printed by length; a request without a name appears as its
  // decimal number. A line reads "fakecam: fd 5 s_fmt 640x480 MJPG -> ok".
  std::fprintf(stderr, "fakecam: fd %d %.*s%s%s -> %s\n", fd, static_cast<int>(name.size()), name.data(),
               name.empty() ? std::to_string(request).c_str() : "", asked.c_str(),
               outcome != nullptr ? outcome : "?");
}

}  // namespace

int deviceIoctl(int fd, unsigned long request, void* arg) {
  // Holding a shared_ptr keeps the handle alive until the call ends, and as it is declared before
  // the lock, it is released after the lock.
  std::shared_ptr<Handle> handle = handleFor(fd);
  if (!handle) {
    errno = EBADF;
    return -1;
  }
  // Held from here to the return, so the checks, the handler and the trace line all see one
  // consistent state.
  std::unique_lock lock(stateMutex());
  Call call{*handle, *handle->device, lock};
  // Has to be taken before handleIoctl, which may overwrite the argument with the reply.
  const std::string asked = handle->settings.trace ? describeRequest(request, arg) : "";
  int error = handleIoctl(call, request, arg);
  if (handle->settings.trace) trace(fd, request, asked, error);
  if (error != 0) {
    // Set after tracing, because writing to stderr can change errno.
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace fakecam
