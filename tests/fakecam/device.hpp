// The emulated camera's state: the device with its videobuf2-like queue,
// the open file handles, and the descriptor table the interposed calls use.
#pragma once

#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats.hpp"
#include "settings.hpp"

namespace fakecam {

enum class BufferState { Dequeued, Queued, Filling, Done };

// One MMAP buffer: a memfd the client maps and the producer writes through
// a mapping of its own. Held by the queue and by every client mapping, so a
// buffer freed while still mapped (V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS)
// stays valid until the last munmap.
struct Buffer {
  Buffer(uint32_t index, uint32_t length, uint32_t offset);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  [[nodiscard]] bool valid() const { return data != nullptr; }

  uint32_t index;
  uint32_t length;  // a whole number of pages
  uint32_t offset;  // the mmap cookie QUERYBUF reports
  int memfd = -1;
  uint8_t* data = nullptr;
  BufferState state = BufferState::Dequeued;
  int mappings = 0;  // live client mappings: V4L2_BUF_FLAG_MAPPED
  // What the last fill left.
  uint32_t bytesused = 0;
  uint32_t sequence = 0;
  uint64_t monoNs = 0;
  bool error = false;
  // FAKECAM_EVENTS seq:eio=K: how many more VIDIOC_DQBUF calls fail before it is handed out.
  uint32_t eioBefore = 0;
  std::string recordFlags = "ok";
  // The crc32 of the record line, computed by the producer as it fills the buffer: on the
  // emulator's own thread, not on the program's in VIDIOC_DQBUF, where it would count as the
  // program's CPU (some 10 ms for a raw 1080p frame).
  uint32_t crc32 = 0;
};

struct Handle;

// What the producer runs with, fixed at STREAMON from the owner's settings.
struct StreamPlan {
  Mode mode{};
  std::optional<unsigned> fps;
  std::optional<uint32_t> frameBytes;
  std::optional<uint32_t> boundaryBytesEvery;
  std::vector<FrameEvent> events;
  NodeNames names;  // where an unplug=SECONDS takes the node
  std::string controlsPath;  // FAKECAM_CONTROLS: where the control values are, for the picture's brightness
  bool record = false;  // FAKECAM_RECORD is on: each fill computes the crc32 of its record line
};

struct Device {
  std::string path;
  Mode mode = defaultMode();
  std::vector<std::shared_ptr<Buffer>> buffers;
  std::deque<uint32_t> queued;  // in QBUF order
  std::deque<uint32_t> done;    // in completion order
  Handle* owner = nullptr;      // the handle that allocated the buffers (vb2's queue owner)
  bool streaming = false;
  bool stopping = false;  // the producer is asked to end
  bool unplugged = false;
  // Unplugged by unplug=SECONDS: the node comes back by itself, as a new device for new opens,
  // while the handles on this one keep failing with ENODEV.
  bool returns = false;
  uint32_t sequence = 0;
  StreamPlan plan;
  std::condition_variable changed;  // the producer waits on it
  bool producerWantsBuffer = false;  // the producer waits for a QBUF, not for its next frame time
  pthread_t producer{};
  pid_t producerPid = 0;  // the process whose thread `producer` is; 0 for none
  std::vector<Handle*> handles;
};

// One open() of the device: the client's descriptor is the read end of a
// pipe that holds one byte per buffer waiting to be dequeued, so poll,
// select and epoll see it readable exactly then, and see POLLHUP once the
// camera is unplugged and the write end closed.
struct Handle {
  Device* device = nullptr;
  int readFd = -1;
  int writeFd = -1;
  int recordFd = -1;    // FAKECAM_RECORD, opened at the first frame handed out
  int descriptors = 1;  // dup() copies that still refer to this handle
  Settings settings;
  uint32_t priority = V4L2_PRIORITY_DEFAULT;
  uint64_t ioctls = 0;                                 // for FAKECAM_EINTR
  std::map<std::string, uint64_t, std::less<>> calls;  // per operation, for FAKECAM_FAIL
  // Control events (VIDIOC_SUBSCRIBE_EVENT): the flags of each control subscribed to, and the
  // events not yet dequeued, at most one a control as in the V4L2 core.
  std::map<uint32_t, uint32_t> subscriptions;
  std::deque<v4l2_event> events;
  uint32_t eventSequence = 0;
};

// The one lock over all of the above.
std::mutex& stateMutex();

// Lock-free: whether `fd` is one of the emulated device's descriptors.
bool isDeviceFd(int fd);
// Whether `fd` is a device descriptor with an event to dequeue (select()'s exceptional condition).
bool eventPending(int fd);
// Whether any client mapping of a buffer exists (lets munmap skip the lock).
bool anyMappings();

std::shared_ptr<Handle> handleFor(int fd);

// The entry points behind the interposed calls. Each returns what the call
// returns and sets errno on failure, like the system call would.
int openDevice(const Settings& settings, int flags);
int closeDevice(int fd);
int registerDuplicate(int fd, int duplicate);  // after a successful dup of a device descriptor
void forgetDescriptor(int fd);                 // `fd` was replaced by dup2/dup3
int deviceIoctl(int fd, unsigned long request, void* arg);
void* deviceMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
void noteMunmap(void* addr, size_t length);

// Whether the device at `path` is unplugged for good: its node is gone until every
// handle on it is closed (not so after an unplug=SECONDS, whose node comes back by itself).
bool deviceGone(const std::string& path);

// The fork handlers that keep the state consistent in a child; installed once.
void installForkHandlers();

// Stat results for the device node: a character device 81:0, crw-rw----.
void deviceStat(struct stat& st);
void deviceStatx(struct statx& st);
// Stat results for the emulated by-id link itself: a symbolic link of `length` bytes.
void linkStat(struct stat& st, size_t length);
void linkStatx(struct statx& st, size_t length);

// v4l-utils tell the kind of a node from its sysfs uevent
// (/sys/dev/char/81:0/uevent, DEVNAME=video0), which this machine lacks:
// whether `path` is that file, and a descriptor that reads like it.
bool isUeventPath(const char* path);
int openUevent();

// Whether `path` (relative to `dirfd`) names the emulated device.
bool isDevicePath(int dirfd, const char* path, const std::string& devicePath);

// `path` (relative to `dirfd`) as an absolute path without ".", ".." or doubled slashes; symbolic
// links are not followed.
std::string absolutePath(int dirfd, std::string_view path);

// The faults FAKECAM_FAIL asks of path calls (stat, open), counted per
// process: the errno to fail with, or 0.
int pathFault(const Settings& settings, std::string_view op);

}  // namespace fakecam
