#pragma once

// A small HTTP/1.1 client on the async runtime: one request, one answer, its
// body read into memory (or streamed, below), the connection closed afterwards.
//
//   namespace http = quillory_base::net::http;
//   http::Client client({.user_agent = "Quillory/0.1.72"});
//   if (client.setup_error()) …                     // no TLS context: every send fails with it
//   auto answer = co_await client.send({.method = http::Method::Post,
//                                       .url = "https://account.example/v1/relay/guest",
//                                       .headers = {{"Authorization", "Bearer t", /*sensitive=*/true}},
//                                       .body = R"({"name":"x"})",
//                                       .content_type = "application/json"});
//   if (!answer) log->warn("account: {}", answer.error().text);   // transport failure
//   else if (answer->status == 200) use(answer->body);
//
// A request body is written to the connection from the Request itself (or
// from the caller's storage, Request::borrowed_body), without a copy of its
// own.
//
// "http" and "https" URLs are served. HTTPS follows the client's TLS policy
// (ClientOptions::tls): by default the server's certificate chain must lead to
// a certificate authority of the system's store and name the URL's host, and
// the host name is sent as SNI. No redirect is followed (a 3xx is an answer
// like any other) and no proxy is used. Any status is a successful exchange:
// the caller judges 3xx, 4xx and 5xx. Values of headers marked sensitive
// never appear in an error text or a log.
//
// Bodies too large for memory stream both ways: receive() hands an answer's
// body to a sink piece by piece, send_streamed() sends a request body read
// from a source as it comes, chunked. Both keep one piece in memory.
//
//   auto answer = co_await client.receive(request, [&](const http::Response& head)
//       -> asio::awaitable<std::expected<http::BodySink, std::string>> {
//     if (head.status != 200) co_return http::BodySink{};           // read this one whole
//     co_return [&](std::string_view piece) { return write(piece); };  // awaitable of expected<void, string>
//   });
//
// Thread-safety: a Client is immutable after construction (copies share its
// TLS context); send() may run from many tasks at once. Each call opens its
// own connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <array>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"

namespace quillory_base::net::internal {
struct ClientAccess;
}

namespace quillory_base::net::http {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view to_string(Method m);

struct Header {
  std::string name{};
  std::string value{};
  bool sensitive = false;  // a credential: never shown in texts or logs
};

struct Request {
  Method method = Method::Get;
  std::string url{};  // absolute: "http://host[:port]/path?query"
  std::vector<Header> headers{};
  std::optional<std::string> body{};
  // A body that stays in the caller's storage, for one that holds a secret
  // the caller wipes itself (a password's JSON): sent from there and never
  // copied on the way to the socket. It must stay valid and unchanged until
  // the call completes. Takes the place of `body` when given.
  std::optional<std::string_view> borrowed_body{};
  std::string content_type{};  // sent with the body when not empty
  // Bound on the whole exchange: resolving, connecting, sending, reading.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // The clock that `timeout` and the client's connect_timeout run on, for a
  // caller whose time is injected: both limits are then timers of that clock
  // (a test's rt::ManualClock moves them) and the connection's own stay off.
  // None: the connection's timers on real time.
  quillory_base::rt::Clock* clock = nullptr;
};

// The SHA-256 of a certificate's DER SubjectPublicKeyInfo.
using KeyHash = std::array<std::uint8_t, 32>;

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                           // raw bytes
  // https: the SHA-256 of the server certificate's public key (its DER
  // SubjectPublicKeyInfo), what Tls::PinnedKey compares. None for http.
  std::optional<KeyHash> server_key{};
  // False when the body was dropped (ClientOptions::keep_status_without_body):
  // it was larger than max_body or the connection ended inside it. `body`
  // is then empty.
  bool body_complete = true;

  // The first header of that name (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why no answer was read. `text` is a plain description ("connection refused",
// "timed out", "unsupported URL scheme `ftp`", …) that callers embed in their
// own sentences.
struct TransportError {
  std::string text;
};

// How an https request checks the server it reached.
enum class Tls : std::uint8_t {
  // The certificate chain must lead to a certificate authority of OpenSSL's
  // default verify paths (the system's store; SSL_CERT_FILE and SSL_CERT_DIR
  // point them elsewhere) and the certificate must name the URL's host (a DNS
  // name, or an IP address for an address URL). The default.
  Verify,
  // Any certificate is accepted: only for a client scoped to one target that
  // cannot show a verifiable certificate and where that is asked for.
  AcceptAnyCertificate,
  // No chain or name is checked, but the certificate's public key must be
  // the one in ClientOptions::pinned_key (its SHA-256, see Response): for a
  // device that only ever shows its own self-signed certificate, once that
  // has been seen. Another key fails the handshake with kNotPinnedKey
  // before a byte of the request is sent.
  PinnedKey,
};

// The TransportError text of a server whose key is not the pinned one.
inline constexpr std::string_view kNotPinnedKey = "the server shows another certificate than the pinned one";

struct ClientOptions {
  std::string user_agent{};  // sent as User-Agent when not empty
  Tls tls = Tls::Verify;
  KeyHash pinned_key{};  // with Tls::PinnedKey
  // Bound on resolving, connecting and the TLS handshake, inside the
  // request's own timeout.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Largest answer body read; a longer one fails the request.
  std::size_t max_body = kDefaultMaxBody;
  // Once the answer's head has come, a body above max_body or cut short
  // does not fail the request: the answer keeps its status and headers,
  // with an empty body and body_complete false. For callers that judge a
  // status whatever the body holds.
  bool keep_status_without_body = false;

  static constexpr std::size_t kDefaultMaxBody = 8 * 1024 * 1024;  // far above any API answer
};

// True when `url` is an "http" URL (scheme in any case) whose host is not
// loopback (127.0.0.0/8, ::1 or the name "localhost" in any case): a request
// there would cross a network in clear text. Decided from the text alone,
// nothing is resolved; false for every other scheme and for text that is not
// an absolute URL.
bool clear_text_beyond_loopback(std::string_view url);
// Why such a request is refused, for the callers' own sentences.
inline constexpr std::string_view kHttpsRequired = "the account server must use https";

// `text` as one path segment of a URL: every byte but the unreserved ones
// (A–Z a–z 0–9 - . _ ~) percent-encoded, and "." and ".." as "%2E" and
// "%2E%2E", so that a value from outside cannot add a segment, climb one, or
// start a query or a fragment. "/v1/devices/" + path_segment(id).
std::string path_segment(std::string_view text);

// Takes one piece of a streamed answer body (never empty); the view is
// valid until the returned awaitable completes. An error text stops the
// read and becomes the exchange's TransportError.
using BodySink = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string_view piece)>;
// Decides, once an answer's head has come (status and headers, no body),
// where its body goes: a sink, or an empty BodySink to read it whole into
// Response::body (bounded by max_body). An error text ends the exchange
// with it before the body is read.
using HeadHandler =
    std::function<boost::asio::awaitable<std::expected<BodySink, std::string>>(const Response& head)>;
// Gives the next piece of a streamed request body: bytes, an empty string
// at its end, or an error text that ends the exchange with it.
using BodySource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

// The largest piece a streamed answer body is handed on in.
inline constexpr std::size_t kStreamPiece = 64 * 1024;

class Client {
 public:
  // Builds the client and its TLS context. Construction never fails; a TLS
  // context that cannot be set up is kept as setup_error().
  explicit Client(ClientOptions options = {});

  // Why this client cannot send (its TLS context could not be made or could
  // not load the certificate authorities), or none.
  const std::optional<std::string>& setup_error() const { return setup_error_; }

  // Sends `request` on the current task's executor and reads the whole answer. Fails with a
  // TransportError when the client has a setup error, a header value (the user agent and the content type
  // included) holds CR, LF or NUL (found before connecting; the text names the header, never its value),
  // the URL does not parse or is neither http nor https, the name does not resolve, the connection is
  // refused, the TLS handshake or the certificate check fails, the timeout passes, or the answer is not
  // HTTP/1.x, is cut short or exceeds max_body (those two only without keep_status_without_body, or
  // before its head is complete).
  boost::asio::awaitable<std::expected<Response, TransportError>> send(Request request) const;

  // As send(), but `on_head` decides where the answer's body goes; no
  // request body is sent (`body` and `borrowed_body` are ignored). A body
  // given to a sink has no size bound here (the sink is its bound) and is
  // never kept in Response::body; keep_status_without_body does not apply.
  // Also fails with the text of a refusing handler or sink, "answer cut
  // short" when the connection ends inside the body, and "timed out" when
  // `request.timeout` passes before the whole body was handed on.
  boost::asio::awaitable<std::expected<Response, TransportError>> receive(Request request,
                                                                          HeadHandler on_head) const;

  // As send(), with the request body read from `source` and sent as it
  // comes in chunks ("Transfer-Encoding: chunked", no length announced);
  // `request.body` and `request.borrowed_body` are ignored and
  // `request.content_type` sent when not empty. Also fails with the error
  // text of the source, which then ends the connection without the final
  // chunk, so that the server never takes a part for the whole.
  boost::asio::awaitable<std::expected<Response, TransportError>> send_streamed(Request request,
                                                                                BodySource source) const;

  const ClientOptions& options() const { return options_; }

 private:
  friend struct internal::ClientAccess;
  struct TlsContext;
  ClientOptions options_;
  std::shared_ptr<const TlsContext> tls_;  // the TLS context; null with a setup error
  std::optional<std::string> setup_error_;
};

}  // namespace quillory_base::net::http
