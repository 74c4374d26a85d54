#include "core/connection/candidates.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "proto/wire.h"

namespace quillory_core::connection::candidates {

namespace wire = quillory_proto::wire;

namespace {

ip::address_v4 v4_at(std::span<const std::uint8_t> b, std::size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool in_v4(const ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool is_lan_v4(const ip::address_v4& a) {
  return in_v4(a, 0x0A000000, 8) || in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0xAC100000, 12) ||
         in_v4(a, 0xC0A80000, 16);
}

}  // namespace

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::vector<Endpoint> Candidates::iter() const {
  std::vector<Endpoint> out;
  if (lan) out.push_back(*lan);
  if (mapped) out.push_back(*mapped);
  return out;
}

bool is_public_v4(const ip::address_v4& a) {
  return !(in_v4(a, 0x00000000, 8) || in_v4(a, 0x0A000000, 8) || in_v4(a, 0x64400000, 10) ||
           in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0xAC100000, 12) ||
           in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xE0000000, 4) || in_v4(a, 0xF0000000, 4));
}

bool is_global_v6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (b[0] < 0x20 || b[0] > 0x3F) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return false;                             // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;     // 2001:0::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

bool is_lan_candidate(const ip::address& addr) {
  const auto a = unmapped(addr);
  if (a.is_v4()) return is_lan_v4(a.to_v4());
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::optional<std::span<const std::uint8_t, kPrefixBytes>> split_handshake(std::span<const std::uint8_t> blob) {
  if (blob.size() < kPrefixBytes) return std::nullopt;
  return blob.first<kPrefixBytes>();
}

std::array<std::uint8_t, kPrefixBytes> prefix_of(std::span<const std::uint8_t, 32> public_key,
                                                 std::span<const std::uint8_t, 32> salt) {
  std::array<std::uint8_t, kPrefixBytes> out{};
  std::memcpy(out.data(), public_key.data(), 32);
  std::memcpy(out.data() + 32, salt.data(), 32);
  return out;
}

ParsedCandidates parse_candidates(std::span<const std::uint8_t> blob, const Endpoint& observed) {
  ParsedCandidates out;
  const auto seen = unmapped(observed.address());
  out.public_ip = seen;
  if (blob.size() >= kLanEnd) {
    const auto addr = v4_at(blob, 64);
    const auto port = wire::get_be16(&blob[68]);
    if (port != 0 && is_lan_v4(addr)) out.candidates.lan = Endpoint(addr, port);
  }
  if (blob.size() >= kMappedEnd && seen.is_v4()) {
    const auto addr = v4_at(blob, 70);
    const auto port = wire::get_be16(&blob[74]);
    const bool plain_v4 = observed.address().is_v4();
    const bool copy_of_observed = plain_v4 && port == observed.port();
    if (port != 0 && is_public_v4(addr) && addr == seen.to_v4() && !copy_of_observed) {
      out.candidates.mapped = Endpoint(addr, port);
    }
  }
  out.has_v6_section = blob.size() > kV6MarkerOffset && (blob[kV6MarkerOffset] & 1) != 0;
  if (blob.size() >= kV6End && out.has_v6_section) {
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), blob.data() + 77, 16);
    const ip::address_v6 addr(bytes);
    const auto port = wire::get_be16(&blob[93]);
    if (port != 0 && is_global_v6(addr)) out.v6 = Endpoint(addr, port);
  }
  return out;
}

bool env_is_zero(const char* name) {
  return quillory_base::sys::env(name) == std::optional<std::string_view>("0");
}

QosMarker QosMarker::create(bool v6) { return QosMarker(!env_is_zero("QUILLORY_QOS"), v6); }

void QosMarker::mark(ip::udp::socket& socket, const Endpoint& destination) {
  if (!enabled_) return;
  const bool lan = is_lan_candidate(destination);
  if (lan_.load() == lan) return;
  lan_.store(lan);
  const int cls = lan ? kLanClass : kDefaultClass;
  const int rc = v6_ ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &cls, sizeof cls)
                     : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &cls, sizeof cls);
  static const auto log = quillory_base::log::get("quillory_core::connection::candidates");
  if (rc == 0) {
    changes_.fetch_add(1);
    log->debug("qos: socket QoS mark changed (lan={})", lan);
  } else {
    log->debug("qos: socket QoS mark failed (error={}, lan={})", quillory_base::sys::errno_text(errno), lan);
  }
}

}  // namespace quillory_core::connection::candidates
