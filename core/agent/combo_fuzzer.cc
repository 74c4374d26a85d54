// Arbitrary text as a key combination: a parsed one has a code per piece
// that names a key, and matching it against the quit lists never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agent/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace keys = quillory_core::agent::keys;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto codes = keys::parse_combo(text);
  if (!codes) {
    if (codes.error().empty()) __builtin_trap();
    return 0;
  }
  if (codes->empty()) __builtin_trap();
  for (std::uint32_t c : *codes)
    if (c == 0 || c > 127) __builtin_trap();
  (void)keys::quit_shortcut(*codes, false);
  (void)keys::quit_shortcut(*codes, true);
  return 0;
}
