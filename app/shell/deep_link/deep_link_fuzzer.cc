// Links and show-socket messages come from other programs: parse anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/deep_link/deep_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto link = quillory::deep_link::parse(bytes);
  if (link && link->kind == quillory::deep_link::Kind::Join && !link->secret) __builtin_trap();
  if (auto inner = quillory::deep_link::link_of_message(bytes)) (void)quillory::deep_link::parse(*inner);
  return 0;
}
