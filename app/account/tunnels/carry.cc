#include "app/account/tunnels/carry.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/account/link.h"
#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "core/forward/tcp_io.h"
#include "proto/tunnel/pipe.h"

namespace quillory::account::tunnels::carry {

namespace asio = boost::asio;
namespace reset_code = quillory_proto::tunnel::reset_code;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::tunnels::carry"); }

// ---- reaching a target

// TCP to the target, resolved and connected within kConnectLimit.
asio::awaitable<std::optional<tcp::socket>> connect_tcp(const Target& target, rt::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::socket> out;
  auto connecting = [&]() -> asio::awaitable<void> {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    tcp::socket socket(ex);
    auto [cec, at] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)at;
    if (cec) co_return;
    out.emplace(std::move(socket));
  };
  auto bounded = rt::timeout(clock, kConnectLimit, connecting());
  auto in_time = co_await std::move(bounded);
  if (!in_time || !out) co_return std::nullopt;
  boost::system::error_code ignored;
  out->set_option(tcp::no_delay(true), ignored);  // a failure only costs latency
  co_return std::move(out);
}

// The TLS handshake on a connected socket within kHandshakeLimit.
asio::awaitable<std::optional<TlsStream>> handshake(tcp::socket socket, const Target& target, rt::Clock& clock) {
  asio::ssl::context* context = tls_connector();
  if (context == nullptr) co_return std::nullopt;
  auto stream = std::make_unique<TlsStream>(std::move(socket), *context);
  if (auto name = server_name(target.host)) SSL_set_tlsext_host_name(stream->native_handle(), name->c_str());
  bool ok = false;
  auto shaking = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    ok = !ec;
  };
  auto bounded = rt::timeout(clock, kHandshakeLimit, shaking());
  auto in_time = co_await std::move(bounded);
  if (!in_time || !ok) co_return std::nullopt;
  co_return std::move(*stream);
}

// Ends the writing side of a target connection: the target reads its end
// and may still answer.
struct ShutdownSend {
  asio::awaitable<void> operator()(tcp::socket& s) const {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  asio::awaitable<void> operator()(TlsStream& s) const {
    now(s);
    co_return;
  }
  static bool now(TlsStream& s) {
    boost::system::error_code ignored;
    s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    return !ignored;
  }
};

// ---- one open socket

struct Ending {
  std::optional<std::string> reason;
};

asio::awaitable<void> read_loop(ws::Connection& socket, mux::Mux& mux, AppHandle app,
                                std::vector<rt::Task<void>>& streams, rt::Clock::time_point& last, Ending& end) {
  for (;;) {
    auto reading = socket.read();
    auto got = co_await std::move(reading);
    if (!got) {
      end.reason = got.error().closed ? std::string("the server closed it") : got.error().text;
      co_return;
    }
    last = app.clock->now();
    if (!got->binary) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(got->data.data());
    auto incoming = mux.on_frame(std::span<const std::uint8_t>(bytes, got->data.size()));
    if (!incoming) continue;
    std::optional<Target> target = target_of(incoming->target_id());
    std::erase_if(streams, [](const rt::Task<void>& t) { return t.is_finished(); });
    streams.push_back(rt::spawn(app.executor, carry(std::move(target), std::move(*incoming), *app.clock),
                                "tunnel-stream"));
  }
}

asio::awaitable<void> deadline_watch(AppHandle app, const rt::Clock::time_point& last, Ending& end) {
  for (;;) {
    const auto due = last + kReadDeadline;
    if (app.clock->now() >= due) {
      end.reason = fmt::format("no frame from the server for {} s", kReadDeadline.count());
      co_return;
    }
    co_await rt::sleep_until(*app.clock, due);
  }
}

asio::awaitable<void> write_loop(ws::Connection& socket, mux::Outbox& outbox, AppHandle app, Ending& end) {
  auto fail = [&](const ws::Error& e) { end.reason = e.text; };
  auto pinging = socket.ping();
  if (auto sent = co_await std::move(pinging); !sent) co_return fail(sent.error());
  auto next_ping = app.clock->now() + kPingInterval;
  bool control_open = true;
  bool data_open = true;
  for (;;) {
    if (!control_open && !data_open) {
      end.reason = "the streams stopped";
      co_return;
    }
    // A closed queue is always ready: it leaves the watch.
    std::array<rt::Ready, 2> sources{control_open ? rt::Ready(outbox.control) : rt::Ready(),
                                     data_open ? rt::Ready(outbox.data) : rt::Ready()};
    auto which = co_await rt::first_ready(sources, *app.clock, next_ping);
    if (!which) {
      next_ping += kPingInterval;
      auto again = socket.ping();
      if (auto sent = co_await std::move(again); !sent) co_return fail(sent.error());
      continue;
    }
    // Control frames first, so that a full data queue never holds up an answer.
    auto frame = outbox.control.try_recv();
    if (!frame) {
      if (frame.error() == rt::TryRecvError::Closed) control_open = false;
      frame = outbox.data.try_recv();
      if (!frame) {
        if (frame.error() == rt::TryRecvError::Closed) data_open = false;
        continue;
      }
    }
    auto sending = socket.send_binary(std::as_bytes(std::span(*frame)));
    if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
  }
}

asio::awaitable<void> network_watch(netwatch::Receiver& changes, Ending& end) {
  co_await netwatch::changed(changes);
  end.reason = "the network changed";
}

// Throws operation_aborted once the task was cancelled: an operation that
// turns a cancellation into a plain failure must not be acted on.
asio::awaitable<void> checkpoint() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

bool is_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> server_name(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return std::nullopt;  // an address: no SNI
  std::string_view rest = host;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 253) return std::nullopt;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    if (!is_dns_label(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return std::nullopt;
  }
  return std::string(host);
}

asio::ssl::context* tls_connector() {
  static std::once_flag once;
  static std::unique_ptr<asio::ssl::context> context;
  std::call_once(once, [] {
    try {
      auto made = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX* ctx = made->native_handle();
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return;
      if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return;
      // The chain and the name are not looked at; OpenSSL still checks the
      // handshake signature against the certificate shown.
      made->set_verify_mode(asio::ssl::verify_none);
      context = std::move(made);
    } catch (const boost::system::system_error& e) {
      logger()->warn("tunnels: no TLS for local targets (error: {})", e.what());
    }
  });
  return context.get();
}

asio::awaitable<std::optional<Connection>> connect_forward(Target target, rt::Clock& clock) {
  auto connecting = connect_tcp(target, clock);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::nullopt;
  if (!target.tls) co_return Connection(std::move(*socket));
  auto shaking = handshake(std::move(*socket), target, clock);
  auto tls = co_await std::move(shaking);
  if (!tls) co_return std::nullopt;
  co_return Connection(std::in_place_type<TlsStream>, std::move(*tls));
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

  void shutdown_write() override {
    asio::post(s_->strand, [s = s_] { (void)ShutdownSend::now(s->stream); });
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
  // A tunnel that is not carried here.
  if (!target) {
    std::move(incoming).refuse(reset_code::kNoTarget);
    co_return;
  }
  // The target's connection, TLS when it asks for it.
  auto connecting = connect_tcp(*target, clock);
  auto socket = co_await std::move(connecting);
  if (!socket) {
    logger()->debug("tunnels: the target did not accept the connection (target: {})", target->url());
    std::move(incoming).refuse(reset_code::kTargetFailed);
    co_return;
  }
  std::optional<Connection> connection;
  if (target->tls) {
    auto shaking = handshake(std::move(*socket), *target, clock);
    auto tls = co_await std::move(shaking);
    if (!tls) {
      logger()->debug("tunnels: the TLS handshake with the target failed (target: {})", target->url());
      std::move(incoming).refuse(reset_code::kTargetFailed);
      co_return;
    }
    connection.emplace(std::in_place_type<TlsStream>, std::move(*tls));
  } else {
    connection.emplace(std::move(*socket));
  }
  // The stream is open: bytes pass unchanged until both directions end.
  mux::Stream stream = std::move(incoming).accept();
  if (auto* plain = std::get_if<tcp::socket>(&*connection)) {
    auto piping = mux::pipe(std::move(stream), std::move(*plain), ShutdownSend{}, clock);
    co_await std::move(piping);
  } else {
    auto piping = mux::pipe(std::move(stream), std::move(std::get<TlsStream>(*connection)), ShutdownSend{}, clock);
    co_await std::move(piping);
  }
}

asio::awaitable<std::string> serve(ws::Connection& socket, mux::Mux& mux, mux::Outbox& outbox,
                                   netwatch::Receiver& changes, AppHandle app,
                                   std::vector<rt::Task<void>>& streams) {
  rt::Clock::time_point last = app.clock->now();  // of the last message, ping or pong received
  socket.on_control([&last, clock = app.clock] { last = clock->now(); });
  Ending end;
  // Reading, writing with the pings, the read deadline and the network
  // watch, until the first of them ends.
  std::vector<asio::awaitable<void>> loops;
  loops.push_back(read_loop(socket, mux, app, streams, last, end));
  loops.push_back(write_loop(socket, outbox, app, end));
  loops.push_back(deadline_watch(app, last, end));
  loops.push_back(network_watch(changes, end));
  (void)co_await rt::first_of(std::move(loops));
  socket.on_control({});
  co_return end.reason.value_or("the server closed it");
}

asio::awaitable<void> run(AppHandle app) {
  rt::Clock::duration retry = kFirstRetry;
  std::vector<rt::Task<void>> streams;  // owned here: they end with the task
  for (;;) {
    // An attempt, with the signed-in account's credentials.
    set_socket(SocketState::Connecting);
    const auto creds = credentials();
    if (!creds) {
      set_socket(SocketState::Off);
      co_return;
    }
    auto opening = link::open_path(creds->server, creds->token, std::string(kPath));
    auto opened = co_await std::move(opening);
    co_await checkpoint();
    if (!opened && opened.error().status == 401) {
      set_socket(SocketState::Off);
      co_return;
    }
    if (!opened && opened.error().status == 404) {
      logger()->info("tunnels: the account server has no public tunnels");
      server_has_none();
      co_return;
    }
    if (!opened) {
      logger()->info("tunnels: no tunnel socket (error: {}, backoff: {} s)", opened.error().message,
                     std::chrono::duration<double>(retry).count());
    } else {
      // Online until the socket stops.
      logger()->info("tunnels: the tunnel socket is online");
      set_socket(SocketState::Online);
      retry = kFirstRetry;
      auto [mux, outbox] = mux::Mux::create(app.executor, *app.clock, /*accept=*/true, mux::kCarrierMaxStreams);
      auto changes = netwatch::subscribe();
      auto serving = serve(*opened, mux, outbox, changes, app, streams);
      const std::string end = co_await std::move(serving);
      mux.close();
      co_await checkpoint();
      opened = std::unexpected(link::OpenError{});  // the socket goes without a close message
      logger()->info("tunnels: the tunnel socket closed (end: {})", end);
    }
    // The wait before the next attempt, cut short by a network change.
    set_socket(SocketState::Connecting);
    auto sleeping = netwatch::sleep_or_change(*app.clock, retry);
    const bool moved = co_await std::move(sleeping);
    retry = moved ? rt::Clock::duration(kFirstRetry) : std::min<rt::Clock::duration>(retry * 2, kMaxRetry);
  }
}

}  // namespace quillory::account::tunnels::carry
