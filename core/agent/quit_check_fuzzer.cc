// Arbitrary text as the arguments of press_key: the quit check and the key
// script either refuse with a sentence or agree on the combination.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agent/actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace actions = quillory_core::agent::actions;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = quillory_base::json::Value::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  for (bool mac : {false, true}) {
    const auto checked = actions::check_quit_shortcut(args, mac);
    if (!checked && checked.error().empty()) __builtin_trap();
  }
  const auto script = actions::press_key(args);
  if (!script && script.error().empty()) __builtin_trap();
  return 0;
}
