#include "app/play/viewer.h"

#include <sodium.h>

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shell/assets.h"
#include "base/log/log.h"
#include "base/net/websocket.h"
#include "base/rt/time.h"
#include "core/crypto/secret.h"
#include "core/service/media/intake.h"

namespace quillory::play::viewer {

namespace asio = boost::asio;
namespace rt = quillory_base::rt;
namespace ws = quillory_base::net::websocket;
namespace intake = quillory_core::service::media::intake;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char kLoopback[] = "127.0.0.1";

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::viewer");
  return log;
}

// Whether an upgrade asks for this play's path from the app's page. The
// token is compared in constant time.
bool admitted(const ws::UpgradeRequest& r, const std::string& path) {
  if (r.origin != std::optional<std::string>(std::string(shell::assets::kOrigin))) return false;
  const auto as_bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return quillory_core::crypto::ct_equal(as_bytes(r.target), as_bytes(path));
}

// Receives datagrams until the socket fails. After each wake-up it takes
// every datagram already queued without waiting again. Only the first
// loopback sender is heard: the play's session loop, which sends first.
asio::awaitable<void> pump(udp::socket socket, DatagramSender tx) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  intake::SourceLatch latch;
  for (;;) {
    auto [wec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    if (wec == asio::error::operation_aborted) throw boost::system::system_error(wec);
    if (wec) co_return;
    for (;;) {
      error_code ec;
      udp::endpoint from;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return;
      if (!from.address().is_v4()) continue;
      if (!latch.accept(socket.native_handle(), *reinterpret_cast<const sockaddr_in*>(from.data()))) continue;
      tx.send(std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + static_cast<long>(n)));
    }
  }
}

// Sends every datagram of the channel to the page (or what `message` makes
// of it) until the channel closes or a send fails.
asio::awaitable<void> forward(ws::Connection& conn, rt::BroadcastReceiver<Datagram>& rx, const PageMessage& message) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().kind != rt::BroadcastRecvError::Lagged) co_return;
      logger()->warn("viewer ws lagged — dropped {} datagrams", next.error().lost);
      continue;
    }
    const auto& bytes = **next;
    if (!message) {
      if (!co_await conn.send_binary(std::as_bytes(std::span(bytes)))) co_return;
      continue;
    }
    auto made = message(bytes);
    if (made && !co_await conn.send_binary(std::as_bytes(std::span(*made)))) co_return;
  }
}

// Reads and ignores the page's messages until it closes or the read fails.
asio::awaitable<void> drain(ws::Connection& conn) {
  for (;;) {
    auto m = co_await conn.read();
    if (!m) co_return;
  }
}

asio::awaitable<void> client(asio::ip::tcp::socket socket, rt::BroadcastReceiver<Datagram> rx,
                             std::string path, PageMessage message, rt::Clock& clock) {
  // Each message goes out at once rather than waiting for the page's
  // acknowledgement of the one before.
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto admit = [path = std::move(path)](const ws::UpgradeRequest& r) { return admitted(r, path); };
  auto conn = co_await rt::timeout(clock, kUpgradeLimit, ws::handshake(std::move(socket), std::move(admit)));
  if (!conn || !*conn) co_return;
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (forward(**conn, rx, message) || drain(**conn));
  } catch (const asio::multiple_exceptions& e) {
    // Both halves were cancelled together (the relay is going away): end
    // as one cancelled task, not as a failure.
    std::rethrow_exception(e.first_exception());
  }
}

// Accept errors after which the listener itself is fine: the process or the
// system is out of descriptors, or one client went away before it was taken.
bool passing(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::connection_aborted;
}

asio::awaitable<void> accept_loop(ws::Listener listener, DatagramSender tx, std::string path, PageFilter filter,
                                  rt::Clock& clock) {
  rt::TaskSet clients(co_await asio::this_coro::executor);
  bool failing = false;  // the last accept failed with a passing error, and that was logged
  for (;;) {
    auto socket = co_await listener.accept();
    if (!socket && passing(socket.error())) {
      if (!std::exchange(failing, true))
        logger()->warn("viewer ws: accept failed, retrying error={}", socket.error().message());
      co_await rt::sleep_for(clock, kAcceptBackoff);
      continue;
    }
    if (!socket) {
      logger()->warn("viewer ws: accept failed, no more pages error={}", socket.error().message());
      co_return;  // the clients end with `clients`
    }
    failing = false;
    clients.reap();
    // Subscribed at the accept: the page gets what arrives from now on.
    clients.spawn(client(std::move(*socket), tx.subscribe(), path, filter ? filter() : PageMessage{}, clock),
                  "viewer ws client");
  }
}

std::expected<udp::socket, std::string> open_udp(const asio::any_io_executor& ex) {
  udp::socket socket(ex);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::make_address_v4(kLoopback), 0), ec);
  if (ec) return std::unexpected(ec.message());
  return socket;
}

}  // namespace

std::string new_token() {
  std::array<std::uint8_t, kTokenBytes> raw{};
  quillory_core::crypto::random_bytes(raw);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(kTokenBytes, kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), kVariant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  quillory_core::crypto::secure_zero(raw);
  return out;
}

std::expected<Relay, std::string> relay(rt::TaskSet& tasks, std::string token, PageFilter filter) {
  return relay_on(rt::system_clock(), tasks, std::move(token), std::move(filter));
}

std::expected<Relay, std::string> relay_on(rt::Clock& clock, rt::TaskSet& tasks, std::string token,
                                           PageFilter filter) {
  const auto& ex = tasks.executor();
  auto socket = open_udp(ex);
  if (!socket) return std::unexpected(socket.error());
  error_code ec;
  const std::uint16_t udp_port = socket->local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  auto listener = ws::Listener::bind(ex, kLoopback, 0);
  if (!listener) return std::unexpected(listener.error());
  const std::uint16_t ws_port = listener->port();

  auto [tx, first] = rt::Broadcast<Datagram>::make(kChannelCapacity);
  first = rt::BroadcastReceiver<Datagram>();  // pages subscribe as they come
  tasks.spawn(pump(std::move(*socket), tx), "viewer relay pump");
  tasks.spawn(accept_loop(std::move(*listener), tx, "/" + std::move(token), std::move(filter), clock),
              "viewer relay accept");
  return Relay{udp_port, ws_port, std::move(tx)};
}

}  // namespace quillory::play::viewer
