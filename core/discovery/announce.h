#pragma once

// The LAN announcement: one UDP datagram that tells the devices on the same
// network that this device is online as a host, and how to reach its node.
// Fixed-width little-endian integers, u64 length prefixes for the texts.
//
//   Announce a{.id = 123456789, .name = "desk", .node_port = 40000, .pubkey = key, .nonce = n};
//   std::vector<uint8_t> bytes = encode_announce(a);
//   std::optional<Announce> back = decode_announce(bytes);   // none: not an announcement
//
// Thread-safety: plain functions on values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillory_core::discovery {

inline constexpr uint32_t kMagic = 0x50554C53;  // "SLUP" on the wire
inline constexpr uint16_t kVersion = 1;
inline constexpr const char* kPlatform = "linux";
// Receivers ignore announcements with a longer name, so a sender must cut its own.
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kPubkeyBytes = 32;

using Pubkey = std::array<uint8_t, kPubkeyBytes>;

struct Announce {
  uint32_t magic = kMagic;
  uint16_t version = kVersion;
  std::optional<uint32_t> id;  // the raw announced number, not yet checked
  std::string name;
  uint16_t node_port = 0;
  Pubkey pubkey{};
  std::string platform = kPlatform;
  uint64_t nonce = 0;

  bool operator==(const Announce&) const = default;
};

// The datagram for `a`; never fails.
std::vector<uint8_t> encode_announce(const Announce& a);

// The announcement in `bytes`; bytes after the nonce are ignored. None when a
// length runs past the end, a text is not UTF-8, or the id presence byte is
// neither 0 nor 1. Magic and version are returned as read, not checked.
std::optional<Announce> decode_announce(std::span<const uint8_t> bytes);

// `name` cut to at most kMaxNameBytes without splitting a UTF-8 sequence.
std::string clip_name(std::string_view name);

}  // namespace quillory_core::discovery
