// A peer's PNG: decoded within the decoder's limits (run it with
// -rss_limit_mb to hold the memory to them), and whatever decodes has
// exactly width × height × 4 bytes and encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/shared/clipboard/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace encode = quillory::clipboard::encode;
  auto image = encode::rgba_from_png(std::span(data, size));
  if (!image) return 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(image->width) * image->height;
  if (pixels == 0 || pixels > encode::kMaxPixels || image->rgba.size() != pixels * 4) std::abort();
  if (pixels <= 4096) {
    auto again = encode::png_from_rgba(image->width, image->height, image->rgba, encode::kOfferPngMax);
    if (!again || encode::rgba_from_png(*again) != *image) std::abort();
  }
  return 0;
}
