// Lifts the soft open-files limit to the hard one at start-up, as network servers do.
#include "open_files.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace camstream {

Status raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::fromErrno(errno).wrap("getrlimit: %w");
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::fromErrno(errno).wrap("setrlimit: %w");
  return {};
}

}  // namespace camstream
