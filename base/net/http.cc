#include "base/net/http.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/text/text.h"

namespace quillory_base::net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

std::expected<Target, TransportError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(TransportError{"invalid URL"});
  const auto& u = *parsed;
  const std::string scheme = text::ascii_lower(std::string_view(u.scheme()));
  if (scheme == "https") return std::unexpected(TransportError{"https is not available to this client"});
  if (scheme != "http") return std::unexpected(TransportError{"unsupported URL scheme `" + scheme + "`"});
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(TransportError{"URL without host"});
  Target t;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u.encoded_host_address());
  } else {
    t.host = std::string(u.encoded_host());
  }
  t.port = u.has_port() ? std::string(u.port()) : "80";
  if (t.port.empty()) t.port = "80";
  t.host_header = std::string(u.encoded_host_and_port());
  t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  return t;
}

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

// A cancelled task unwinds instead of turning its cancellation into an answer.
void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  if (ec == beast::http::error::body_limit) return "answer too large";
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof)
    return "connection closed before an answer";
  std::string m = ec.message();
  if (!m.empty()) m[0] = text::ascii_lower(m[0]);
  return m;
}

using Clock = std::chrono::steady_clock;

asio::awaitable<std::expected<tcp::resolver::results_type, TransportError>> resolve(const Target& t,
                                                                                    Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, until);
  auto outcome = co_await (resolver.async_resolve(t.host, t.port, kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return std::unexpected(TransportError{"timed out"});
  auto [ec, results] = std::get<0>(std::move(outcome));
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(TransportError{"cannot resolve " + t.host + ": " + describe(ec)});
  co_return results;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}

asio::awaitable<std::expected<Response, TransportError>> Client::send(Request request) const {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  const auto start = Clock::now();
  const auto deadline = start + request.timeout;
  const auto connect_deadline = std::min(deadline, start + options_.connect_timeout);

  auto results = co_await resolve(*target, connect_deadline);
  if (!results) co_return std::unexpected(results.error());

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(connect_deadline);
  auto [cec, _] = co_await stream.async_connect(*results, kTuple);
  rethrow_if_cancelled(cec);
  if (cec) co_return std::unexpected(TransportError{describe(cec)});

  beast::http::request<beast::http::string_body> req{verb(request.method), target->path_and_query, 11};
  req.set(beast::http::field::host, target->host_header);
  if (!options_.user_agent.empty()) req.set(beast::http::field::user_agent, options_.user_agent);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  if (request.body) {
    if (!request.content_type.empty()) req.set(beast::http::field::content_type, request.content_type);
    req.body() = std::move(*request.body);
  }
  req.keep_alive(false);
  req.prepare_payload();

  stream.expires_at(deadline);
  auto [wec, __] = co_await beast::http::async_write(stream, req, kTuple);
  rethrow_if_cancelled(wec);
  if (wec) co_return std::unexpected(TransportError{describe(wec)});

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(options_.max_body);
  auto [rec, ___] = co_await beast::http::async_read(stream, buffer, parser, kTuple);
  rethrow_if_cancelled(rec);
  if (rec) co_return std::unexpected(TransportError{describe(rec)});

  auto& res = parser.get();
  Response out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace quillory_base::net::http
