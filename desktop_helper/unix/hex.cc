#include "desktop_helper/unix/hex.h"

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_desktop_helper::unix {

std::string hex(std::span<const std::uint8_t> bytes) { return text::hex_encode(bytes); }

std::optional<quillory_core::crypto::SecretBytes<32>> from_hex(std::string_view t) {
  t = text::trim(t);
  if (t.size() != 64) return std::nullopt;
  quillory_core::crypto::SecretBytes<32> key;
  if (!text::hex_decode_into(t, key.span())) return std::nullopt;
  return key;
}

}  // namespace quillory_desktop_helper::unix
