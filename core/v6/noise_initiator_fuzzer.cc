// The initiator's finish on a responder reply, as it arrives from the network:
// input = one byte (odd: IK toward the fixed host, even: IX), then the reply.
// The initiator's ephemeral is fixed so a seed reply stays valid.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/v6/internal/noise_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory_core::v6::noise;
  if (size < 1) return 0;
  const bool ik = data[0] & 1;
  auto client = Client::start_inner_with_ephemeral_for_testing(
      fuzz::viewer().secret.span(), ik ? std::optional(fuzz::host().public_key) : std::nullopt,
      fuzz::kContext, fuzz::viewer_blob(), fuzz::kViewerEphemeral);
  if (!client) __builtin_trap();
  auto keys = std::move(*client).finish(std::span<const std::uint8_t>(data + 1, size - 1));
  (void)keys;
  return 0;
}
