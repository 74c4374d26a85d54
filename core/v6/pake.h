#pragma once

// Inputs of the password exchange (cpace.h) that the password step prepares:
// the kinds of secret, the channel identifier that binds an exchange to one
// kind (and link), the normal form of typed one-time passwords and the
// password string of a session link.
//
//   auto kind = v6::looks_like_otp(typed) ? v6::SecretKind::Otp : v6::SecretKind::Permanent;
//   auto ci = v6::pake_ci(kind, "");
//   auto prs = v6::normalize_otp(typed);
//   json::write(v6::SecretKind::Otp)            // "otp"
//
// Thread-safety: pure functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_core::v6 {

enum class SecretKind : std::uint8_t { Otp = 0, Permanent = 1, Link = 2 };

// "otp", "permanent" or "link".
std::string_view secret_kind_name(SecretKind kind);
// The kind named `name`; refuses any other name with the usual
// "unknown variant `x`, expected one of `otp`, `permanent`, `link`".
std::expected<SecretKind, std::string> parse_secret_kind(std::string_view name);

// JSON: written as the bare name ("otp"); read from the bare name or the
// one-member object form with a null value ({"otp": null}); any other name is
// refused with the three names listed.
constexpr auto json_shape(quillory_base::json::Tag<SecretKind>) {
  return json::names("SecretKind", json::name(SecretKind::Otp, "otp"),
                     json::name(SecretKind::Permanent, "permanent"), json::name(SecretKind::Link, "link"));
}

// lv_cat(label, kind name, link): the channel identifier of one exchange.
// `link` is the link field's text, empty for the other kinds.
std::vector<std::uint8_t> pake_ci(SecretKind kind, std::string_view link);

// `text` without White_Space characters and hyphen-minus, fully lower-cased.
std::string normalize_otp(std::string_view text);

// True when the normal form is 8 characters of the one-time password
// alphabet (lower-case letters without i, l, o; digits 2 to 9).
bool looks_like_otp(std::string_view text);

// Lower-case hexadecimal SHA-256 of the link secret's UTF-8 bytes (64 chars).
std::string link_prs(std::string_view link_secret);

}  // namespace quillory_core::v6
