// Saved passwords also arrive from the account's vault: read any JSON text,
// and what is read must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/viewer/peer_passwords/peer_passwords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pp = quillory::peer_passwords;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quillory_base::json::parse(text);
  if (!value) return 0;
  const pp::Map map = pp::parse(*value);
  auto again = quillory_base::json::parse(pp::to_text(map));
  if (!again || pp::parse(*again) != map) __builtin_trap();
  (void)pp::merged(map, map, 0);
  return 0;
}
