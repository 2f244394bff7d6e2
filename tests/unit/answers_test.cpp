// The server's answers as plain functions of the request, without a socket: which requests go to
// a route, and the bytes of every answer of the server's own as they go on the wire.
#include "http/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace camstream {
namespace {

namespace http = boost::beast::http;

// The tests only check that this handler is chosen and never run it. The co_return makes the body
// a coroutine, which is what supplies the awaitable it returns.
boost::asio::awaitable<void> answerNothing(ResponseWriter& /*response*/, const Request& /*request*/) { co_return; }

// Serialises the answer by itself, knowing nothing of the request's method, which is why the HEAD
// case below still expects the body after the head.
std::string bytesOf(const Answer& answer) {
  std::ostringstream bytes;
  bytes << answer;
  return bytes.str();
}

// Stops short of the blank line that ends a head, so that a case can append further fields before
// its own "\r\n". The length 19 counts the 18 characters of the body's text and its newline.
const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Length: 19\r\n";
const std::string kNotFoundBody = "404 page not found\n";
// A 204 has neither a body nor a Content-Length, so a preflight case ends at the blank line.
const std::string kPreflightHead =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Allow-Headers: "
    "Authorization\r\nAccess-Control-Max-Age: 600\r\n";
const std::string kAllowOrigin = "Access-Control-Allow-Origin: https://page.example\r\n";
const std::string kAllowCredentials = "Access-Control-Allow-Credentials: true\r\n";
// Stands before the Access-Control-Allow-Origin line wherever a case expects both. The comparison
// is of whole strings, so the order of fields counts as much as their presence.
const std::string kClose = "Connection: close\r\n";

enum class Cors { Off, Origin, WithCredentials };

// One request as it reaches the server, and what it gets: the stream route (`expected` empty), or
// an answer of the server's own, byte for byte.
struct Case {
  const char* what;
  Cors cors;
  http::verb method;
  const char* target;
  // The HTTP version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version = 11;
  const char* connection = nullptr;      // the request's Connection field, if any
  bool asksPreflight = false;             // with Access-Control-Request-Method
  bool bodyPending = false;               // the request's body has not all arrived
  std::string expected = {};
};

// What the connection does with a request, in its order: the preflight's answer comes before the
// access check, and a request the check lets through goes to its route or gets the 404.
std::optional<std::string> answerBytes(const Answers& answers, const Request& request, bool bodyPending) {
  // Holds a value only for a preflight with CORS on. No access check is made here, so any other
  // request goes on as if it had been let through.
  std::optional<Answer> own = answers.beforeAccessCheck(request);
  if (!own) {
    Reply reply = answers.replyTo(request);
    if (reply.handler != nullptr) {
      // The two ways of looking up a route must agree, and a reply that names a handler must not
      // carry an answer as well.
      EXPECT_EQ(reply.handler, answers.handlerFor(request));
      EXPECT_FALSE(reply.answer.has_value());
      return std::nullopt;
    }
    // Without a handler the reply has to hold an answer, because the optional is dereferenced
    // below with no further test.
    own = std::move(reply.answer);
  }
  // Preflights and 404s both pass through here. This is the only step that learns of a pending
  // body, so it is what closes the connection after the POST to /missing.
  return bytesOf(answers.finished(std::move(*own), bodyPending));
}

TEST(Answers, EveryRequestGetsItsRouteOrTheServersOwnAnswerByteForByte) {
  const Case cases[] = {
      {.what = "a route, any method", .cors = Cors::Off, .method = http::verb::post, .target = "/stream?x=1"},
      {.what = "a route in absolute form", .cors = Cors::Origin, .method = http::verb::get,
       .target = "http://camera:9090/stream"},
      {.what = "no route: 404, kept open", .cors = Cors::Off, .method = http::verb::get, .target = "/missing",
       .expected = kNotFoundHead + "\r\n" + kNotFoundBody},
      {.what = "no route for HEAD: the same head, whose body the writer leaves out", .cors = Cors::Off,
       .method = http::verb::head, .target = "/", .expected = kNotFoundHead + "\r\n" + kNotFoundBody},
      {.what = "404 to a client that closes", .cors = Cors::Off, .method = http::verb::get, .target = "/missing",
       .connection = "close", .expected = kNotFoundHead + kClose + "\r\n" + kNotFoundBody},
      {.what = "404 to HTTP/1.0", .cors = Cors::Off, .method = http::verb::get, .target = "/missing", .version = 10,
       .expected = kNotFoundHead + kClose + "\r\n" + kNotFoundBody},
      {.what = "404 to HTTP/1.0 with keep-alive", .cors = Cors::Off, .method = http::verb::get,
       .target = "/missing", .version = 10, .connection = "keep-alive",
       .expected = kNotFoundHead + "\r\n" + kNotFoundBody},
      {.what = "404 with a body still to come: closes, before the shared fields", .cors = Cors::Origin,
       .method = http::verb::post, .target = "/missing", .bodyPending = true,
       .expected = kNotFoundHead + kClose + kAllowOrigin + "\r\n" + kNotFoundBody},
      {.what = "404 to the asterisk form, with CORS and credentials", .cors = Cors::WithCredentials,
       .method = http::verb::get, .target = "*",
       .expected = kNotFoundHead + kAllowOrigin + kAllowCredentials + "\r\n" + kNotFoundBody},
      {.what = "a preflight of a route is answered, not routed", .cors = Cors::Origin,
       .method = http::verb::options, .target = "/stream", .asksPreflight = true,
       .expected = kPreflightHead + kAllowOrigin + "\r\n"},
      {.what = "a preflight with credentials allowed, to a client that closes", .cors = Cors::WithCredentials,
       .method = http::verb::options, .target = "/missing", .connection = "close", .asksPreflight = true,
       .expected = kPreflightHead + kClose + kAllowOrigin + kAllowCredentials + "\r\n"},
      {.what = "a preflight without CORS is an OPTIONS like any other", .cors = Cors::Off,
       .method = http::verb::options, .target = "/stream", .asksPreflight = true},
      {.what = "OPTIONS that asks nothing is routed", .cors = Cors::Origin, .method = http::verb::options,
       .target = "/stream"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that an origin allowed in one cannot carry over to the next.
    Answers answers;
    answers.route("/stream", answerNothing);
    // With Cors::Off no origin is ever set, and that alone turns the same OPTIONS request from a
    // preflight into a routed one.
    if (c.cors != Cors::Off) answers.allowOrigin("https://page.example", c.cors == Cors::WithCredentials);
    Request request;
    request.method(c.method);
    request.target(c.target);
    request.version(c.version);
    // Left unset when null, so that the HTTP version alone decides whether the connection is kept.
    if (c.connection != nullptr) request.set(http::field::connection, c.connection);
    if (c.asksPreflight) request.set("Access-Control-Request-Method", "GET");
    const std::optional<std::string> bytes = answerBytes(answers, request, c.bodyPending);
    // An empty string can stand for "routed" because an answer of the server's own has at least a
    // status line.
    if (c.expected.empty()) {
      EXPECT_EQ(bytes, std::nullopt) << c.what;
      EXPECT_NE(answers.handlerFor(request), nullptr) << c.what;
    } else {
      EXPECT_EQ(bytes, c.expected) << c.what;
    }
  }
}

// The read error picks one of three outcomes: malformed input gets a 400, a head beyond the limits
// gets a 431, and a connection that has ended or been cancelled gets nothing.
TEST(Answers, ARequestThatCannotBeReadIsAnsweredOnlyWhenTheClientIsStillThere) {
  // These answers are compared without passing through finished(), so the close must already be in
  // them. After a failed parse there is no telling where a next request would begin.
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n" + kClose +
      "\r\n400 Bad Request\n";
  const std::string headTooLong =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 36\r\n" +
      kClose + "\r\n431 Request Header Fields Too Large\n";
  const struct {
    boost::system::error_code failure;
    std::optional<std::string> expected;
  } cases[] = {
      {http::error::bad_target, badRequest},
      {http::error::bad_version, badRequest},
      {http::error::bad_chunk, badRequest},
      {http::error::header_limit, headTooLong},
      {http::error::buffer_overflow, headTooLong},
      {http::error::end_of_stream, std::nullopt},    // hung up between requests
      {http::error::partial_message, std::nullopt},  // hung up in the middle of one
      {boost::asio::error::connection_reset, std::nullopt},
      {boost::asio::error::operation_aborted, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty result means nothing is to be written, and it is compared as nullopt rather than as
    // an empty string.
    const std::optional<Answer> answer = answerToUnreadable(c.failure);
    EXPECT_EQ(answer ? std::optional(bytesOf(*answer)) : std::nullopt, c.expected) << c.failure.message();
  }
}

// The answer is built without a request, so its close does not depend on what the client asked
// for. The length 40 includes the final newline.
TEST(Answers, APlainRequestOnAnHttpsPortIsToldSoAndClosed) {
  EXPECT_EQ(bytesOf(plainRequestResponse()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 40\r\n" + kClose +
                "\r\n400 Bad Request: this port speaks HTTPS\n");
}

}  // namespace
}  // namespace camstream
