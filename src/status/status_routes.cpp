// The answers of /state and /metrics: the document is made when asked for, on the loop, and
// written in one piece; a HEAD gets the same headers without it.
#include "status/status_routes.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace camstream {

namespace {

boost::asio::awaitable<void> answer(ResponseWriter& response, std::string_view contentType, std::string body) {
  response.setHeader("Content-Type", contentType);
  response.setHeader("Content-Length", std::to_string(body.size()));
  response.setHeader("Cache-Control", "no-store");  // every request must see the state of now
  const ConstBuffer bytes(body.data(), body.size());
  (void)co_await response.write({&bytes, 1});  // HEAD: the server sends the headers alone
}

}  // namespace

void addStatusRoutes(HttpServer& server, const std::shared_ptr<const status::StatusSources>& sources) {
  server.handle(statePath, [sources](ResponseWriter& response, const Request&) {
    return answer(response, "application/json", status::stateDocument(*sources));
  });
  server.handle(metricsPath, [sources](ResponseWriter& response, const Request&) {
    return answer(response, "text/plain; version=0.0.4; charset=utf-8", status::metricsText(*sources));
  });
}

}  // namespace camstream
