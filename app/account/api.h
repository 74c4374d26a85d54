#pragma once

// Every request of the app to the account server's HTTP API goes through
// call(): it builds the request on the one shared client, and turns the
// answer into JSON or an ApiError.
//
//   auto answer = co_await api::call(http::Method::Get, server, "/v1/devices", token, std::nullopt);
//   if (!answer) return account::CmdError::from(answer.error());
//
// Thread-safety: every function may be called from any task, concurrently.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/http.h"

namespace quillory::account::api {

namespace json = quillory_base::json;
namespace http = quillory_base::net::http;

// Bound on one whole request (connect, send, read the answer).
inline constexpr std::chrono::seconds kCallTimeout{20};
// Bound on connecting, inside kCallTimeout.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The server answered with a status outside 200–299.
struct ServerError {
  std::string message;  // the answer's "detail" text, or "The account server answered <status>."
  json::Value body;
  std::uint16_t status = 0;
};
// No answer was read.
struct TransportError {
  std::string cause;  // the HTTP client's description
};

struct ApiError : std::variant<ServerError, TransportError> {
  using variant::variant;
  // The message of a ServerError; "Cannot reach the account server (<cause>)."
  std::string text() const;
  // The HTTP status of a ServerError, else none.
  std::optional<std::uint16_t> status() const;
};

// The shared client ("Quillory/<version>" as User-Agent, kConnectTimeout).
const http::Client& client();

// `text` trimmed, without trailing "/", with "https://" put in front unless
// it begins with "http://" or "https://" (exactly, lower case); empty stays
// empty.
std::string normalize_server(std::string_view text);

// The answer value of a body: null for an empty or blank one, the parsed JSON,
// or the whole text as a JSON string when it is not JSON; then an error for a
// status outside 200–299.
std::expected<json::Value, ServerError> parse_answer(std::uint16_t status, std::string_view text);

// `method` to `server` (trailing "/" removed) + `path`, with "Authorization:
// Bearer <token>" when a token is given and the body as JSON when given.
boost::asio::awaitable<std::expected<json::Value, ApiError>> call(http::Method method, std::string server,
                                                                  std::string path,
                                                                  std::optional<std::string> token,
                                                                  std::optional<json::Value> body);

}  // namespace quillory::account::api
