// Any text as the MAC of a wake request: an address comes back only as one
// machine's, and its text form reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wake/wake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wake = quillory_core::wake;
  auto mac = wake::parse_mac(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!mac) return 0;
  if (!wake::is_unicast(*mac) || wake::parse_mac(wake::mac_text(*mac)) != mac) std::abort();
  (void)wake::magic_packet(*mac);
  return 0;
}
