// Gateway answers on UDP port 5351 are outside input: any datagram goes to the
// PCP MAP, NAT-PMP mapping and NAT-PMP address answer readers. The request
// they answer is the one of the tests (their nonce and internal port), so the
// seeds built from the tests' gateway answers reach every check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/portmap/pmp.h"

namespace pmp = quillory_core::portmap::pmp;

namespace {

const pmp::Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::uint16_t kPort = 21118;

void check(bool ok) {
  if (!ok) std::abort();
}

// A refusal always carries the non-zero code it was refused with.
template <class T>
void check_refusal(const pmp::Verdict<T>& v) {
  if (v && !*v && v->error().kind == pmp::PmpError::Kind::Refused) check(v->error().code != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pmp::Bytes datagram(data, size);
  const auto pcp = pmp::pcp_answer(datagram, kNonce, kPort);
  check_refusal(pcp);
  if (pcp && *pcp) check(size >= pmp::kPcpRequestSize);
  const auto map = pmp::pmp_map_answer(datagram, kPort);
  check_refusal(map);
  if (map && *map) check(size >= 16 && (*map)->external.ip.is_unspecified());
  const auto address = pmp::pmp_address_answer(datagram);
  check_refusal(address);
  if (address && *address) check(size >= 12);
  return 0;
}
