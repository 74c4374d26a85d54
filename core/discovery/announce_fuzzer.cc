// Any datagram on the discovery port: decoding must never crash or read out
// of bounds, and what decodes must encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/discovery/announce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = quillory_core::discovery::decode_announce(std::span<const uint8_t>(data, size));
  if (!a) return 0;
  const auto bytes = quillory_core::discovery::encode_announce(*a);
  if (bytes.size() > size) std::abort();
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != data[i]) std::abort();
  return 0;
}
