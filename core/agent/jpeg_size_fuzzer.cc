// Arbitrary bytes as a screen grab: the frame header is found or refused
// without reading past the end, and prefixes of a JPEG with a size keep it
// or lose it, never gain another.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/agent/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace picture = quillory_core::agent::picture;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto whole = picture::jpeg_size(bytes);
  if (whole && size > 0) {
    const auto cut = picture::jpeg_size(bytes.first(size - 1));
    if (cut && *cut != *whole) __builtin_trap();
  }
  return 0;
}
