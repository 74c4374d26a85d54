#include "core/account_proof/account_proof.h"

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/key_proof.h"

namespace quillory_core::account_proof {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A string member, trimmed; none when absent or not a string.
std::optional<std::string_view> trimmed_member(const json::Value& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return text::trim(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view to_string(ProofError e) {
  switch (e) {
    case ProofError::NoServerKey: return "no server key in the challenge";
    case ProofError::NoChallenge: return "an empty challenge";
    case ProofError::BadServerKey: return "a bad server key";
  }
  return "a bad server key";
}

std::optional<std::array<std::uint8_t, 32>> from_hex(std::string_view hex) {
  const std::string_view t = text::trim(hex);
  std::array<std::uint8_t, 32> out{};
  if (t.size() != 2 * out.size() || !text::hex_decode_into(t, out)) return std::nullopt;
  return out;
}

std::expected<Proof, ProofError> answer(std::span<const std::uint8_t, 32> identity_secret,
                                        const json::Value& challenge_answer, std::string_view purpose) {
  const auto key_text = trimmed_member(challenge_answer, "server_key");
  const auto server_key = key_text ? from_hex(*key_text) : std::nullopt;
  if (!server_key) return std::unexpected(ProofError::NoServerKey);
  const auto challenge = trimmed_member(challenge_answer, "challenge");
  if (!challenge || challenge->empty()) return std::unexpected(ProofError::NoChallenge);
  const auto mac = connection::key_proof(identity_secret, *server_key, bytes_of(purpose), bytes_of(*challenge));
  if (!mac) return std::unexpected(ProofError::BadServerKey);
  return Proof{std::string(*challenge), text::base64url(*mac)};
}

}  // namespace quillory_core::account_proof
