#include "base/net/http.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/ssl.h>

#include "base/net/internal/connect.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_base::net::http {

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

// The head of a request as Beast writes it: host, user agent, the caller's
// headers, one request per connection.
template <class Body>
beast::http::request<Body> head_of(const Request& request, const internal::Target& target,
                                   const ClientOptions& options) {
  beast::http::request<Body> req{verb(request.method), target.path_and_query, 11};
  req.set(beast::http::field::host, target.host_header);
  if (!options.user_agent.empty()) req.set(beast::http::field::user_agent, options.user_agent);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  req.keep_alive(false);
  return req;
}

// A request's body as Beast writes it: a view of the Request's own bytes (or
// of the caller's), which outlive the exchange, so that no copy of a body is
// made here.
using OutBody = beast::http::span_body<const char>;
using OutRequest = beast::http::request<OutBody>;

OutRequest build(const Request& request, const internal::Target& target, const ClientOptions& options) {
  auto req = head_of<OutBody>(request, target, options);
  std::optional<std::string_view> body = request.borrowed_body;
  if (!body && request.body) body = *request.body;
  if (body) {
    if (!request.content_type.empty()) req.set(beast::http::field::content_type, request.content_type);
    req.body() = OutBody::value_type(body->data(), body->size());
  }
  req.prepare_payload();
  return req;
}

// A peer that goes away in the middle of the answer cut it short (with TLS,
// without close_notify): a partial body is never taken for the whole.
bool cut_short(const boost::system::error_code& ec) {
  return ec == beast::http::error::partial_message || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
void close(Stream& stream) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Whether bytes wait on the connection's socket (for TLS, not yet decrypted).
template <class Stream>
bool waiting(Stream& stream) {
  boost::system::error_code ec;
  return beast::get_lowest_layer(stream).socket().available(ec) > 0 && !ec;
}

template <class Fields>
Response head_answer(const beast::http::response_header<Fields>& res) {
  Response out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// Reads the whole answer by the stream's deadline, then closes the
// connection. The answer's length is known when it is complete, so no TLS
// close_notify exchange follows that a silent peer could stall.
template <class Stream>
asio::awaitable<std::expected<Response, TransportError>> read_answer(Stream& stream, const ClientOptions& options) {
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(options.max_body);
  auto [rec, __] = co_await beast::http::async_read(stream, buffer, parser, kTuple);
  rethrow_if_cancelled(rec);
  close(stream);
  const bool cut = cut_short(rec);
  const bool body_failed = cut || rec == beast::http::error::body_limit;
  const bool keep_head = body_failed && options.keep_status_without_body && parser.is_header_done();
  if (cut && !keep_head) co_return std::unexpected(TransportError{"answer cut short"});
  if (rec && !keep_head) co_return std::unexpected(TransportError{describe(rec)});

  auto& res = parser.get();
  Response out = head_answer(res.base());
  if (keep_head) {
    out.body_complete = false;  // a partial body is never handed out
  } else {
    out.body = std::move(res.body());
  }
  co_return out;
}

// Sets the connection's deadline and writes the whole request; the failure,
// or none.
template <class Stream>
asio::awaitable<std::optional<TransportError>> write_request(Stream& stream, OutRequest& req,
                                                             Clock::time_point deadline) {
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec, _] = co_await beast::http::async_write(stream, req, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return TransportError{describe(ec)};
  co_return std::nullopt;
}

// Writes `bytes` (a buffer sequence); the failure, or none.
template <class Stream, class Buffers>
asio::awaitable<std::optional<TransportError>> write_bytes(Stream& stream, const Buffers& bytes) {
  auto [ec, _] = co_await asio::async_write(stream, bytes, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return TransportError{describe(ec)};
  co_return std::nullopt;
}

// Writes the request and reads the whole answer by `deadline`.
template <class Stream>
asio::awaitable<std::expected<Response, TransportError>> exchange(Stream& stream, OutRequest& req,
                                                                  const ClientOptions& options,
                                                                  Clock::time_point deadline) {
  if (auto failed = co_await write_request(stream, req, deadline)) co_return std::unexpected(std::move(*failed));
  co_return co_await read_answer(stream, options);
}

// Writes the head, then each piece of `source` as a chunk and the last
// chunk, then reads the whole answer, all by `deadline`. A failing source
// closes the connection before the last chunk.
template <class Stream>
asio::awaitable<std::expected<Response, TransportError>> exchange_streamed(
    Stream& stream, beast::http::request<beast::http::empty_body>& req, const BodySource& source,
    const ClientOptions& options, Clock::time_point deadline) {
  beast::get_lowest_layer(stream).expires_at(deadline);
  beast::http::request_serializer<beast::http::empty_body> head(req);
  auto [hec, _] = co_await beast::http::async_write_header(stream, head, kTuple);
  rethrow_if_cancelled(hec);
  if (hec) co_return std::unexpected(TransportError{describe(hec)});
  for (;;) {
    auto piece = co_await source();
    if (!piece) {
      close(stream);
      co_return std::unexpected(TransportError{std::move(piece.error())});
    }
    if (piece->empty()) break;
    const auto chunk = beast::http::make_chunk(asio::buffer(*piece));  // a local: g++ 12 and temporaries in co_await
    if (auto failed = co_await write_bytes(stream, chunk)) co_return std::unexpected(std::move(*failed));
  }
  const auto last = beast::http::make_chunk_last();
  if (auto failed = co_await write_bytes(stream, last)) co_return std::unexpected(std::move(*failed));
  co_return co_await read_answer(stream, options);
}

// Writes the request, reads the answer's head, and hands its body on piece
// by piece to the sink `on_head` gives (or into Response::body), all by
// `deadline`.
template <class Stream>
asio::awaitable<std::expected<Response, TransportError>> exchange_received(
    Stream& stream, OutRequest& req, const HeadHandler& on_head,
    const ClientOptions& options, Clock::time_point deadline) {
  if (auto failed = co_await write_request(stream, req, deadline)) co_return std::unexpected(std::move(*failed));

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::buffer_body> parser;
  parser.body_limit(boost::none);  // the sink bounds a streamed body, max_body a whole one
  auto [hec, __] = co_await beast::http::async_read_header(stream, buffer, parser, kTuple);
  rethrow_if_cancelled(hec);
  if (hec) {
    close(stream);
    co_return std::unexpected(TransportError{cut_short(hec) ? "answer cut short" : describe(hec)});
  }
  Response out = head_answer(parser.get().base());
  auto sink = co_await on_head(out);
  if (!sink) {
    close(stream);
    co_return std::unexpected(TransportError{std::move(sink.error())});
  }
  // Reads take the room the buffer has: after a small head it would read
  // the body a few hundred bytes at a time.
  buffer.reserve(kStreamPiece);
  std::vector<char> piece(kStreamPiece);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    // The piece takes what has arrived and what keeps arriving without a
    // wait, so that a slow body is handed on as it comes and a fast one in
    // whole pieces.
    boost::system::error_code rec;
    do {
      auto [ec, ___] = co_await beast::http::async_read_some(stream, buffer, parser, kTuple);
      rec = ec == beast::http::error::need_buffer ? boost::system::error_code() : ec;
    } while (!rec && !parser.is_done() && body.size > 0 && waiting(stream));
    rethrow_if_cancelled(rec);
    if (rec) {
      close(stream);
      co_return std::unexpected(TransportError{cut_short(rec) ? "answer cut short" : describe(rec)});
    }
    const std::string_view got(piece.data(), piece.size() - parser.get().body().size);
    if (got.empty()) continue;
    if (!*sink) {
      if (out.body.size() + got.size() > options.max_body) {
        close(stream);
        co_return std::unexpected(TransportError{describe(beast::http::error::body_limit)});
      }
      out.body.append(got);
      continue;
    }
    if (auto taken = co_await (*sink)(got); !taken) {
      close(stream);
      co_return std::unexpected(TransportError{std::move(taken.error())});
    }
  }
  close(stream);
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

namespace {

// `op` within `limit` on `clock`: "timed out" when the limit passes first (the
// operation is cancelled and has ended by then). Without a clock, `op` as it
// is, bounded by the connection's own timers.
template <class T>
asio::awaitable<std::expected<T, TransportError>> within(rt::Clock* clock, rt::Clock::duration limit,
                                                        asio::awaitable<std::expected<T, TransportError>> op) {
  if (clock == nullptr) co_return co_await std::move(op);
  auto bounded = co_await rt::timeout(*clock, limit, std::move(op));
  if (!bounded) co_return std::unexpected(TransportError{"timed out"});
  co_return std::move(*bounded);
}

// Connects for `request` under `client`'s policy and runs `exchange(stream,
// target, deadline)` on the plain or TLS stream; an https answer carries the
// server's key.
template <class Exchange>
asio::awaitable<std::expected<Response, TransportError>> connected(const Client& client, const Request& request,
                                                                   Exchange exchange) {
  if (client.setup_error()) co_return std::unexpected(TransportError{*client.setup_error()});
  if (const auto name = unsafe_header(request, client.options())) {
    co_return std::unexpected(TransportError{"header `" + std::string(*name) + "` holds a line break or NUL"});
  }
  auto target = internal::parse_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  // On the request's clock the limits are its timers and the connection's
  // deadlines stay at never.
  rt::Clock* const clock = request.clock;
  const auto start = Clock::now();
  const auto deadline = clock ? Clock::time_point::max() : start + request.timeout;
  const auto connect_deadline = clock ? deadline : std::min(deadline, start + client.options().connect_timeout);
  const auto clock_start = clock ? clock->now() : rt::Clock::time_point();
  const auto left = [&] { return clock ? request.timeout - (clock->now() - clock_start) : rt::Clock::duration(); };

  const rt::Clock::duration connect_limit = std::min(request.timeout, client.options().connect_timeout);
  auto opening = within(clock, connect_limit, internal::open_stream(client, *target, connect_deadline));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  if (auto* plain = std::get_if<internal::PlainStream>(&*stream)) {
    auto exchanging = within(clock, left(), exchange(*plain, *target, deadline));
    co_return co_await std::move(exchanging);
  }
  auto& tls = std::get<internal::TlsStream>(*stream);
  const auto key = internal::server_key(tls.native_handle());
  auto exchanging = within(clock, left(), exchange(tls, *target, deadline));
  auto answer = co_await std::move(exchanging);
  if (answer) answer->server_key = key;
  co_return answer;
}

}  // namespace

// The lambdas below are coroutines that `connected` awaits while it holds
// them, so their captures outlive every suspension.
using Answer = std::expected<Response, TransportError>;

asio::awaitable<Answer> Client::send(Request request) const {
  co_return co_await connected(*this, request,
                               [&](auto& stream, const internal::Target& target,
                                   Clock::time_point deadline) -> asio::awaitable<Answer> {
                                 auto req = build(request, target, options_);
                                 co_return co_await exchange(stream, req, options_, deadline);
                               });
}

asio::awaitable<Answer> Client::receive(Request request, HeadHandler on_head) const {
  co_return co_await connected(*this, request,
                               [&](auto& stream, const internal::Target& target,
                                   Clock::time_point deadline) -> asio::awaitable<Answer> {
                                 request.body.reset();
                                 request.borrowed_body.reset();
                                 auto req = build(request, target, options_);
                                 co_return co_await exchange_received(stream, req, on_head, options_, deadline);
                               });
}

asio::awaitable<Answer> Client::send_streamed(Request request, BodySource source) const {
  co_return co_await connected(*this, request,
                               [&](auto& stream, const internal::Target& target,
                                   Clock::time_point deadline) -> asio::awaitable<Answer> {
                                 auto req = head_of<beast::http::empty_body>(request, target, options_);
                                 if (!request.content_type.empty())
                                   req.set(beast::http::field::content_type, request.content_type);
                                 req.chunked(true);
                                 co_return co_await exchange_streamed(stream, req, source, options_, deadline);
                               });
}

}  // namespace quillory_base::net::http

namespace quillory_base::net::internal {

boost::asio::ssl::context* ClientAccess::tls_context(const http::Client& client) {
  return client.tls_ ? &client.tls_->ctx : nullptr;
}

}  // namespace quillory_base::net::internal
