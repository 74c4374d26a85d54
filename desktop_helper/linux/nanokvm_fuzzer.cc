// The board's login file: any text read as nanokvm.json, and what reads
// writes back to the same login.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_helper/linux/nanokvm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
  namespace json = quillory_base::json;
  auto config = nanokvm::read_config({reinterpret_cast<const char*>(data), size});
  if (!config) return 0;
  auto again = nanokvm::read_config(json::write_pretty(*config));
  if (!again || again->user != config->user || again->password != config->password || again->name != config->name)
    __builtin_trap();
  return 0;
}
