#pragma once

// One-time session passwords: four characters, "-", four characters, drawn
// from 31 characters that cannot be mistaken for one another (no i, l, o, 0
// or 1).
//
//   std::string pw = service::gen_password();   // e.g. "k7mq-x2ph"
//
// Any thread.

#include <string>
#include <string_view>

namespace quillory_core::service {

// The characters of a one-time password.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// A new password of 9 characters with "-" at position 4; each other position
// is drawn uniformly (without bias) from kPasswordAlphabet by the operating
// system's cryptographically secure generator.
std::string gen_password();

}  // namespace quillory_core::service
