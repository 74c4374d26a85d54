#pragma once

// Fixed keys and context shared by the two handshake fuzzers, so their seed
// inputs stay valid handshakes from run to run.

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/crypto/identity.h"
#include "core/v6/noise.h"

namespace quillory_core::v6::noise::fuzz {

inline const crypto::Identity& viewer() {
  static const crypto::Identity id =
      crypto::Identity::from_secret_bytes(std::array<std::uint8_t, 32>{0x31, 0x32});
  return id;
}

inline const crypto::Identity& host() {
  static const crypto::Identity id =
      crypto::Identity::from_secret_bytes(std::array<std::uint8_t, 32>{0x42, 0x43});
  return id;
}

inline constexpr HandshakeContext kContext{0x0102030405060708, 7, 9};
inline constexpr std::array<std::uint8_t, 32> kViewerEphemeral{0x55, 0x66};

inline HelloBlob viewer_blob() {
  HelloBlob blob{};
  std::copy(viewer().public_key.begin(), viewer().public_key.end(), blob.begin());
  std::fill(blob.begin() + 32, blob.end(), 0x5a);
  return blob;
}

}  // namespace quillory_core::v6::noise::fuzz
