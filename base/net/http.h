#pragma once

// A small HTTP/1.1 client on the async runtime: one request, one answer, the
// whole body read into memory, the connection closed afterwards.
//
//   namespace http = quillory_base::net::http;
//   http::Client client({.user_agent = "Quillory/0.1.72"});
//   auto answer = co_await client.send({.method = http::Method::Post,
//                                       .url = "http://127.0.0.1:8080/v1/relay/guest",
//                                       .headers = {{"Authorization", "Bearer t", /*sensitive=*/true}},
//                                       .body = R"({"name":"x"})",
//                                       .content_type = "application/json"});
//   if (!answer) log->warn("account: {}", answer.error().text);   // transport failure
//   else if (answer->status == 200) use(answer->body);
//
// Only "http" URLs are served yet; an "https" URL fails with a transport error
// until a TLS policy is given to the client (ClientOptions is where it goes).
// Any status is a successful exchange: the caller judges 4xx and 5xx.
// Values of headers marked sensitive never appear in an error text or a log.
//
// Thread-safety: a Client is immutable after construction; send() may run
// from many tasks at once. Each call opens its own connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quillory_base::net::http {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view to_string(Method m);

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a credential: never shown in texts or logs
};

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute: "http://host[:port]/path?query"
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::string content_type;  // sent with the body when not empty
  // Bound on the whole exchange: resolving, connecting, sending, reading.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                           // raw bytes

  // The first header of that name (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why no answer was read. `text` is a plain description ("connection refused",
// "timed out", "unsupported URL scheme `ftp`", …) that callers embed in their
// own sentences.
struct TransportError {
  std::string text;
};

struct ClientOptions {
  std::string user_agent;  // sent as User-Agent when not empty
  // Bound on resolving and connecting, inside the request's own timeout.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Largest answer body read; a longer one fails the request.
  std::size_t max_body = kDefaultMaxBody;

  static constexpr std::size_t kDefaultMaxBody = 8 * 1024 * 1024;  // far above any API answer
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends `request` on the current task's executor and reads the whole
  // answer. Fails with a TransportError when the URL does not parse or is not
  // http, the name does not resolve, the connection is refused, the timeout
  // passes, or the answer is not HTTP/1.x or exceeds max_body.
  boost::asio::awaitable<std::expected<Response, TransportError>> send(Request request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace quillory_base::net::http
