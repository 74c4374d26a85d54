#include "base/net/http.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/ssl.h>

#include "base/net/internal/connect.h"
#include "base/text/text.h"

namespace quillory_base::net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using internal::Clock;
using internal::describe;
using internal::rethrow_if_cancelled;

std::string_view to_string(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  const std::string want = text::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (text::ascii_lower(n) == want) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

beast::http::verb verb(Method m) {
  switch (m) {
    case Method::Get: return beast::http::verb::get;
    case Method::Post: return beast::http::verb::post;
    case Method::Put: return beast::http::verb::put;
    case Method::Patch: return beast::http::verb::patch;
    case Method::Delete: return beast::http::verb::delete_;
  }
  return beast::http::verb::get;
}

// The request as Beast writes it.
beast::http::request<beast::http::string_body> build(Request& request, const internal::Target& target,
                                                     const ClientOptions& options) {
  beast::http::request<beast::http::string_body> req{verb(request.method), target.path_and_query, 11};
  req.set(beast::http::field::host, target.host_header);
  if (!options.user_agent.empty()) req.set(beast::http::field::user_agent, options.user_agent);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  if (request.body) {
    if (!request.content_type.empty()) req.set(beast::http::field::content_type, request.content_type);
    req.body() = std::move(*request.body);
  }
  req.keep_alive(false);
  req.prepare_payload();
  return req;
}

// Writes the request and reads the whole answer by `deadline`, then closes
// the connection. The answer's length is known when it is complete, so no
// TLS close_notify exchange follows that a silent peer could stall.
template <class Stream>
asio::awaitable<std::expected<Response, TransportError>> exchange(Stream& stream,
                                                                  beast::http::request<beast::http::string_body>& req,
                                                                  const ClientOptions& options,
                                                                  Clock::time_point deadline) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline);
  auto [wec, _] = co_await beast::http::async_write(stream, req, kTuple);
  rethrow_if_cancelled(wec);
  if (wec) co_return std::unexpected(TransportError{describe(wec)});

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(options.max_body);
  auto [rec, __] = co_await beast::http::async_read(stream, buffer, parser, kTuple);
  rethrow_if_cancelled(rec);
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // A peer that goes away in the middle of the answer cut it short (with TLS,
  // without close_notify): a partial body is never taken for the whole.
  const bool cut = rec == beast::http::error::partial_message || rec == asio::ssl::error::stream_truncated;
  const bool body_failed = cut || rec == beast::http::error::body_limit;
  const bool keep_head = body_failed && options.keep_status_without_body && parser.is_header_done();
  if (cut && !keep_head) co_return std::unexpected(TransportError{"answer cut short"});
  if (rec && !keep_head) co_return std::unexpected(TransportError{describe(rec)});

  auto& res = parser.get();
  Response out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (keep_head) {
    out.body_complete = false;  // a partial body is never handed out
  } else {
    out.body = std::move(res.body());
  }
  co_return out;
}

bool loopback_host(const boost::urls::url_view& u) {
  boost::system::error_code ec;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto a = asio::ip::make_address_v4(std::string(u.encoded_host()), ec);
      return !ec && a.is_loopback();
    }
    case boost::urls::host_type::ipv6: {
      const auto a = asio::ip::make_address_v6(std::string(u.encoded_host_address()), ec);
      return !ec && a.is_loopback();
    }
    default: return text::ascii_lower(std::string_view(u.encoded_host())) == "localhost";
  }
}

// The first header whose value could end the header line early (CR, LF)
// or be cut at a NUL, so that a value from outside cannot add headers or
// a request of its own; none when every value is clean.
std::optional<std::string_view> unsafe_header(const Request& request, const ClientOptions& options) {
  const auto unsafe = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
  if (unsafe(options.user_agent)) return "User-Agent";
  if (unsafe(request.content_type)) return "Content-Type";
  for (const auto& h : request.headers)
    if (unsafe(h.value)) return h.name;
  return std::nullopt;
}

}  // namespace

std::string path_segment(std::string_view text) {
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

bool clear_text_beyond_loopback(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || text::ascii_lower(std::string_view(parsed->scheme())) != "http") return false;
  return !loopback_host(*parsed);
}

struct Client::TlsContext {
  explicit TlsContext(asio::ssl::context c) : ctx(std::move(c)) {}
  // Requests make their SSL objects from it concurrently, which OpenSSL
  // allows on a context that no longer changes.
  mutable asio::ssl::context ctx;
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // TLS 1.2 is the oldest version still considered sound.
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    setup_error_ = "cannot set up TLS";
    return;
  }
  if (options_.tls == Tls::Verify) {
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) {
      setup_error_ = "cannot load the certificate authorities: " + describe(ec);
      return;
    }
  }
  tls_ = std::make_shared<const TlsContext>(std::move(ctx));
}

asio::awaitable<std::expected<Response, TransportError>> Client::send(Request request) const {
  if (setup_error_) co_return std::unexpected(TransportError{*setup_error_});
  if (const auto name = unsafe_header(request, options_)) {
    co_return std::unexpected(TransportError{"header `" + std::string(*name) + "` holds a line break or NUL"});
  }
  auto target = internal::parse_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  const auto start = Clock::now();
  const auto deadline = start + request.timeout;
  const auto connect_deadline = std::min(deadline, start + options_.connect_timeout);

  auto stream = co_await internal::open_stream(*this, *target, connect_deadline);
  if (!stream) co_return std::unexpected(stream.error());
  auto req = build(request, *target, options_);
  if (auto* plain = std::get_if<internal::PlainStream>(&*stream))
    co_return co_await exchange(*plain, req, options_, deadline);
  auto& tls = std::get<internal::TlsStream>(*stream);
  const auto key = internal::server_key(tls.native_handle());
  auto answer = co_await exchange(tls, req, options_, deadline);
  if (answer) answer->server_key = key;
  co_return answer;
}

}  // namespace quillory_base::net::http

namespace quillory_base::net::internal {

boost::asio::ssl::context* ClientAccess::tls_context(const http::Client& client) {
  return client.tls_ ? &client.tls_->ctx : nullptr;
}

}  // namespace quillory_base::net::internal
