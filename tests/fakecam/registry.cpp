// The emulated device's descriptors: which descriptors are the device's,
// the handle behind each, opening and closing, and the node's stat data.
//
// Interposed calls run in every thread of the host program and may run
// before this library's constructors, during exit, and in a child after
// fork, so all state lives in objects that are constant-initialised or
// created on first use and never destroyed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "device.hpp"
#include "libc.hpp"
#include "plug.hpp"
#include "queue.hpp"

namespace fakecam {
namespace {

// Descriptors below this are looked up in a flat table of flags, so the
// read(), write(), close() and mmap() calls of the host program that have
// nothing to do with the camera cost one atomic load each.
constexpr int kFlatDescriptors = 65536;
std::array<std::atomic<bool>, kFlatDescriptors> flatDescriptors{};
std::atomic<int> highDescriptors{0};

struct Registry {
  std::map<int, std::shared_ptr<Handle>> handles;
  std::map<std::string, std::unique_ptr<Device>> devices;
  // Devices unplugged for good whose path has a new device: their handles still point at them.
  std::vector<std::unique_ptr<Device>> retired;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

void markDescriptor(int fd, bool device) {
  if (fd >= 0 && fd < kFlatDescriptors) {
    flatDescriptors[static_cast<size_t>(fd)].store(device, std::memory_order_release);
  } else {
    highDescriptors.fetch_add(device ? 1 : -1, std::memory_order_acq_rel);
  }
}

// fork() copies this process's state into the child with only the forking
// thread alive: hold the lock across the fork so the copy is consistent,
// and give the child fresh condition variables, because the copies may
// list waiters (the producer) that do not exist there.
void prepareFork() { stateMutex().lock(); }
void parentAfterFork() { stateMutex().unlock(); }
void childAfterFork() {
  stateMutex().unlock();
  for (auto& [path, device] : registry().devices) new (&device->changed) std::condition_variable;
  for (auto& device : registry().retired) new (&device->changed) std::condition_variable;
  plugChildAfterFork();
}

Device& deviceAt(const std::string& path) {
  installForkHandlers();
  auto& device = registry().devices[path];
  if (!device) {
    device = std::make_unique<Device>();
    device->path = path;
  }
  return *device;
}

// A device nobody holds open is like a camera plugged in afresh: default
// mode, no buffers, plugged in.
void resetDevice(Device& device) {
  device.mode = defaultMode();
  device.buffers.clear();
  device.queued.clear();
  device.done.clear();
  device.owner = nullptr;
  device.streaming = false;
  device.unplugged = false;
  device.returns = false;
  device.sequence = 0;
}

void releaseHandle(Handle& handle, std::unique_lock<std::mutex>& lock) {
  Device& device = *handle.device;
  if (device.owner == &handle) releaseQueue(device, lock);
  std::erase(device.handles, &handle);
  if (handle.writeFd >= 0) libc::close(handle.writeFd);
  handle.writeFd = -1;
  if (handle.recordFd >= 0) libc::close(handle.recordFd);
  handle.recordFd = -1;
  if (device.handles.empty()) resetDevice(device);
}

// Drops `fd` from the table; releases the handle with its last descriptor.
void dropDescriptor(int fd, std::unique_lock<std::mutex>& lock) {
  auto found = registry().handles.find(fd);
  if (found == registry().handles.end()) return;
  std::shared_ptr<Handle> handle = found->second;
  registry().handles.erase(found);
  markDescriptor(fd, false);
  if (--handle->descriptors == 0) releaseHandle(*handle, lock);
}

std::string normalise(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

std::string directoryOf(int dirfd) {
  char buffer[4096];
  if (dirfd == AT_FDCWD) return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
  std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  ssize_t n = libc::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

timespec loadTime() {
  static const timespec when = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }();
  return when;
}

// The node's identity, as devtmpfs would give it.
constexpr unsigned kVideoMajor = 81;
constexpr unsigned kDevtmpfsMinor = 5;
constexpr ino_t kNodeInode = 1081;
constexpr ino_t kLinkInode = 1082;
constexpr gid_t kVideoGroup = 44;  // Debian's "video" group

}  // namespace

std::mutex& stateMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

bool isDeviceFd(int fd) {
  if (fd < 0) return false;
  if (fd < kFlatDescriptors) return flatDescriptors[static_cast<size_t>(fd)].load(std::memory_order_acquire);
  if (highDescriptors.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(stateMutex());
  return registry().handles.count(fd) != 0;
}

bool eventPending(int fd) {
  if (!isDeviceFd(fd)) return false;
  std::lock_guard lock(stateMutex());
  auto found = registry().handles.find(fd);
  return found != registry().handles.end() && !found->second->events.empty();
}

std::shared_ptr<Handle> handleFor(int fd) {
  std::lock_guard lock(stateMutex());
  auto found = registry().handles.find(fd);
  return found == registry().handles.end() ? nullptr : found->second;
}

// Lets a test tell whether, and by whom, the device was opened at all.
static void logOpen(const Settings& settings) {
  if (settings.openLogPath.empty()) return;
  int fd = libc::open(settings.openLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = programName() + "\n";
  (void)libc::write(fd, line.data(), line.size());
  libc::close(fd);
}

int openDevice(const Settings& settings, int flags) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  // The client's end carries the open flags that matter to it: O_NONBLOCK
  // decides whether VIDIOC_DQBUF waits, O_CLOEXEC whether exec keeps it.
  if (libc::fcntl(ends[0], F_SETFL, reinterpret_cast<void*>(static_cast<intptr_t>(flags & O_NONBLOCK))) !=
          0 ||
      ((flags & O_CLOEXEC) == 0 && libc::fcntl(ends[0], F_SETFD, nullptr) != 0)) {
    int error = errno;
    libc::close(ends[0]);
    libc::close(ends[1]);
    errno = error;
    return -1;
  }
  auto handle = std::make_shared<Handle>();
  handle->readFd = ends[0];
  handle->writeFd = ends[1];
  handle->settings = settings;
  std::lock_guard lock(stateMutex());
  Device* device = &deviceAt(settings.devicePath);
  if (device->unplugged && device->returns) {  // the node is back: a new device, as after a replug
    registry().retired.push_back(std::move(registry().devices[settings.devicePath]));
    device = &deviceAt(settings.devicePath);
  }
  if (device->unplugged) {  // the node vanished with the camera
    libc::close(ends[0]);
    libc::close(ends[1]);
    errno = ENOENT;
    return -1;
  }
  handle->device = device;
  device->handles.push_back(handle.get());
  registry().handles[ends[0]] = handle;
  markDescriptor(ends[0], true);
  logOpen(settings);
  return ends[0];
}

int closeDevice(int fd) {
  {
    std::unique_lock lock(stateMutex());
    dropDescriptor(fd, lock);
  }
  return libc::close(fd);
}

int registerDuplicate(int fd, int duplicate) {
  std::unique_lock lock(stateMutex());
  auto found = registry().handles.find(fd);
  if (found == registry().handles.end()) return duplicate;
  std::shared_ptr<Handle> handle = found->second;
  dropDescriptor(duplicate, lock);
  ++handle->descriptors;
  registry().handles[duplicate] = handle;
  markDescriptor(duplicate, true);
  return duplicate;
}

void forgetDescriptor(int fd) {
  std::unique_lock lock(stateMutex());
  dropDescriptor(fd, lock);
}

bool deviceGone(const std::string& path) {
  std::lock_guard lock(stateMutex());
  auto found = registry().devices.find(path);
  return found != registry().devices.end() && found->second->unplugged && !found->second->returns;
}

void installForkHandlers() {
  static bool installed = false;
  if (installed) return;
  pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
  installed = true;
}

std::string absolutePath(int dirfd, std::string_view path) {
  if (!path.empty() && path.front() == '/') return normalise(path);
  return normalise(directoryOf(dirfd) + "/" + std::string(path));
}

bool isUeventPath(const char* path) {
  return path != nullptr && std::string_view(path) == "/sys/dev/char/81:0/uevent";
}

int openUevent() {
  static constexpr std::string_view kUevent = "MAJOR=81\nMINOR=0\nDEVNAME=video0\n";
  int fd = memfd_create("uevent", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (libc::write(fd, kUevent.data(), kUevent.size()) != static_cast<ssize_t>(kUevent.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    libc::close(fd);
    errno = EIO;
    return -1;
  }
  return fd;
}

bool isDevicePath(int dirfd, const char* path, const std::string& devicePath) {
  if (path == nullptr || *path == '\0') return false;
  std::string_view candidate(path);
  std::string_view name = std::string_view(devicePath).substr(devicePath.rfind('/') + 1);
  // Cheap test first: the host program opens many files, few end in "video0".
  if (candidate.size() < name.size() || candidate.substr(candidate.size() - name.size()) != name)
    return false;
  if (candidate == devicePath) return true;
  return absolutePath(dirfd, candidate) == absolutePath(AT_FDCWD, devicePath);
}

int pathFault(const Settings& settings, std::string_view op) {
  const FaultRule* rule = settings.faultFor(op);
  if (rule == nullptr) return 0;
  static auto* rules = new std::string;  // the FAKECAM_FAIL text the counts belong to
  static auto* counts = new std::map<std::string, uint64_t, std::less<>>;
  std::lock_guard lock(stateMutex());
  if (*rules != settings.faultText) {
    *rules = settings.faultText;
    counts->clear();
  }
  uint64_t call = ++(*counts)[std::string(op)];
  return rule->firesOn(call) ? rule->errnum : 0;
}

void deviceStat(struct stat& st) {
  st = {};
  st.st_dev = makedev(0, kDevtmpfsMinor);
  st.st_ino = kNodeInode;
  st.st_mode = S_IFCHR | 0660;
  st.st_nlink = 1;
  st.st_uid = 0;
  st.st_gid = kVideoGroup;
  st.st_rdev = makedev(kVideoMajor, 0);
  st.st_blksize = 4096;
  st.st_atim = st.st_mtim = st.st_ctim = loadTime();
}

void deviceStatx(struct statx& st) {
  st = {};
  st.stx_mask = STATX_BASIC_STATS;
  st.stx_blksize = 4096;
  st.stx_nlink = 1;
  st.stx_uid = 0;
  st.stx_gid = kVideoGroup;
  st.stx_mode = S_IFCHR | 0660;
  st.stx_ino = kNodeInode;
  const timespec when = loadTime();
  const statx_timestamp stamp{when.tv_sec, static_cast<uint32_t>(when.tv_nsec), 0};
  st.stx_atime = st.stx_ctime = st.stx_mtime = stamp;
  st.stx_rdev_major = kVideoMajor;
  st.stx_dev_minor = kDevtmpfsMinor;
}

void linkStat(struct stat& st, size_t length) {
  st = {};
  st.st_dev = makedev(0, kDevtmpfsMinor);
  st.st_ino = kLinkInode;
  st.st_mode = S_IFLNK | 0777;
  st.st_nlink = 1;
  st.st_size = static_cast<off_t>(length);
  st.st_blksize = 4096;
  st.st_atim = st.st_mtim = st.st_ctim = loadTime();
}

void linkStatx(struct statx& st, size_t length) {
  st = {};
  st.stx_mask = STATX_BASIC_STATS;
  st.stx_blksize = 4096;
  st.stx_nlink = 1;
  st.stx_mode = S_IFLNK | 0777;
  st.stx_ino = kLinkInode;
  st.stx_size = length;
  const timespec when = loadTime();
  const statx_timestamp stamp{when.tv_sec, static_cast<uint32_t>(when.tv_nsec), 0};
  st.stx_atime = st.stx_ctime = st.stx_mtime = stamp;
  st.stx_dev_minor = kDevtmpfsMinor;
}

}  // namespace fakecam
