#include "core/wake/wake.h"

#include <algorithm>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_core::wake {

namespace {
constexpr std::size_t kHexDigits = 12;
constexpr std::uint8_t kGroupBit = 0x01;
}  // namespace

bool is_unicast(const Mac& mac) {
  const bool all_zero = std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
  return !all_zero && (mac[0] & kGroupBit) == 0;
}

std::optional<Mac> parse_mac(std::string_view input) {
  std::string digits;
  for (char c : text::trim(input)) {
    if (c == ':' || c == '-') continue;
    if (!text::is_hex_digit(c) || digits.size() == kHexDigits) return std::nullopt;
    digits.push_back(c);
  }
  Mac mac{};
  if (digits.size() != kHexDigits || !text::hex_decode_into(digits, mac)) return std::nullopt;
  if (!is_unicast(mac)) return std::nullopt;
  return mac;
}

std::string mac_text(const Mac& mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out.push_back(':');
    text::append_hex(out, std::span<const std::uint8_t>(&mac[i], 1));
  }
  return out;
}

MagicPacket magic_packet(const Mac& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), kSyncBytes, std::uint8_t{0xff});
  for (std::size_t i = 0; i < kMacRepeats; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + kSyncBytes + i * 6);
  return packet;
}

}  // namespace quillory_core::wake
