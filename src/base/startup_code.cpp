#include "base/startup_code.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace camstream {
namespace {

struct Released {
  int failure = 0;  // the errno of the first madvise that failed
};

// The first object dl_iterate_phdr reports is the program itself; its loadable segments without
// write permission are code and constants, nothing of them private to the process.
int releaseReadOnlySegments(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto* released = static_cast<Released*>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0 && released->failure == 0)
      released->failure = errno;
  }
  return 1;  // the program only, not the libraries after it
}

}  // namespace

Status releaseStartupCode() {
  Released released;
  ::dl_iterate_phdr(releaseReadOnlySegments, &released);
  if (released.failure != 0) return Error::fromErrno(released.failure).wrap("madvise: %w");
  return Status::success();
}

}  // namespace camstream
