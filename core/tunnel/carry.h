#pragma once

// Carrying one stream of the tunnel multiplexer to a local target: the
// app's tunnel socket and the service's both join each stream the account
// server opens to a TCP service of this computer's network (plain, or TLS
// over TCP), and copy bytes unchanged both ways.
//
//   auto ends = co_await carry::carry(endpoint, std::move(incoming), clock,
//                                     [](carry::Failure f, const carry::Endpoint& at) { log … });
//
// Local TLS targets (a NAS, a router) show self-signed, expired or misnamed
// certificates, so they are reached through a TLS context of their own
// (tls_connector) whose verifier, AnyCertificate, takes any chain for any
// name while OpenSSL still checks the handshake signature against the
// certificate shown. SNI goes only with a DNS name. That context is never
// used for the account server.
//
// Thread-safety: carry() runs as its own task on any executor; tls_connector
// is made once and then only read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "base/rt/clock.h"
#include "base/short_names.h"
#include "proto/tunnel/mux.h"

namespace quillory_core::tunnel::carry {

namespace mux = quillory_proto::tunnel::mux;
using tcp = boost::asio::ip::tcp;

// Bounds on reaching a target: the TCP connect with name resolution, then
// the TLS handshake. A target that takes longer is treated as unreachable.
inline constexpr std::chrono::seconds kConnectLimit{8};
inline constexpr std::chrono::seconds kHandshakeLimit{8};

// Where a stream goes.
struct Endpoint {
  std::string host;  // a DNS name or an address (IPv6 without brackets)
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const Endpoint&) const = default;
};

using TlsStream = boost::asio::ssl::stream<tcp::socket>;
using Connection = std::variant<tcp::socket, TlsStream>;

// Why a target was not reached.
enum class Failure : std::uint8_t {
  Unreachable,  // no TCP connection within kConnectLimit
  Handshake,    // no TLS connector, or the handshake failed or took over kHandshakeLimit
};

// Told of each failure before the stream is refused (for a debug line).
using Report = std::function<void(Failure, const Endpoint&)>;

// The verifier of tls_connector: every certificate chain is accepted for
// every name at any time (no trust roots, dates or revocation). The
// handshake signature is not its business: OpenSSL checks it against the
// certificate's key and fails the handshake when it does not verify.
struct AnyCertificate {
  bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const;
};

// The process-wide TLS context of local targets (TLS 1.2 and 1.3, no
// client certificate, no ALPN, AnyCertificate), made on first use; null
// when it cannot be made, and every TLS target then fails its handshake.
boost::asio::ssl::context* tls_connector();

// The TLS server name for `host`: the host when it is a DNS name; none for
// an IP address or a host the TLS library would not take as a name.
std::optional<std::string> server_name(std::string_view host);

// TCP to the target within kConnectLimit (every resolved address in turn),
// Nagle's algorithm off, then with `tls` the handshake within
// kHandshakeLimit.
boost::asio::awaitable<std::expected<Connection, Failure>> reach(Endpoint target, rt::Clock& clock);

// One stream: refused with reset_code::kNoTarget without a target, with
// kTargetFailed when reach() fails (after `report`); else accepted and piped
// to the target until both directions end (the second at most
// mux::kPipeDrainLimit after the first).
boost::asio::awaitable<void> carry(std::optional<Endpoint> target, mux::Incoming incoming, rt::Clock& clock,
                                   Report report);

}  // namespace quillory_core::tunnel::carry
