// A renderer's status lines reach the parsers as the reader passes them on
// (valid UTF-8): read anything, and keep the promises of render_stats.h.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/viewer/native_view/render_stats.h"
#include "base/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = quillory::native_view::render_stats::protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!quillory_base::text::is_valid_utf8(line)) return 0;
  (void)protocol::dimensions(line);
  if (const auto s = protocol::sample(line)) {
    if (!line.starts_with("vidsink-fps ")) __builtin_trap();
    for (const double v : {s->fps, s->mbps, s->decode_ms}) {
      if (!std::isfinite(v) || v < 0) __builtin_trap();
    }
  }
  return 0;
}
