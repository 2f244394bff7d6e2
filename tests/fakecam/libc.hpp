// The C library's own versions of the calls this library interposes.
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace fakecam::libc {

// Each resolves the next definition after this library (the C library's,
// or a sanitizer's interceptor in front of it) on first use and fails with
// ENOSYS when there is none.
int open(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
ssize_t read(int fd, void* buffer, size_t count);
ssize_t write(int fd, const void* buffer, size_t count);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int faccessat(int dirfd, const char* path, int mode, int flags);
int fstat(int fd, struct stat* st);
int fstatat(int dirfd, const char* path, struct stat* st, int flags);
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st);
int dup(int fd);
int dup2(int fd, int target);
int dup3(int fd, int target, int flags);
int fcntl(int fd, int command, void* arg);
FILE* fopen(const char* path, const char* mode);
ssize_t readlink(const char* path, char* buffer, size_t size);
ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size);
char* realpath(const char* path, char* resolved);
int select(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, timeval* timeout);

// The C library's memset, past any sanitizer's interceptor in front of it: this library is not
// instrumented, and checking the megabytes it draws for each 1080p frame cost an instrumented
// program about 5 ms of CPU a frame. Falls back to the plain memset when there is none.
void* memset(void* destination, int value, size_t count);

}  // namespace fakecam::libc
