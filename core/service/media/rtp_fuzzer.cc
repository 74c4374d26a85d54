// Feeds arbitrary bytes to the RTP header reader: the payload it finds must
// lie inside its input, and the forwarders' rule must agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/service/media/rtp.h"

namespace rtp = quillory_core::service::media::rtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = rtp::read_header(bytes);
  if (header && (header->payload_begin > header->payload_end || header->payload_end > size)) std::abort();
  if (header && !rtp::read_fixed(bytes)) std::abort();
  const std::uint8_t pt = size > 1 ? static_cast<std::uint8_t>(data[1] & 0x7F) : 0;
  if (rtp::accepted(bytes, pt) && (!header || header->payload_begin == header->payload_end)) std::abort();
  (void)rtp::sequence(bytes);
  (void)rtp::timestamp(bytes);
  return 0;
}
