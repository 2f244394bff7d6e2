// Lazy access to the C library's versions of the interposed calls.
//
// Interposed calls can arrive before any constructor of this library has
// run (another library's constructor may open a file), so nothing here
// depends on static initialisation: each function keeps its pointer in a
// function-local atomic that starts out null and is filled by dlsym on
// first use. dlsym may itself allocate; this library does not interpose
// malloc, so that cannot recurse.
#include "libc.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace fakecam::libc {
namespace {

// Forwards each call to the next definition of the same name after this library in the lookup
// order, which lets the interposing code reach the real function without calling itself. Each
// wrapper has its own slot, because the macro declares a static inside the function that uses it;
// next fills the slot on first use and later calls read the pointer from it. Where no next
// definition exists, the macro's wrappers set errno to ENOSYS and return their failure value,
// while memset falls back to the standard call.
template <typename Fn>
Fn* next(std::atomic<void*>& slot, const char* name) {
  void* symbol = slot.load(std::memory_order_acquire);
  // Two threads may both find the slot empty and look the name up; they store the same address, so
  // no lock is needed. A failed lookup leaves null in the slot, and the next call tries again.
  if (symbol == nullptr) {
    symbol = dlsym(RTLD_NEXT, name);
    slot.store(symbol, std::memory_order_release);
  }
  // Fn is a function type such as int(int), not a pointer type. POSIX systems allow dlsym's object
  // pointer to be converted to a function pointer.
  return reinterpret_cast<Fn*>(symbol);
}

}  // namespace

// Calls the next `name` with the arguments that follow, or fails with ENOSYS.
#define FAKECAM_CALL_NEXT(failure, name, signature, ...) \
  static std::atomic<void*> slot{nullptr};               \
  auto* fn = next<signature>(slot, name);                \
  if (fn == nullptr) {                                   \
    errno = ENOSYS;                                      \
    return failure;                                      \
  }                                                      \
  return fn(__VA_ARGS__)

int open(const char* path, int flags, mode_t mode) {
  // The signature keeps the "..." of the C declaration, since variadic functions can have a
  // different calling convention. The mode is passed every time; the C library reads it only when
  // the flags can create a file.
  FAKECAM_CALL_NEXT(-1, "open", int(const char*, int, ...), path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, mode_t mode) {
  FAKECAM_CALL_NEXT(-1, "openat", int(int, const char*, int, ...), dirfd, path, flags, mode);
}
// The macro ends in a return and declares slot and fn, so it can stand only once in a function, as
// its last statement.
int close(int fd) { FAKECAM_CALL_NEXT(-1, "close", int(int), fd); }
int ioctl(int fd, unsigned long request, void* arg) {
  FAKECAM_CALL_NEXT(-1, "ioctl", int(int, unsigned long, ...), fd, request, arg);
}
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  // mmap reports failure as MAP_FAILED, not null, so callers that test for it also recognise a
  // failed lookup.
  FAKECAM_CALL_NEXT(MAP_FAILED, "mmap", void*(void*, size_t, int, int, int, off_t), addr, length, prot, flags,
                    fd, offset);
}
int munmap(void* addr, size_t length) { FAKECAM_CALL_NEXT(-1, "munmap", int(void*, size_t), addr, length); }
ssize_t read(int fd, void* buffer, size_t count) {
  FAKECAM_CALL_NEXT(-1, "read", ssize_t(int, void*, size_t), fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, size_t count) {
  FAKECAM_CALL_NEXT(-1, "write", ssize_t(int, const void*, size_t), fd, buffer, count);
}
// The keyword struct is required, as the function of the same name hides the type; the same goes
// for statx.
int stat(const char* path, struct stat* st) {
  FAKECAM_CALL_NEXT(-1, "stat", int(const char*, struct stat*), path, st);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
  FAKECAM_CALL_NEXT(-1, "faccessat", int(int, const char*, int, int), dirfd, path, mode, flags);
}

int lstat(const char* path, struct stat* st) {
  FAKECAM_CALL_NEXT(-1, "lstat", int(const char*, struct stat*), path, st);
}
int fstat(int fd, struct stat* st) { FAKECAM_CALL_NEXT(-1, "fstat", int(int, struct stat*), fd, st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  FAKECAM_CALL_NEXT(-1, "fstatat", int(int, const char*, struct stat*, int), dirfd, path, st, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  FAKECAM_CALL_NEXT(-1, "statx", int(int, const char*, int, unsigned, struct statx*), dirfd, path, flags,
                    mask, st);
}
int dup(int fd) { FAKECAM_CALL_NEXT(-1, "dup", int(int), fd); }
int dup2(int fd, int target) { FAKECAM_CALL_NEXT(-1, "dup2", int(int, int), fd, target); }
int dup3(int fd, int target, int flags) {
  FAKECAM_CALL_NEXT(-1, "dup3", int(int, int, int), fd, target, flags);
}
int fcntl(int fd, int command, void* arg) {
  // One pointer-sized argument serves all commands, whether they take an integer, a pointer or
  // nothing.
  FAKECAM_CALL_NEXT(-1, "fcntl", int(int, int, ...), fd, command, arg);
}

FILE* fopen(const char* path, const char* mode) {
  FAKECAM_CALL_NEXT(nullptr, "fopen", FILE * (const char*, const char*), path, mode);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  FAKECAM_CALL_NEXT(-1, "readlink", ssize_t(const char*, char*, size_t), path, buffer, size);
}
ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
  FAKECAM_CALL_NEXT(-1, "readlinkat", ssize_t(int, const char*, char*, size_t), dirfd, path, buffer, size);
}
char* realpath(const char* path, char* resolved) {
  // Passed on unchanged: with a null resolved, the result is allocated by the C library and the
  // caller has to free it.
  FAKECAM_CALL_NEXT(nullptr, "realpath", char*(const char*, char*), path, resolved);
}

int select(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, timeval* timeout) {
  // The sets and the timeout go through by pointer, so the caller sees what the call writes back
  // to them.
  FAKECAM_CALL_NEXT(-1, "select", int(int, fd_set*, fd_set*, fd_set*, timeval*), count, readable, writable,
                    exceptional, timeout);
}

// Does not use the macro, because memset has no failure value: callers rely on the memory being
// filled and do not check the result.
void* memset(void* destination, int value, size_t count) {
  static std::atomic<void*> slot{nullptr};
  auto* fn = next<void*(void*, int, size_t)>(slot, "memset");
  return fn != nullptr ? fn(destination, value, count) : std::memset(destination, value, count);
}

}  // namespace fakecam::libc
