// A received avatar comes from a peer, and pictures are decoded from files
// other programs write: read anything, and keep the promises of avatar.h.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/shared/avatar/avatar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::avatar;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto url = received_data_url(bytes)) {
    if (size > kMaxReceivedBytes) __builtin_trap();
    if (!url->starts_with("data:image/png;base64,") && !url->starts_with("data:image/jpeg;base64,"))
      __builtin_trap();
  }
  if (auto image = decode_image(bytes)) {
    if (image->width == 0 || image->height == 0) __builtin_trap();
    if (std::uint64_t{image->width} * image->height > kMaxPixels) __builtin_trap();
    if (image->rgba.size() != std::size_t{image->width} * image->height * 4) __builtin_trap();
    const Image square = cover_square(*image, kSide);
    if (square.rgba.size() != std::size_t{kSide} * kSide * 4) __builtin_trap();
  }
  return 0;
}
