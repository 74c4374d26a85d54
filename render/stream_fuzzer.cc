// Arbitrary payloads to the codec detector.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillory_render::stream::sniff_codec_payload(std::span<const std::uint8_t>(data, size));
  return 0;
}
