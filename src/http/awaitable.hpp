// Asio's awaitable, with <utility> ahead of it: the header uses std::exchange, and no file should
// depend on the order in which Asio's own headers bring <utility> in. Include this one instead of
// Asio's, so that the order is kept here alone.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
