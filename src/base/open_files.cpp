// Lifts the soft open-files limit to what the service needs at start-up, as network servers do.
#include "base/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace camstream {

Result<std::uint64_t> raiseOpenFilesLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::fromErrno(errno).wrap("getrlimit: %w");
  if (limit.rlim_cur == RLIM_INFINITY) return std::uint64_t{wanted};
  if (limit.rlim_cur >= wanted || limit.rlim_cur == limit.rlim_max) return std::uint64_t{limit.rlim_cur};
  const rlim_t raised = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
  limit.rlim_cur = raised;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::fromErrno(errno).wrap("setrlimit: %w");
  return std::uint64_t{raised};
}

}  // namespace camstream
