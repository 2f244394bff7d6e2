// The routes of --status: /state and /metrics. Behind the access gate like every other route.
#pragma once

#include <memory>

#include "http/http_server.hpp"
#include "status/status_report.hpp"

namespace camstream {

inline constexpr const char* statePath = "/state";
inline constexpr const char* metricsPath = "/metrics";

// Registers both routes on `server`, answering from `sources`.
void addStatusRoutes(HttpServer& server, const std::shared_ptr<const status::StatusSources>& sources);

}  // namespace camstream
