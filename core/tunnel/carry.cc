#include "core/tunnel/carry.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "proto/tunnel/pipe.h"

namespace quillory_core::tunnel::carry {

namespace reset_code = quillory_proto::tunnel::reset_code;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::tunnel::carry");
  return log;
}

// TCP to the target, resolved and connected within kConnectLimit.
asio::awaitable<std::optional<tcp::socket>> connect_tcp(const Endpoint& target, rt::Clock& clock) {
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
asio::awaitable<std::optional<TlsStream>> handshake(tcp::socket socket, const Endpoint& target, rt::Clock& clock) {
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
    boost::system::error_code ignored;
    s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
};

bool is_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

bool AnyCertificate::operator()(bool /*preverified*/, asio::ssl::verify_context& /*context*/) const { return true; }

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
      made->set_verify_mode(asio::ssl::verify_peer);
      made->set_verify_callback(AnyCertificate{});
      context = std::move(made);
    } catch (const boost::system::system_error& e) {
      logger()->warn("tunnels: no TLS for local targets (error: {})", e.what());
    }
  });
  return context.get();
}

asio::awaitable<std::expected<Connection, Failure>> reach(Endpoint target, rt::Clock& clock) {
  auto connecting = connect_tcp(target, clock);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(Failure::Unreachable);
  if (!target.tls) co_return Connection(std::move(*socket));
  auto shaking = handshake(std::move(*socket), target, clock);
  auto tls = co_await std::move(shaking);
  if (!tls) co_return std::unexpected(Failure::Handshake);
  co_return Connection(std::in_place_type<TlsStream>, std::move(*tls));
}

asio::awaitable<void> carry(std::optional<Endpoint> target, mux::Incoming incoming, rt::Clock& clock,
                            Report report) {
  // A tunnel that is not carried here.
  if (!target) {
    std::move(incoming).refuse(reset_code::kNoTarget);
    co_return;
  }
  // The target's connection, TLS when it asks for it.
  auto reaching = reach(*target, clock);
  auto connection = co_await std::move(reaching);
  if (!connection) {
    if (report) report(connection.error(), *target);
    std::move(incoming).refuse(reset_code::kTargetFailed);
    co_return;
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

}  // namespace quillory_core::tunnel::carry
