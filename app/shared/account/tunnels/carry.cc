#include "app/shared/account/tunnels/carry.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/shared/account/link.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/forward/tcp_io.h"
#include "core/tunnel/socket.h"

namespace quillory::account::tunnels::carry {

namespace shared = quillory_core::tunnel::carry;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::tunnels::carry"); }

// Ends the session when the network changes.
asio::awaitable<std::string> network_watch(netwatch::Receiver& changes) {
  co_await netwatch::changed(changes);
  co_return "the network changed";
}

// Throws operation_aborted once the task was cancelled: an operation that
// turns a cancellation into a plain failure must not be acted on.
asio::awaitable<void> checkpoint() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<Connection>> connect_forward(Target target, rt::Clock& clock) {
  auto reaching = shared::reach({target.host, target.port, target.tls}, clock);
  auto connection = co_await std::move(reaching);
  if (!connection) co_return std::nullopt;
  co_return std::move(*connection);
}

namespace {

// A TLS connection to a local target as a forwarded connection's end.
class TlsIo final : public quillory_core::forward::Io {
 public:
  explicit TlsIo(TlsStream stream) : s_(std::make_shared<Shared>(std::move(stream))) {}
  ~TlsIo() override {
    // Pending operations end with an error; the strand keeps the stream
    // alive until they have.
    asio::post(s_->strand, [s = s_] {
      boost::system::error_code ignored;
      s->stream.lowest_layer().close(ignored);
    });
  }

  asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto reading = asio::co_spawn(
        s_->strand,
        [s = s_, n = buf.size()]() -> asio::awaitable<std::vector<std::uint8_t>> {
          std::vector<std::uint8_t> got(n);
          auto [ec, len] = co_await s->stream.async_read_some(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
          got.resize(ec ? 0 : len);
          co_return got;
        },
        asio::use_awaitable);
    std::vector<std::uint8_t> got = co_await std::move(reading);
    std::copy(got.begin(), got.end(), buf.begin());
    co_return got.size();
  }

  asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    auto writing = asio::co_spawn(
        s_->strand,
        [s = s_, copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]() -> asio::awaitable<std::size_t> {
          auto [ec, len] = co_await s->stream.async_write_some(asio::buffer(copy), asio::as_tuple(asio::use_awaitable));
          co_return ec ? 0 : len;
        },
        asio::use_awaitable);
    co_return co_await std::move(writing);
  }

  // The target reads its end and may still answer.
  void shutdown_write() override {
    asio::post(s_->strand, [s = s_] {
      boost::system::error_code ignored;
      s->stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  void abort() override {
    boost::system::error_code ignored;
    s_->stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  }

 private:
  struct Shared {
    explicit Shared(TlsStream s) : strand(asio::make_strand(s.get_executor())), stream(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    TlsStream stream;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace

std::unique_ptr<quillory_core::forward::Io> forward_io(Connection connection) {
  if (auto* plain = std::get_if<tcp::socket>(&connection)) return quillory_core::forward::tcp_io(std::move(*plain));
  return std::make_unique<TlsIo>(std::move(std::get<TlsStream>(connection)));
}

asio::awaitable<void> carry(std::optional<Target> target, mux::Incoming incoming, rt::Clock& clock) {
  std::optional<shared::Endpoint> endpoint;
  if (target) endpoint = shared::Endpoint{target->host, target->port, target->tls};
  auto report = [](shared::Failure failure, const shared::Endpoint& at) {
    const Target where{at.host, at.port, at.tls};
    if (failure == shared::Failure::Unreachable) {
      logger()->debug("tunnels: the target did not accept the connection (target: {})", where.url());
    } else {
      logger()->debug("tunnels: the TLS handshake with the target failed (target: {})", where.url());
    }
  };
  auto carrying = shared::carry(std::move(endpoint), std::move(incoming), clock, report);
  co_await std::move(carrying);
}

asio::awaitable<std::string> serve(ws::Connection& socket, mux::Mux& mux, mux::Outbox& outbox,
                                   netwatch::Receiver& changes, AppHandle app,
                                   std::vector<rt::Task<void>>& streams) {
  assert(app.account != nullptr);
  auto on_incoming = [&streams, app](mux::Incoming incoming) {
    std::optional<Target> target = target_of(*app.account, incoming.target_id());
    std::erase_if(streams, [](const rt::Task<void>& t) { return t.is_finished(); });
    streams.push_back(rt::spawn(app.executor, carry(std::move(target), std::move(incoming), *app.clock),
                                "tunnel-stream"));
  };
  std::vector<asio::awaitable<std::string>> also;
  also.push_back(network_watch(changes));
  auto serving = quillory_core::tunnel::socket::serve(
      socket, mux, outbox, {.silence = kReadDeadline, .ping_every = kPingInterval}, *app.clock,
      std::move(on_incoming), std::move(also));
  co_return co_await std::move(serving);
}

asio::awaitable<void> run(AppHandle app) {
  assert(app.account != nullptr);
  Account& a = *app.account;
  rt::Clock::duration retry = kFirstRetry;
  std::vector<rt::Task<void>> streams;  // owned here: they end with the task
  for (;;) {
    // An attempt, with the signed-in account's credentials.
    set_socket(a, SocketState::Connecting);
    const auto creds = credentials(a);
    if (!creds) {
      set_socket(a, SocketState::Off);
      co_return;
    }
    auto opening = link::open_path(creds->server, creds->token, std::string(kPath));
    auto opened = co_await std::move(opening);
    co_await checkpoint();
    if (!opened && opened.error().status == 401) {
      set_socket(a, SocketState::Off);
      co_return;
    }
    if (!opened && opened.error().status == 404) {
      logger()->info("tunnels: the account server has no public tunnels");
      server_has_none(a);
      co_return;
    }
    if (!opened) {
      logger()->info("tunnels: no tunnel socket (error: {}, backoff: {} s)", opened.error().message,
                     std::chrono::duration<double>(retry).count());
    } else {
      // Online until the socket stops.
      logger()->info("tunnels: the tunnel socket is online");
      set_socket(a, SocketState::Online);
      retry = kFirstRetry;
      auto [mux, outbox] = mux::Mux::create(app.executor, *app.clock, /*accept=*/true, mux::kCarrierMaxStreams);
      auto changes = app.state->network_watch.subscribe();
      auto serving = serve(*opened, mux, outbox, changes, app, streams);
      const std::string end = co_await std::move(serving);
      mux.close();
      co_await checkpoint();
      opened = std::unexpected(link::OpenError{});  // the socket goes without a close message
      logger()->info("tunnels: the tunnel socket closed (end: {})", end);
    }
    // The wait before the next attempt, cut short by a network change.
    set_socket(a, SocketState::Connecting);
    auto sleeping = app.state->network_watch.sleep_or_change(*app.clock, retry);
    const bool moved = co_await std::move(sleeping);
    retry = moved ? rt::Clock::duration(kFirstRetry) : std::min<rt::Clock::duration>(retry * 2, kMaxRetry);
  }
}

}  // namespace quillory::account::tunnels::carry
