// Device lists come from the account server: take any JSON text apart.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/host_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quillory_base::json::parse(text);
  if (!value) return 0;
  for (const auto& [id, key] : quillory::account::host_keys::online_keys(*value)) {
    if (id.value() < 100000000 || id.value() > 999999999) __builtin_trap();
  }
  if (value->is_object() && value->contains("devices")) (void)quillory::account::host_keys::online_keys((*value)["devices"]);
  return 0;
}
