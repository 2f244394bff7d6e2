// The answers of /state and /metrics: the document is made when asked for, on the loop, and
// written in one piece; a HEAD gets the same headers without it. With further loops, each of
// them is asked first for what it counts, within the patience of a report.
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

using Report = std::string (*)(const status::StatusSources&, const status::FurtherLoops&);

boost::asio::awaitable<void> report(std::shared_ptr<const status::StatusSources> sources, ResponseWriter& response,
                                    std::string_view contentType, Report make) {
  status::FurtherLoops further;
  if (sources->furtherLoops) further = co_await sources->furtherLoops->gather();
  // Named, not temporaries in the co_await: g++ 12 destroys such temporaries twice.
  std::string body = make(*sources, further);
  boost::asio::awaitable<void> answering = answer(response, contentType, std::move(body));
  co_await std::move(answering);
}

}  // namespace

void addStatusRoutes(HttpServer& server, const std::shared_ptr<const status::StatusSources>& sources) {
  server.handle(statePath, [sources](ResponseWriter& response, const Request&) {
    return report(sources, response, "application/json", &status::stateDocument);
  });
  server.handle(metricsPath, [sources](ResponseWriter& response, const Request&) {
    return report(sources, response, "text/plain; version=0.0.4; charset=utf-8", &status::metricsText);
  });
}

}  // namespace camstream
