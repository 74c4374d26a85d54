// Arbitrary bytes as a key name: a known name gives a code of the keyboard,
// and the name's case never matters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/text.h"
#include "core/agent/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace keys = quillory_core::agent::keys;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto code = keys::key_code(name);
  if (code && (*code == 0 || *code > 127)) __builtin_trap();
  if (keys::key_code(quillory_base::text::ascii_lower(name)) != code) __builtin_trap();
  return 0;
}
