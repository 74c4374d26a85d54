#pragma once

// The hexadecimal forms of machine keys on the socket and in the account calls.
//
//   unix::hex(secret.span())            // "0aff…", two lower-case digits a byte
//   unix::from_hex(" 0AFF…(64) \n")     // the 32 bytes; nothing for any other form
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/secret.h"

namespace quillory_desktop_helper::unix {

// Two lower-case hexadecimal digits per byte; empty input gives "".
std::string hex(std::span<const std::uint8_t> bytes);

// A 32-byte key from exactly 64 hexadecimal digits of either case once the
// text is trimmed of white space; nothing for any other length or character.
std::optional<quillory_core::crypto::SecretBytes<32>> from_hex(std::string_view text);

}  // namespace quillory_desktop_helper::unix
