#pragma once

// Wake-on-LAN basics shared by the app and the service: the hardware-address
// text that wake requests carry, and the magic packet that wakes a machine.
//
//   auto mac = wake::parse_mac(" 00-1A-2b-3c-4d-5e ");   // the same as "001a2b3c4d5e"
//   if (mac) socket.send_to(wake::magic_packet(*mac), {broadcast, 9});
//   std::string text = wake::mac_text(*mac);              // "00:1a:2b:3c:4d:5e"
//
// Thread-safety: pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory_core::wake {

// A hardware (MAC) address: six bytes in transmission order.
using Mac = std::array<std::uint8_t, 6>;

// The magic packet: six bytes 0xff, then the address sixteen times.
inline constexpr std::size_t kSyncBytes = 6;
inline constexpr std::size_t kMacRepeats = 16;
inline constexpr std::size_t kMagicPacketBytes = kSyncBytes + kMacRepeats * 6;  // 102
static_assert(kMagicPacketBytes == 102);
using MagicPacket = std::array<std::uint8_t, kMagicPacketBytes>;

// The address of `text`: white space trimmed at both ends, every ":" and "-"
// removed wherever they stand, then exactly 12 ASCII hex digits (either
// case), high digit of each byte first. None for any other text (dots, blanks
// inside, 11 or 13 digits), for the all-zero address and for a group address
// (lowest bit of the first byte set): neither names one machine.
std::optional<Mac> parse_mac(std::string_view text);

// True for an address that can name one machine: not all zero, not a group.
bool is_unicast(const Mac& mac);

// The six bytes as two-digit lower-case hex joined by ":".
std::string mac_text(const Mac& mac);

// The datagram that wakes the machine with `mac`.
MagicPacket magic_packet(const Mac& mac);

}  // namespace quillory_core::wake
