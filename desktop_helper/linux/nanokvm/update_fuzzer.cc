// Texts of the update server's manifest: any text as a version, a URL and a
// base64 signature field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_helper/linux/nanokvm/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = quillory_desktop_helper::linux::nanokvm::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A version is never newer than itself.
  if (update::parse_version(text) && update::wanted(text, text, "")) __builtin_trap();
  if (auto o = update::origin(text); o && (!text.starts_with(*o) || !update::same_origin(text, text))) __builtin_trap();
  (void)update::b64_text(text);
  return 0;
}
