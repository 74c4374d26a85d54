#include "core/crypto/minisign.h"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"

namespace quillory_core::crypto::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// A signature file is four short lines; more is not one.
constexpr std::size_t kMaxSignatureText = 64 * 1024;

std::expected<std::vector<std::uint8_t>, std::string> decoded(std::string_view b64, std::size_t size,
                                                              const char* refusal) {
  auto bytes = text::base64_decode(text::trim_ascii(b64));
  if (!bytes || bytes->size() != size) return std::unexpected(std::string(refusal));
  return std::move(*bytes);
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view s) {
  constexpr const char* kRefusal = "not a minisign public key";
  auto all = text::split_lines(s);
  std::string_view line = all.empty() ? std::string_view() : all[0];
  if (line.starts_with(kUntrusted)) line = all.size() > 1 ? all[1] : std::string_view();
  auto bytes = decoded(line, kPublicKeyBytes, kRefusal);
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string(kRefusal));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view s) {
  constexpr const char* kRefusal = "not a minisign signature";
  if (s.size() > kMaxSignatureText) return std::unexpected(std::string(kRefusal));
  auto all = text::split_lines(s);
  if (!all.empty() && all.back().empty()) all.pop_back();
  if (all.size() != 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted))
    return std::unexpected(std::string(kRefusal));
  auto sig = decoded(all[1], kSignatureBytes, kRefusal);
  if (!sig) return std::unexpected(sig.error());
  auto global = decoded(all[3], 64, kRefusal);
  if (!global) return std::unexpected(global.error());
  Signature out;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return std::unexpected(std::string(kRefusal));
  out.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(all[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message) {
  ensure_sodium();
  if (signature.key_id != key.key_id) return std::unexpected(std::string("the signature is by another key"));
  const std::string refusal = "the signature is not correct";
  int checked = 0;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (checked != 0) return std::unexpected(refusal);
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(refusal);
  return {};
}

}  // namespace quillory_core::crypto::minisign
