// The process's open-files limit.
#pragma once

#include "error.hpp"

namespace camstream {

// Raises the soft RLIMIT_NOFILE to the hard limit. Every viewer holds one descriptor, and the
// soft default of 1,024 (kept low for select(2) users) would starve the listener long before
// memory or threads run out; nothing here uses select(2).
Status raiseOpenFilesLimit();

}  // namespace camstream
