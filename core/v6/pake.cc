#include "core/v6/pake.h"

#include <array>

#include "base/text/text.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "core/v6/cpace.h"

namespace quillory_core::v6 {

namespace {

constexpr std::array<std::string_view, 3> kKindNames = {"otp", "permanent", "link"};
// Lower-case letters without i, l and o, digits 2 to 9: no look-alikes.
constexpr std::string_view kOtpAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::size_t kOtpLength = 8;

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected one of `otp`, `permanent`, `link`";
}

}  // namespace

std::string_view secret_kind_name(SecretKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::expected<SecretKind, std::string> parse_secret_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<SecretKind>(i);
  return std::unexpected(unknown_variant(name));
}

std::vector<std::uint8_t> pake_ci(SecretKind kind, std::string_view link) {
  return cpace::lv_cat({crypto::labels::bytes(crypto::labels::kPakeChannel),
                        text_bytes(secret_kind_name(kind)), text_bytes(link)});
}

std::string normalize_otp(std::string_view text) {
  std::string kept;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = quillory_base::text::next_scalar(text, pos);
    if (c == U'-' || quillory_base::text::is_white_space(c)) continue;
    quillory_base::text::append_utf8(kept, c);
  }
  return quillory_base::text::to_lower(kept);
}

bool looks_like_otp(std::string_view text) {
  const std::string n = normalize_otp(text);
  // Every alphabet character is ASCII, so 8 of them are exactly 8 bytes.
  if (n.size() != kOtpLength) return false;
  for (char c : n)
    if (kOtpAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string link_prs(std::string_view link_secret) {
  return quillory_base::text::hex_encode(crypto::sha256(text_bytes(link_secret)));
}

}  // namespace quillory_core::v6
