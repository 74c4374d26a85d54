#include "base/net/websocket.h"

#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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
#include <boost/beast/websocket/stream.hpp>

#include "base/sys/sys.h"

namespace quillory_base::net::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A cancelled task unwinds instead of turning its cancellation into a result.
void rethrow_if_cancelled(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

bool is_closed(const error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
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
  explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) {}
  beast::websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<std::expected<void, Error>> Connection::send_binary(std::span<const std::byte> data) {
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Message, Error>> Connection::read() {
  impl_->read_buffer.clear();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->read_buffer, kTuple);
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  Message m;
  m.binary = impl_->ws.got_binary();
  m.data = beast::buffers_to_string(impl_->read_buffer.data());
  co_return m;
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
  impl->ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [aec] = co_await impl->ws.async_accept(req, kTuple);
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

}  // namespace quillory_base::net::websocket
