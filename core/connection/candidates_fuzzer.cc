// Feeds arbitrary handshake blobs to the candidate parser. Whatever it keeps
// must pass the same checks the parser promises: LAN candidates private,
// mapped candidates public and equal to the observed IPv4, IPv6 candidates
// global, no port 0.

#include <cstdlib>
#include <cstring>

#include "core/connection/candidates.h"
#include "proto/wire.h"
#include "base/short_names.h"

namespace {

namespace c = quillory_core::connection::candidates;
using namespace quillory_base::short_names;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 18 bytes choose the observed address (16) and port (2).
  if (size < 18) return 0;
  ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), data, 16);
  ip::address_v6 v6(b);
  ip::address observed_ip = v6;
  if (v6.is_v4_mapped() && (data[16] & 1)) observed_ip = ip::make_address_v4(ip::v4_mapped, v6);
  const c::Endpoint observed(observed_ip, quillory_proto::wire::get_be16(&data[16]));
  const std::span<const uint8_t> blob(data + 18, size - 18);
  const auto p = c::parse_candidates(blob, observed);
  if (p.candidates.lan) {
    check(p.candidates.lan->port() != 0 && c::is_lan_candidate(*p.candidates.lan));
  }
  if (p.candidates.mapped) {
    check(p.candidates.mapped->port() != 0 && c::is_public_v4(p.candidates.mapped->address().to_v4()));
    check(p.public_ip.is_v4() && p.candidates.mapped->address() == p.public_ip);
  }
  if (p.v6) check(p.v6->port() != 0 && c::is_global_v6(p.v6->address().to_v6()) && p.has_v6_section);
  (void)c::split_handshake(blob);
  return 0;
}
