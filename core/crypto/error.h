#pragma once

// The error kinds of session cryptography, with their fixed texts.
//
//   auto r = session.open_in_place(counter, buf);
//   if (!r) log->debug("recv: {}", crypto::to_string(r.error()));

#include <cstdint>
#include <string_view>

namespace quillory_core::crypto {

enum class CryptoError : std::uint8_t {
  DecryptionFailed = 0,
  Replay = 1,
  LowOrderPeerKey = 2,
};

// The display text of `e`.
std::string_view to_string(CryptoError e);

}  // namespace quillory_core::crypto
