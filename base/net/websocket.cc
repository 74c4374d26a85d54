#include "base/net/websocket.h"

#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/net/internal/connect.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_base::net::websocket {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::rethrow_if_cancelled;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_closed(const error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

Error error_of(const error_code& ec) { return Error{ec.message(), is_closed(ec)}; }

asio::awaitable<void> refuse(beast::tcp_stream& stream, bhttp::status status) {
  bhttp::response<bhttp::empty_body> res(status, 11);
  res.set(bhttp::field::connection, "close");
  res.content_length(0);
  (void)co_await bhttp::async_write(stream, res, kTuple);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct Connection::Impl {
  using Plain = beast::websocket::stream<internal::PlainStream>;
  using Tls = beast::websocket::stream<internal::TlsStream>;

  explicit Impl(beast::tcp_stream stream) : ws(std::in_place_type<Plain>, std::move(stream)) {}
  explicit Impl(internal::Stream stream)
      : ws(std::visit(
            [](auto& s) -> std::variant<Plain, Tls> {
              using S = std::decay_t<decltype(s)>;
              if constexpr (std::is_same_v<S, internal::PlainStream>) {
                return std::variant<Plain, Tls>(std::in_place_type<Plain>, std::move(s));
              } else {
                return std::variant<Plain, Tls>(std::in_place_type<Tls>, std::move(s));
              }
            },
            stream)) {}

  std::variant<Plain, Tls> ws;
  beast::flat_buffer read_buffer;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

template <class Ws>
asio::awaitable<std::expected<void, Error>> write_message(Ws& ws, bool binary, asio::const_buffer data) {
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(data, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::expected<void, Error>{};
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> send_ping(Ws& ws) {
  auto [ec] = co_await ws.async_ping({}, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::expected<void, Error>{};
}

template <class Ws>
asio::awaitable<std::expected<Message, Error>> read_message(Ws& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  Message m;
  m.binary = ws.got_binary();
  m.data = beast::buffers_to_string(buffer.data());
  co_return m;
}

template <class Ws>
asio::awaitable<std::expected<void, Error>> close_stream(Ws& ws) {
  auto [ec] = co_await ws.async_close(beast::websocket::close_code::normal, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::expected<void, Error>{};
}

}  // namespace

asio::awaitable<std::expected<void, Error>> Connection::send_binary(std::span<const std::byte> data) {
  const asio::const_buffer buffer(data.data(), data.size());
  if (auto* p = std::get_if<Impl::Plain>(&impl_->ws)) co_return co_await write_message(*p, true, buffer);
  co_return co_await write_message(std::get<Impl::Tls>(impl_->ws), true, buffer);
}

asio::awaitable<std::expected<void, Error>> Connection::send_text(std::string_view text) {
  const asio::const_buffer buffer(text.data(), text.size());
  if (auto* p = std::get_if<Impl::Plain>(&impl_->ws)) co_return co_await write_message(*p, false, buffer);
  co_return co_await write_message(std::get<Impl::Tls>(impl_->ws), false, buffer);
}

asio::awaitable<std::expected<void, Error>> Connection::ping() {
  if (auto* p = std::get_if<Impl::Plain>(&impl_->ws)) co_return co_await send_ping(*p);
  co_return co_await send_ping(std::get<Impl::Tls>(impl_->ws));
}

asio::awaitable<std::expected<Message, Error>> Connection::read() {
  if (auto* p = std::get_if<Impl::Plain>(&impl_->ws)) co_return co_await read_message(*p, impl_->read_buffer);
  co_return co_await read_message(std::get<Impl::Tls>(impl_->ws), impl_->read_buffer);
}

asio::awaitable<std::expected<void, Error>> Connection::close() {
  if (auto* p = std::get_if<Impl::Plain>(&impl_->ws)) co_return co_await close_stream(*p);
  co_return co_await close_stream(std::get<Impl::Tls>(impl_->ws));
}

void Connection::on_control(std::function<void()> seen) {
  std::visit(
      [&](auto& ws) {
        ws.control_callback([seen = std::move(seen)](beast::websocket::frame_type kind, beast::string_view) {
          if (kind != beast::websocket::frame_type::close && seen) seen();
        });
      },
      impl_->ws);
}

void Connection::set_read_limit(std::size_t bytes) {
  std::visit([bytes](auto& ws) { ws.read_message_max(bytes); }, impl_->ws);
}

asio::awaitable<std::expected<Connection, Error>> handshake(tcp::socket socket, Admit admit) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kHandshakeLimit);
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(kMaxRequestHead);
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  rethrow_if_cancelled(rec);
  if (rec) {
    if (!is_closed(rec) && rec != beast::error::timeout) co_await refuse(stream, bhttp::status::bad_request);
    co_return std::unexpected(error_of(rec));
  }
  auto& req = parser.get();
  if (!beast::websocket::is_upgrade(req)) {
    co_await refuse(stream, bhttp::status::bad_request);
    co_return std::unexpected(Error{"not a WebSocket upgrade", false});
  }
  UpgradeRequest up;
  up.target = std::string(req.target());
  if (auto it = req.find(bhttp::field::origin); it != req.end()) up.origin = std::string(it->value());
  if (!admit || !admit(up)) {
    co_await refuse(stream, bhttp::status::forbidden);
    co_return std::unexpected(Error{"upgrade refused", false});
  }
  stream.expires_never();
  auto impl = std::make_unique<Connection::Impl>(std::move(stream));
  auto& ws = std::get<Connection::Impl::Plain>(impl->ws);
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [aec] = co_await ws.async_accept(req, kTuple);
  rethrow_if_cancelled(aec);
  if (aec) co_return std::unexpected(error_of(aec));
  co_return Connection(std::move(impl));
}

std::expected<Listener, std::string> Listener::bind(const asio::any_io_executor& ex, std::string_view address,
                                                    std::uint16_t port) {
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected("invalid listen address `" + std::string(address) + "`");
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  return Listener(std::move(acceptor), bound);
}

asio::awaitable<std::expected<tcp::socket, std::error_code>> Listener::accept() {
  auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(quillory_base::sys::os_error(ec.value()));
  co_return std::move(socket);
}

namespace {

// Completes the upgrade on an open stream: Beast writes the request (with a
// fresh random key), reads the answer and checks its accept value.
template <class Ws>
asio::awaitable<std::expected<void, OpenError>> upgrade(Ws& ws, const internal::Target& target,
                                                        const std::string& user_agent,
                                                        const std::vector<http::Header>& headers) {
  ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
    if (!user_agent.empty()) req.set(bhttp::field::user_agent, user_agent);
    for (const auto& h : headers) req.insert(h.name, h.value);
  }));
  beast::websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, target.host_header, target.path_and_query, kTuple);
  rethrow_if_cancelled(ec);
  if (ec == beast::websocket::error::upgrade_declined) {
    const auto status = static_cast<std::uint16_t>(answer.result_int());
    co_return std::unexpected(OpenError{.status = status, .text = "the server answered " + std::to_string(status)});
  }
  if (ec == beast::websocket::error::bad_sec_accept || ec == beast::websocket::error::no_sec_accept)
    co_return std::unexpected(OpenError{.bad_accept = true, .text = "bad WebSocket accept key"});
  if (ec) co_return std::unexpected(OpenError{.text = internal::describe(ec)});
  // The connection is the owner's now: no deadline of the opening stays on it.
  beast::get_lowest_layer(ws).expires_never();
  co_return std::expected<void, OpenError>{};
}

}  // namespace

asio::awaitable<std::expected<Connection, OpenError>> open(const http::Client& client, std::string url,
                                                           std::vector<http::Header> headers,
                                                           std::chrono::milliseconds limit) {
  auto target = internal::parse_target(url);
  if (!target) co_return std::unexpected(OpenError{.text = target.error().text});
  const auto deadline = internal::Clock::now() + limit;
  auto stream = co_await internal::open_stream(client, *target, deadline);
  if (!stream) co_return std::unexpected(OpenError{.text = stream.error().text});
  auto impl = std::make_unique<Connection::Impl>(std::move(*stream));
  std::expected<void, OpenError> upgraded;
  if (auto* p = std::get_if<Connection::Impl::Plain>(&impl->ws)) {
    upgraded = co_await upgrade(*p, *target, client.options().user_agent, headers);
  } else {
    upgraded = co_await upgrade(std::get<Connection::Impl::Tls>(impl->ws), *target, client.options().user_agent,
                                headers);
  }
  if (!upgraded) {
    upgraded.error().connected = true;
    co_return std::unexpected(std::move(upgraded.error()));
  }
  co_return Connection(std::move(impl));
}

}  // namespace quillory_base::net::websocket
