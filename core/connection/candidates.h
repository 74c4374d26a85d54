#pragma once

// Where else a peer might be reached, and the QoS class of the node's traffic.
//
// A handshake blob starts with the sender's public key and salt (64 bytes) and
// may go on with a LAN candidate, a port-mapped candidate and an IPv6
// candidate (ports big-endian). parse_candidates keeps only those that pass
// strict checks:
//
//   auto parsed = candidates::parse_candidates(blob, observed);
//   for (const auto& addr : parsed.candidates.iter()) probe(addr);
//
// QosMarker gives datagrams toward LAN destinations DSCP class selector 5 and
// everything else the default class, touching the socket option only when the
// class flips.
//
// Thread-safety: pure functions; QosMarker::mark may run from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quillory_core::connection::candidates {

using Endpoint = boost::asio::ip::udp::endpoint;

// Blob layout: key and salt, then LAN v4 + port, mapped v4 + port, the IPv6
// marker byte, IPv6 address + port.
inline constexpr std::size_t kPrefixBytes = 64;
inline constexpr std::size_t kLanEnd = 70;
inline constexpr std::size_t kMappedEnd = 76;
inline constexpr std::size_t kV6MarkerOffset = 76;
inline constexpr std::size_t kV6End = 95;

struct Candidates {
  std::optional<Endpoint> lan;
  std::optional<Endpoint> mapped;
  // The present candidates, `lan` first.
  std::vector<Endpoint> iter() const;
  bool operator==(const Candidates&) const = default;
};

struct ParsedCandidates {
  Candidates candidates;
  std::optional<Endpoint> v6;
  bool has_v6_section = false;     // bit 0 of the marker byte
  boost::asio::ip::address public_ip;  // the observed address; IPv4-mapped reduced to IPv4
};

// The first 64 bytes (public key, salt); nothing for a shorter blob.
std::optional<std::span<const std::uint8_t, kPrefixBytes>> split_handshake(std::span<const std::uint8_t> blob);
std::array<std::uint8_t, kPrefixBytes> prefix_of(std::span<const std::uint8_t, 32> public_key,
                                                 std::span<const std::uint8_t, 32> salt);

// Reads the candidates of `blob`; `observed` is the peer's address as the
// relay saw it. A mapped candidate is kept only when it is public, equals the
// observed IPv4 and (for a plain IPv4 observation) differs in port.
ParsedCandidates parse_candidates(std::span<const std::uint8_t> blob, const Endpoint& observed);

// An IPv4-mapped IPv6 address as its IPv4 address; every other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

// RFC 1918, link-local IPv4 (also IPv4-mapped), fc00::/7 and fe80::/10.
bool is_lan_candidate(const boost::asio::ip::address& addr);
inline bool is_lan_candidate(const Endpoint& e) { return is_lan_candidate(e.address()); }

// 2000::/3 without 2002::/16, 2001:0::/32 and 2001:db8::/32.
bool is_global_v6(const boost::asio::ip::address_v6& addr);
// None of 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16, 224/4, 240/4.
bool is_public_v4(const boost::asio::ip::address_v4& addr);

// QoS marking of one socket.
class QosMarker {
 public:
  // DSCP class selector 5 in the type-of-service / traffic class byte.
  static constexpr int kLanClass = 0xA0;
  static constexpr int kDefaultClass = 0;

  // Enabled unless QUILLORY_QOS is exactly "0". `v6`: the socket is IPv6, so
  // the traffic class option is used instead of type-of-service.
  static QosMarker create(bool v6);

  // Sets the class for `destination` on `socket` when it differs from the
  // last class applied. Failures are logged at debug level; never blocks a send.
  void mark(boost::asio::ip::udp::socket& socket, const Endpoint& destination);

  bool enabled() const { return enabled_; }
  // How many times the socket option was set (a count for diagnostics).
  std::uint64_t changes() const { return changes_.load(); }

  QosMarker(const QosMarker& o) : enabled_(o.enabled_), v6_(o.v6_), lan_(o.lan_.load()) {}

 private:
  QosMarker(bool enabled, bool v6) : enabled_(enabled), v6_(v6) {}
  bool enabled_;
  bool v6_;
  std::atomic<bool> lan_{false};
  std::atomic<std::uint64_t> changes_{0};
};

// True when the variable `name` is set to exactly "0".
bool env_is_zero(const char* name);

}  // namespace quillory_core::connection::candidates
