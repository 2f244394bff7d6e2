// The process's open-files limit.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace camstream {

// Raises the soft RLIMIT_NOFILE towards `wanted`, as far as the hard limit allows, and returns
// the soft limit it ends at. Every viewer holds one descriptor, and the soft default of 1,024
// (kept low for select(2) users) would starve the listener long before memory runs out; nothing
// here uses select(2). It is never raised beyond what is wanted, so that the connection limit,
// not a descriptor limit of hundreds of thousands, bounds what the network can make us hold.
// A soft limit above `wanted` stays as it is.
Result<std::uint64_t> raiseOpenFilesLimit(std::uint64_t wanted);

}  // namespace camstream
