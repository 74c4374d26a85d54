#pragma once

// The connection step that the HTTP client and the WebSocket client share: a
// URL's target, resolving and connecting within a deadline, and for https the
// TLS handshake under the client's policy (SNI, certificate and host-name
// check). Private to base/net.
//
//   auto target = internal::parse_target(url);
//   auto stream = co_await internal::open_stream(client, *target, connect_deadline);
//   std::visit([](auto& s) { /* write and read on s */ }, *stream);
//
// Thread-safety: pure functions and per-call state; any task.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "base/net/http.h"

namespace quillory_base::net::internal {

using Clock = std::chrono::steady_clock;

struct Target {
  bool tls = false;              // https
  std::string host;              // without brackets
  bool host_is_address = false;  // an IPv4 or IPv6 literal, not a name
  std::string port;
  std::string host_header;     // host and port as the URL spells them
  std::string path_and_query;  // "/" at least
};

// The target of an absolute "http" or "https" URL; "invalid URL",
// "unsupported URL scheme `ftp`" or "URL without host" otherwise.
std::expected<Target, http::TransportError> parse_target(std::string_view url);

using PlainStream = boost::beast::tcp_stream;
// Asio's own TLS stream: the WebSocket layer's teardown for it is one
// overload, where Beast's wrapper gives clang two that it cannot order.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using Stream = std::variant<PlainStream, TlsStream>;

// Resolves the target, connects and, for https, completes the TLS handshake
// under `client`'s policy, all by `deadline`. The stream's timer is left at
// `deadline`; the caller moves it on. Fails with the client's setup error,
// "timed out", "cannot resolve <host>: …", the socket's error or
// "TLS handshake failed: …" (with the certificate check's reason when that
// refused the server).
boost::asio::awaitable<std::expected<Stream, http::TransportError>> open_stream(const http::Client& client,
                                                                                const Target& target,
                                                                                Clock::time_point deadline);

// The SHA-256 of the public key of the certificate the peer of `ssl` showed;
// none when it showed none.
std::optional<http::KeyHash> server_key(SSL* ssl);

// A cancelled task unwinds instead of turning its cancellation into a result.
void rethrow_if_cancelled(const boost::system::error_code& ec);

// A plain lower-case description of a socket, HTTP or TLS error.
std::string describe(const boost::system::error_code& ec);

// What open_stream needs of a client.
struct ClientAccess {
  // The client's TLS context, or null when it has a setup error.
  static boost::asio::ssl::context* tls_context(const http::Client& client);
};

}  // namespace quillory_base::net::internal
