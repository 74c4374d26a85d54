// The responder's processing of an initiator's first message, as it arrives
// from the network: input = pattern code, 64-byte hello blob, first message.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/v6/internal/noise_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory_core::v6::noise;
  if (size < 1 + kHelloBlobBytes) return 0;
  HelloBlob blob;
  std::copy_n(data + 1, kHelloBlobBytes, blob.begin());
  const std::span<const std::uint8_t> first(data + 1 + kHelloBlobBytes, size - 1 - kHelloBlobBytes);
  auto answer = respond_inner(fuzz::host().secret.span(), fuzz::kContext, blob, data[0], first);
  if (answer && answer->reply.size() > kMessageBufferBytes) __builtin_trap();
  return 0;
}
