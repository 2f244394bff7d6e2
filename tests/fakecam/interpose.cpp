// The C library calls this preloaded library takes over: every call that
// names the emulated device node, or one of its descriptors, is served
// here; every other call goes straight on to the C library.
//
// <sys/ioctl.h> is left out on purpose: it declares ioctl() non-throwing,
// but a blocking VIDIOC_DQBUF waits in poll(), a cancellation point, and
// pthread_cancel() must be able to unwind through it.
#undef _FORTIFY_SOURCE
#include <asm/ioctls.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "device.hpp"
#include "libc.hpp"
#include "plug.hpp"
#include "settings.hpp"

#define FAKECAM_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakecam {
namespace {

static_assert(sizeof(struct stat) == sizeof(struct stat64), "the 64-bit stat calls share struct stat here");

// Runs `body`; an exception (only allocation failure can throw here) must
// not cross into C callers and becomes ENOMEM.
template <typename T, typename Body>
T guarded(T failure, Body body) {
  try {
    return body();
  } catch (const std::exception&) {
    errno = ENOMEM;
    return failure;
  }
}

bool needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int openNode(int dirfd, const char* path, int flags, mode_t mode) {
  return guarded(-1, [&] {
    if (isUeventPath(path)) return openUevent();
    const Lookup found = lookUp(nodeNames(), dirfd, path);
    if (found.kind == Lookup::Kind::Other) return libc::openat(dirfd, path, flags, mode);
    Settings settings = readSettings();
    int error = pathFault(settings, "open");
    if (error == 0 && found.kind == Lookup::Kind::Link && (flags & O_NOFOLLOW) != 0) error = ELOOP;
    if (error == 0 && (found.node.empty() || deviceGone(found.node))) error = ENOENT;
    if (error == 0 && (flags & O_DIRECTORY) != 0) error = ENOTDIR;
    if (error == 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) error = EEXIST;
    if (error != 0) {
      errno = error;
      return -1;
    }
    settings.devicePath = found.node;
    return openDevice(settings, flags);
  });
}

// What the stat family answers for a path.
enum class Answer {
  Other,   // not one of the camera's paths, or a real entry asked about itself: the C library answers
  Device,  // the node, or the node the link leads to: the device's stat data
  Link,    // the emulated link itself (not followed)
  Failed,  // errno says why (a fault, ENOENT while the node is away)
};

Answer statAnswer(int dirfd, const char* path, bool follow, std::string* target = nullptr) {
  return guarded(Answer::Failed, [&] {
    const Lookup found = lookUp(nodeNames(), dirfd, path);
    if (found.kind == Lookup::Kind::Other) return Answer::Other;
    const bool itself = found.kind == Lookup::Kind::Link && !follow;
    if (itself && found.real) return Answer::Other;  // a real symbolic link
    int error = pathFault(readSettings(), "stat");
    if (error == 0 && (found.node.empty() || deviceGone(found.node))) error = ENOENT;
    if (error != 0) {
      errno = error;
      return Answer::Failed;
    }
    if (target != nullptr) *target = absolutePath(AT_FDCWD, found.node);
    return itself ? Answer::Link : Answer::Device;
  });
}

// The stat calls that name a path: the C library's answer for any other path.
int statEntry(const char* path, bool follow, struct stat* st) {
  std::string target;
  switch (statAnswer(AT_FDCWD, path, follow, &target)) {
    case Answer::Other:
      return follow ? libc::stat(path, st) : libc::lstat(path, st);
    case Answer::Device:
      deviceStat(*st);
      return 0;
    case Answer::Link:
      linkStat(*st, target.size());
      return 0;
    case Answer::Failed:
      break;
  }
  return -1;
}

// AT_EMPTY_PATH with "": the call is about `dirfd` itself.
bool byDescriptor(const char* path, int flags) {
  return (flags & AT_EMPTY_PATH) != 0 && path != nullptr && *path == '\0';
}

int statPath(int dirfd, const char* path, struct stat* st, int flags) {
  const bool byDescriptor = fakecam::byDescriptor(path, flags);
  if (byDescriptor && isDeviceFd(dirfd)) {
    deviceStat(*st);
    return 0;
  }
  if (byDescriptor) return libc::fstatat(dirfd, path, st, flags);
  std::string target;
  switch (statAnswer(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, &target)) {
    case Answer::Other:
      return libc::fstatat(dirfd, path, st, flags);
    case Answer::Device:
      deviceStat(*st);
      return 0;
    case Answer::Link:
      linkStat(*st, target.size());
      return 0;
    case Answer::Failed:
      break;
  }
  return -1;
}

// readlink: the emulated link gives the path of the node it leads to; a node is no link.
ssize_t readLink(int dirfd, const char* path, char* buffer, size_t size) {
  return guarded<ssize_t>(-1, [&]() -> ssize_t {
    const Lookup found = lookUp(nodeNames(), dirfd, path);
    if (found.kind == Lookup::Kind::Other || found.real) return libc::readlinkat(dirfd, path, buffer, size);
    if (found.node.empty() || deviceGone(found.node)) {
      errno = ENOENT;
      return -1;
    }
    if (found.kind == Lookup::Kind::Node) {
      errno = EINVAL;
      return -1;
    }
    const std::string target = absolutePath(AT_FDCWD, found.node);
    const size_t length = std::min(size, target.size());
    std::memcpy(buffer, target.data(), length);
    return static_cast<ssize_t>(length);
  });
}

char* realPath(const char* path, char* resolved) {
  return guarded<char*>(nullptr, [&]() -> char* {
    const Lookup found = lookUp(nodeNames(), AT_FDCWD, path);
    if (found.kind == Lookup::Kind::Other || found.real) return libc::realpath(path, resolved);
    if (found.node.empty() || deviceGone(found.node)) {
      errno = ENOENT;
      return nullptr;
    }
    const std::string full = absolutePath(AT_FDCWD, found.node);
    if (resolved == nullptr) return strdup(full.c_str());
    if (full.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    std::memcpy(resolved, full.c_str(), full.size() + 1);
    return resolved;
  });
}

int duplicated(int fd, int result) {
  if (result < 0 || !isDeviceFd(fd)) return result;
  return guarded(result, [&] { return registerDuplicate(fd, result); });
}

int duplicatedOnto(int fd, int target, int result) {
  if (result < 0 || fd == target) return result;
  return guarded(result, [&] {
    if (isDeviceFd(fd)) return registerDuplicate(fd, target);
    forgetDescriptor(target);  // the device descriptor `target` was closed by the dup
    return result;
  });
}

}  // namespace
}  // namespace fakecam

using namespace fakecam;

FAKECAM_EXPORT int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openNode(AT_FDCWD, path, flags, mode);
}

FAKECAM_EXPORT int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openNode(AT_FDCWD, path, flags, mode);
}

FAKECAM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openNode(dirfd, path, flags, mode);
}

FAKECAM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needsMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return openNode(dirfd, path, flags, mode);
}

// The _FORTIFY_SOURCE entry points: open() without a mode.
FAKECAM_EXPORT int __open_2(const char* path, int flags) { return openNode(AT_FDCWD, path, flags, 0); }
FAKECAM_EXPORT int __open64_2(const char* path, int flags) { return openNode(AT_FDCWD, path, flags, 0); }
FAKECAM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return openNode(dirfd, path, flags, 0);
}
FAKECAM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return openNode(dirfd, path, flags, 0);
}

// std::ifstream, which v4l-utils read sysfs with, opens through fopen.
FAKECAM_EXPORT FILE* fopen(const char* path, const char* mode) {
  if (!isUeventPath(path)) return libc::fopen(path, mode);
  int fd = openUevent();
  return fd < 0 ? nullptr : fdopen(fd, "r");
}

FAKECAM_EXPORT FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

FAKECAM_EXPORT int close(int fd) {
  if (!isDeviceFd(fd)) return libc::close(fd);
  return guarded(-1, [&] { return closeDevice(fd); });
}

// The kernel answers these for every descriptor before any driver sees them
// (do_vfs_ioctl): a camera node takes FIONBIO like a socket or a pipe does.
static bool isFileIoctl(unsigned long request) {
  return request == FIONBIO || request == FIOASYNC || request == FIOCLEX || request == FIONCLEX;
}

FAKECAM_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (!isDeviceFd(fd) || isFileIoctl(request)) return libc::ioctl(fd, request, arg);
  // The kernel reads the request as 32 bits: a program that passes it as an int (sign-extended
  // into the long, as ustreamer does) means the same request.
  const unsigned long command = static_cast<std::uint32_t>(request);
  return guarded(-1, [&] { return deviceIoctl(fd, command, arg); });
}

FAKECAM_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  if (!isDeviceFd(fd)) return libc::mmap(addr, length, prot, flags, fd, offset);
  return guarded(MAP_FAILED, [&] { return deviceMmap(addr, length, prot, flags, fd, offset); });
}

FAKECAM_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
  return mmap(addr, length, prot, flags, fd, offset);
}

FAKECAM_EXPORT int munmap(void* addr, size_t length) noexcept {
  int result = libc::munmap(addr, length);
  if (result == 0) noteMunmap(addr, length);
  return result;
}

// A pending V4L2 event is the descriptor's exceptional condition (POLLPRI), which a pipe cannot
// report: select() answers for it at once. One that comes while select() already waits does not
// wake it, and poll() and epoll do not see events at all.
FAKECAM_EXPORT int select(int count, fd_set* readable, fd_set* writable, fd_set* exceptional,
                          timeval* timeout) {
  fd_set events;
  FD_ZERO(&events);
  bool any = false;
  for (int fd = 0; exceptional != nullptr && fd < std::min(count, FD_SETSIZE); ++fd) {
    if (FD_ISSET(fd, exceptional) && eventPending(fd)) {
      FD_SET(fd, &events);
      any = true;
    }
  }
  if (!any) return libc::select(count, readable, writable, exceptional, timeout);
  timeval now{0, 0};
  int ready = libc::select(count, readable, writable, exceptional, &now);
  if (ready < 0) return ready;
  for (int fd = 0; fd < std::min(count, FD_SETSIZE); ++fd) {
    if (FD_ISSET(fd, &events) && !FD_ISSET(fd, exceptional)) {
      FD_SET(fd, exceptional);
      ++ready;
    }
  }
  return ready;
}

// Reading and writing: the device has no V4L2_CAP_READWRITE, and vb2
// answers read() and write() of such a queue with EINVAL.
FAKECAM_EXPORT ssize_t read(int fd, void* buffer, size_t count) {
  if (!isDeviceFd(fd)) return libc::read(fd, buffer, count);
  errno = EINVAL;
  return -1;
}

FAKECAM_EXPORT ssize_t write(int fd, const void* buffer, size_t count) {
  if (!isDeviceFd(fd)) return libc::write(fd, buffer, count);
  errno = EINVAL;
  return -1;
}

// access(2) on the node, as streamers check it before they open it: the node is there (read and
// write for everyone, as the video group's 0660 is for its members) unless it is away.
int accessPath(int dirfd, const char* path, int mode, int flags) {
  switch (statAnswer(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0)) {
    case Answer::Other:
      return libc::faccessat(dirfd, path, mode, flags);
    case Answer::Device:
    case Answer::Link:
      return 0;
    case Answer::Failed:
      break;
  }
  return -1;
}

FAKECAM_EXPORT int access(const char* path, int mode) noexcept { return accessPath(AT_FDCWD, path, mode, 0); }

FAKECAM_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
  return accessPath(dirfd, path, mode, flags);
}

FAKECAM_EXPORT int stat(const char* path, struct stat* st) noexcept { return statEntry(path, true, st); }

FAKECAM_EXPORT int stat64(const char* path, struct stat64* st) noexcept {
  return stat(path, reinterpret_cast<struct stat*>(st));
}

// A node is no symbolic link: lstat answers like stat. The emulated link is one.
FAKECAM_EXPORT int lstat(const char* path, struct stat* st) noexcept { return statEntry(path, false, st); }

FAKECAM_EXPORT int lstat64(const char* path, struct stat64* st) noexcept {
  return lstat(path, reinterpret_cast<struct stat*>(st));
}

FAKECAM_EXPORT int fstat(int fd, struct stat* st) noexcept {
  if (!isDeviceFd(fd)) return libc::fstat(fd, st);
  deviceStat(*st);
  return 0;
}

FAKECAM_EXPORT int fstat64(int fd, struct stat64* st) noexcept {
  return fstat(fd, reinterpret_cast<struct stat*>(st));
}

FAKECAM_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  return statPath(dirfd, path, st, flags);
}

FAKECAM_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  return statPath(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

FAKECAM_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) noexcept {
  const bool byDescriptor = fakecam::byDescriptor(path, flags);
  if (byDescriptor && isDeviceFd(dirfd)) {
    deviceStatx(*st);
    return 0;
  }
  if (byDescriptor) return libc::statx(dirfd, path, flags, mask, st);
  std::string target;
  switch (statAnswer(dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0, &target)) {
    case Answer::Other:
      return libc::statx(dirfd, path, flags, mask, st);
    case Answer::Device:
      deviceStatx(*st);
      return 0;
    case Answer::Link:
      linkStatx(*st, target.size());
      return 0;
    case Answer::Failed:
      break;
  }
  return -1;
}

FAKECAM_EXPORT ssize_t readlink(const char* path, char* buffer, size_t size) noexcept {
  return readLink(AT_FDCWD, path, buffer, size);
}

FAKECAM_EXPORT ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) noexcept {
  return readLink(dirfd, path, buffer, size);
}

// The _FORTIFY_SOURCE entry points.
FAKECAM_EXPORT ssize_t __readlink_chk(const char* path, char* buffer, size_t size, size_t /*room*/) noexcept {
  return readLink(AT_FDCWD, path, buffer, size);
}

FAKECAM_EXPORT ssize_t __readlinkat_chk(int dirfd, const char* path, char* buffer, size_t size,
                                        size_t /*room*/) noexcept {
  return readLink(dirfd, path, buffer, size);
}

FAKECAM_EXPORT char* realpath(const char* path, char* resolved) noexcept { return realPath(path, resolved); }

FAKECAM_EXPORT char* __realpath_chk(const char* path, char* resolved, size_t /*room*/) noexcept {
  return realPath(path, resolved);
}

FAKECAM_EXPORT char* canonicalize_file_name(const char* path) noexcept { return realPath(path, nullptr); }

FAKECAM_EXPORT int dup(int fd) noexcept { return duplicated(fd, libc::dup(fd)); }

FAKECAM_EXPORT int dup2(int fd, int target) noexcept {
  if (!isDeviceFd(fd) && !isDeviceFd(target)) return libc::dup2(fd, target);
  return duplicatedOnto(fd, target, libc::dup2(fd, target));
}

FAKECAM_EXPORT int dup3(int fd, int target, int flags) noexcept {
  if (!isDeviceFd(fd) && !isDeviceFd(target)) return libc::dup3(fd, target, flags);
  return duplicatedOnto(fd, target, libc::dup3(fd, target, flags));
}

FAKECAM_EXPORT int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result = libc::fcntl(fd, command, arg);
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) return duplicated(fd, result);
  return result;
}

FAKECAM_EXPORT int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result = libc::fcntl(fd, command, arg);
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) return duplicated(fd, result);
  return result;
}
