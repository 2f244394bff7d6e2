// Asio's awaitable, with <utility> ahead of it: the header uses std::exchange, and some g++ and
// Boost pairs compile it only when <utility> came first. Include this one instead of Asio's, so
// that the order is kept here alone.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
