// Messages of the board's H.264 stream: any bytes as one binary message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_helper/linux/nanokvm/local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local = quillory_desktop_helper::linux::nanokvm::local;
  auto unit = local::frame_of({reinterpret_cast<const char*>(data), size});
  // A unit is everything after the 9-byte head, and only a message longer than it has one.
  if (unit.has_value() != (size >= 10)) __builtin_trap();
  if (unit && (unit->data.size() != size - 9 || unit->key != (data[0] == 1))) __builtin_trap();
  return 0;
}
