// What the server answers, as plain functions of what it was sent: the handler a request goes
// to, the not-found answer, the answers to a request that cannot be read, and a browser's
// preflight. Nothing here touches a socket.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.hpp"

namespace camstream {

// The path of an origin-form ("/stream?x=1") or absolute-form ("http://host/stream") target,
// without its query; nullopt for the asterisk and authority forms, which name no path.
std::optional<std::string_view> requestPath(std::string_view target);

// An answer of the server's own, with its body.
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to a request that no route takes, and to one that cannot be parsed.
Answer notFoundResponse(const Request& request);
Answer badRequestResponse();
// The answer to a plain HTTP request on a port that speaks HTTPS.
Answer plainRequestResponse();
// The answer to a request head longer than the server takes.
Answer headTooLongResponse();
// The answer to a browser's preflight, the question whether a script of another origin may
// send its request.
Answer preflightResponse(const Request& request);

// The answer to a request whose head could not be read for `failure`: 431 for a head over the
// limit, 400 for one that does not parse; nullopt when the client hung up, before or in the
// middle of a request, or the connection failed: it is gone rather than wrong.
std::optional<Answer> answerToUnreadable(const boost::system::error_code& failure);

// What the server does with a request: run the handler of its path, or send an answer of its own.
struct Reply {
  const Handler* handler = nullptr;  // the route that takes it
  std::optional<Answer> answer;      // with no route
};

// The routes, and the fields that every answer carries.
class Answers {
 public:
  // Routes requests whose path is exactly `path`, whatever their method, to `handler`.
  void route(std::string path, Handler handler);
  // Every answer lets pages of `origin` read it; see HttpServer::allowOrigin().
  void allowOrigin(std::string origin, bool withCredentials);

  // The answer due before the access check is asked: a preflight's, while pages of another
  // origin may read; nullopt for every other request.
  [[nodiscard]] std::optional<Answer> beforeAccessCheck(const Request& request) const;
  // What a request that may be served gets: the handler of its path, or the not-found answer.
  [[nodiscard]] Reply replyTo(const Request& request) const;
  // The handler for `request`, or nullptr when the not-found answer is due.
  [[nodiscard]] const Handler* handlerFor(const Request& request) const;

  // An answer of the server's own as it goes out: closing the connection when `bodyPending`
  // (the rest of the request's body is not waited for), with the fields every answer carries.
  [[nodiscard]] Answer finished(Answer answer, bool bodyPending) const;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  [[nodiscard]] const Fields& sharedFields() const { return sharedFields_; }

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Fields sharedFields_;  // those that let pages of another origin read the answers
};

}  // namespace camstream
