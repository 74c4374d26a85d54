#pragma once

// Client of the two gateway protocols on UDP port 5351: PCP (version 2, MAP
// opcode) and NAT-PMP (version 0). Each call opens its own socket connected to
// the gateway, sends one request on a short retry schedule and returns the
// granted external address and lifetime, or a small error. Creating, renewing
// and deleting (lifetime 0) are the same call with other arguments.
//
//   auto g = co_await pmp::pcp_map(clock, gw, nonce, 7200, port, {address_v4::any(), port});
//   if (!g) log->debug("PCP: {}", g.error().to_string());   // "refused (result 2)"
//
// All waits run on `clock` (which must outlive the call). Calls share nothing
// and may run at the same time on any executor.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "core/portmap/status.h"

namespace quillory_core::portmap::pmp {

// Waits after the first, second and third send of a request: at most 1.75 s
// per request, short enough that a router without either protocol costs
// little, long enough for a busy home router.
inline constexpr std::array<std::chrono::milliseconds, 3> kAttemptWaits{
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
// Larger than any answer of either protocol (the PCP maximum is 1100).
inline constexpr std::size_t kReceiveBuffer = 1100;
inline constexpr std::size_t kPcpRequestSize = 60;

using Nonce = std::array<std::uint8_t, 12>;

struct Granted {
  SocketV4 external;       // unset after a NAT-PMP deletion
  std::uint32_t lifetime = 0;  // seconds, as the router reported it
};

struct PmpError {
  enum class Kind : std::uint8_t {
    NoAnswer,            // no matching answer after all attempts, or a receive error
    UnsupportedVersion,  // a PCP request answered by a NAT-PMP (version 0) message
    Refused,             // a non-zero result code, in `code`
    Other,               // a local socket failure, described by `text`
  };
  Kind kind = Kind::NoAnswer;
  std::uint16_t code = 0;
  std::string text;

  static PmpError no_answer() { return {Kind::NoAnswer, 0, {}}; }
  static PmpError unsupported_version() { return {Kind::UnsupportedVersion, 0, {}}; }
  static PmpError refused(std::uint16_t c) { return {Kind::Refused, c, {}}; }
  static PmpError other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

  // "no answer", "unsupported version", "refused (result N)", or `text`.
  std::string to_string() const;
  bool operator==(const PmpError&) const = default;
};

// One received datagram.
using Bytes = std::span<const std::uint8_t>;

// What an answer reader says of one received datagram: nothing when it is not
// the awaited answer (drop it and go on waiting), else the end of the exchange:
// the answer's result or its error.
template <class T>
using Verdict = std::optional<std::expected<T, PmpError>>;

// Reads a datagram received after a PCP MAP request for UDP with `nonce` and
// `internal_port`. UnsupportedVersion for any datagram of 4 bytes or more
// whose version byte is 0 (a NAT-PMP router); nothing when it is shorter, is
// not a version-2 MAP answer of at least kPcpRequestSize bytes, or carries
// another nonce, protocol, internal port, or an external address that is not
// IPv4-mapped; Refused with the result code when that is not 0 (checked
// before the address); else the granted external address, port and lifetime.
// Pure; any length is safe.
Verdict<Granted> pcp_answer(Bytes datagram, const Nonce& nonce, std::uint16_t internal_port);

// Reads a datagram received after a NAT-PMP UDP mapping request for
// `internal_port`: nothing unless it is a version-0 UDP mapping answer of at
// least 16 bytes for that port; Refused with the result code when that is not
// 0; else the external port and lifetime (the address is left unset). Pure.
Verdict<Granted> pmp_map_answer(Bytes datagram, std::uint16_t internal_port);

// Reads a datagram received after a NAT-PMP external address request:
// nothing unless it is a version-0 address answer of at least 12 bytes;
// Refused with the result code when that is not 0; else the address. Pure.
Verdict<boost::asio::ip::address_v4> pmp_address_answer(Bytes datagram);

// A UDP socket on an ephemeral port connected to `gateway`, bound to
// 127.0.0.1 when the gateway is a loopback address, else to 0.0.0.0.
// Other with the system's text when a socket step fails.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::socket, PmpError>> socket_to(
    boost::asio::ip::udp::endpoint gateway);

// The 60 bytes of a PCP MAP request for UDP. `suggested` 0.0.0.0 means no
// preference for the external address. Pure.
std::array<std::uint8_t, kPcpRequestSize> pcp_request(std::uint32_t lifetime, boost::asio::ip::address_v4 client,
                                                      const Nonce& nonce, std::uint16_t internal_port,
                                                      SocketV4 suggested);

// Asks `gateway` by PCP to map `internal_port` for `lifetime` seconds (0
// deletes: repeat the nonce, port and external address of the held mapping).
// UnsupportedVersion as soon as a version-0 message answers; Refused for a
// non-zero result code; NoAnswer after about 1.75 s of silence.
boost::asio::awaitable<std::expected<Granted, PmpError>> pcp_map(quillory_base::rt::Clock& clock,
                                                                 boost::asio::ip::udp::endpoint gateway,
                                                                 Nonce nonce, std::uint32_t lifetime,
                                                                 std::uint16_t internal_port, SocketV4 suggested);

// Asks `gateway` by NAT-PMP to map `internal_port` for `lifetime` seconds,
// then for its external address. With lifetime 0 (deletion) it succeeds on
// the mapping answer alone, without an address request or an address.
boost::asio::awaitable<std::expected<Granted, PmpError>> pmp_map(quillory_base::rt::Clock& clock,
                                                                 boost::asio::ip::udp::endpoint gateway,
                                                                 std::uint32_t lifetime, std::uint16_t internal_port,
                                                                 std::uint16_t suggested_port);

}  // namespace quillory_core::portmap::pmp
