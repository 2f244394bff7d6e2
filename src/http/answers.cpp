#include "http/answers.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>

namespace camstream {

namespace http = boost::beast::http;

namespace {

// A browser's question whether a script of another origin may send its request.
bool isPreflight(const Request& request) {
  return request.method() == http::verb::options && request.find("Access-Control-Request-Method") != request.end();
}

bool isParseError(const boost::system::error_code& ec) {
  // A client that hangs up, before or in the middle of a request, is gone rather than wrong.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool isHeadTooLong(const boost::system::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

}  // namespace

std::optional<std::string_view> requestPath(std::string_view target) {
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  // Absolute form (RFC 9112 section 3.2.2): scheme "://" authority, then the path, if any.
  auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  auto isSchemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::string_view scheme = target.substr(0, schemeEnd);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), isSchemeChar))
    return std::nullopt;
  std::string_view rest = target.substr(schemeEnd + 3);
  auto pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos || rest[pathStart] == '?') return "/";  // RFC 9110 4.2.3
  std::string_view path = rest.substr(pathStart);
  return path.substr(0, path.find('?'));
}

Answer notFoundResponse(const Request& request) {
  Answer response(http::status::not_found, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // Without it a browser may sniff the text as HTML.
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found\n";
  response.prepare_payload();
  response.keep_alive(request.keep_alive());
  return response;
}

Answer badRequestResponse() {
  Answer response(http::status::bad_request, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "400 Bad Request\n";
  response.prepare_payload();
  response.keep_alive(false);  // the parser cannot tell where the next request would start
  return response;
}

Answer plainRequestResponse() {
  Answer response(http::status::bad_request, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "400 Bad Request: this port speaks HTTPS\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

Answer headTooLongResponse() {
  Answer response(http::status::request_header_fields_too_large, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "431 Request Header Fields Too Large\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

Answer preflightResponse(const Request& request) {
  Answer response(http::status::no_content, 11);
  response.set("Access-Control-Allow-Methods", "GET, HEAD");
  response.set("Access-Control-Allow-Headers", "Authorization");
  response.set("Access-Control-Max-Age", "600");
  response.keep_alive(request.keep_alive());
  return response;
}

std::optional<Answer> answerToUnreadable(const boost::system::error_code& failure) {
  if (!isParseError(failure)) return std::nullopt;
  return isHeadTooLong(failure) ? headTooLongResponse() : badRequestResponse();
}

void Answers::route(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

void Answers::allowOrigin(std::string origin, bool withCredentials) {
  sharedFields_.emplace_back("Access-Control-Allow-Origin", std::move(origin));
  if (withCredentials) sharedFields_.emplace_back("Access-Control-Allow-Credentials", "true");
}

std::optional<Answer> Answers::beforeAccessCheck(const Request& request) const {
  if (sharedFields_.empty() || !isPreflight(request)) return std::nullopt;
  return preflightResponse(request);
}

Reply Answers::replyTo(const Request& request) const {
  if (const Handler* handler = handlerFor(request)) return {handler, std::nullopt};
  return {nullptr, notFoundResponse(request)};
}

const Handler* Answers::handlerFor(const Request& request) const {
  const auto target = request.target();
  std::optional<std::string_view> path = requestPath(std::string_view(target.data(), target.size()));
  if (!path) return nullptr;
  auto found = routes_.find(*path);
  return found == routes_.end() ? nullptr : &found->second;
}

Answer Answers::finished(Answer answer, bool bodyPending) const {
  if (bodyPending) answer.keep_alive(false);
  for (const auto& [name, value] : sharedFields_) answer.set(name, value);
  return answer;
}

}  // namespace camstream
