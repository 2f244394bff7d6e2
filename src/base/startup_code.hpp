// The pages of the program's own code and constants that start-up brought in.
#pragma once

#include "base/error.hpp"

namespace camstream {

// Start-up runs much code that serving never runs again (the command line, the probe's parser, the
// catalogue, set-up of the options not asked for) and the kernel maps the code around each page
// it runs as well: all of it would stay in the service's resident memory for its whole life. This
// drops the process's mapping of the program's read-only segments; the kernel keeps them in its
// page cache, so the pages that serving touches again come back with a minor fault, once.
Status releaseStartupCode();

}  // namespace camstream
