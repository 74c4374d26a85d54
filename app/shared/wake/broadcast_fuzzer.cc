// Any text as a broadcast address of a wake request: an address comes back
// only in a private range, and its text form reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shared/wake/wake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wake = quillory::wake;
  auto address = wake::parse_broadcast(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!address) return 0;
  if (!wake::is_private(*address) || wake::parse_broadcast(address->to_string()) != address) std::abort();
  return 0;
}
