// Screen rectangles placed in screenshot pixels for arbitrary frames,
// placements and desktops: a placed rectangle's centre always lies inside
// the image, and texts of any bytes are cut to at most 80 characters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/agent/reader/ax.h"
#include "app/agent/reader/ax_linux.h"
#include "base/text/text.h"

namespace {

template <class T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T v{};
  if (size >= sizeof(T)) {
    std::memcpy(&v, data, sizeof(T));
    data += sizeof(T);
    size -= sizeof(T);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::account;
  ax::Frame frame;
  frame.x = take<double>(data, size);
  frame.y = take<double>(data, size);
  frame.width = take<double>(data, size);
  frame.height = take<double>(data, size);
  frame.image_width = 1 + take<std::uint16_t>(data, size);
  frame.image_height = 1 + take<std::uint16_t>(data, size);
  std::optional<ax::Placement> placement;
  if (take<std::uint8_t>(data, size) & 1) {
    placement = ax::Placement{take<double>(data, size), take<double>(data, size), take<double>(data, size),
                              take<double>(data, size)};
  }
  const ax_linux::Rect rect{take<std::int32_t>(data, size), take<std::int32_t>(data, size),
                            take<std::int32_t>(data, size), take<std::int32_t>(data, size)};
  const std::pair<double, double> desktop{take<double>(data, size), take<double>(data, size)};
  if (auto shot = ax_linux::to_shot(frame, placement, rect, desktop)) {
    if (shot->x < 0 || shot->y < 0 || shot->x >= frame.image_width || shot->y >= frame.image_height) __builtin_trap();
  }
  const std::string text = quillory_base::text::from_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (quillory_base::text::count_scalars(ax::cut(text)) > ax::kTextChars) __builtin_trap();
  (void)ax::element_text({text, "", ""}, text);
  (void)ax_linux::role_name(text);
  (void)ax::role_name(text);
  return 0;
}
