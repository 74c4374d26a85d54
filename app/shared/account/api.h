#pragma once

// Every request of the app to the account server's HTTP API goes through
// call(): it builds the request on the one shared client, and turns the
// answer into JSON or an ApiError.
//
// Bearer credentials travel only over HTTPS with the server's certificate
// checked (the system's certificate authorities, the host name, SNI): a
// plain "http://" server is used only when its host is loopback
// (127.0.0.0/8, ::1, localhost); any other fails before a byte is sent. No
// redirect is followed (a 3xx is the server's answer) and no proxy is used.
//
//   auto answer = co_await api::call(http::Method::Get, server, "/v1/devices", token, std::nullopt);
//   if (!answer) return account::CmdError::from(answer.error());
//
// Thread-safety: every function may be called from any task, concurrently.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/secret.h"
#include "base/json/json.h"
#include "base/net/http.h"
#include "base/short_names.h"

namespace quillory::account::api {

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

// Why a plain "http://" server beyond loopback is refused, as the cause of
// the TransportError ("Cannot reach the account server (<this>).").
using quillory_base::net::http::kHttpsRequired;

// The shared client ("Quillory/<version>" as User-Agent, kConnectTimeout,
// certificates verified), made on first use. When it could not set up TLS,
// every call fails as TransportError with its setup_error().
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
// Bearer <token>" when a token is given and the body as JSON when given,
// within `limit` in all (kConnectTimeout of it for connecting). A TransportError
// when no answer was read: kHttpsRequired for a plain http server beyond
// loopback (nothing sent), or the client's description.
//
// The body may hold a password: its JSON text is kept in a Secret, which the
// client writes to the connection from without a copy, and the strings of
// `body` itself are wiped as soon as it is written. A caller that moves its
// body in leaves no unwiped copy of its strings behind.
boost::asio::awaitable<std::expected<json::Value, ApiError>> call(http::Method method, std::string server,
                                                                  std::string path, std::optional<Secret> token,
                                                                  std::optional<json::Value> body,
                                                                  std::chrono::milliseconds limit = kCallTimeout);

}  // namespace quillory::account::api
