#include "core/crypto/hkdf.h"

#include <algorithm>

#include "core/crypto/primitives.h"

namespace quillory_core::crypto {

SecretBytes<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                    std::initializer_list<std::span<const std::uint8_t>> ikm) {
  auto prk = hmac_sha256_parts(salt, ikm);
  SecretBytes<32> out(prk);
  secure_zero(prk);
  return out;
}

namespace {

std::expected<void, std::string> too_long(std::span<std::uint8_t> out) {
  secure_zero(out);
  return std::unexpected(std::string("HKDF-SHA-256 output longer than 8160 bytes"));
}

}  // namespace

std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                                    std::span<const std::uint8_t> info,
                                                    std::span<std::uint8_t> out) {
  if (out.size() > kHkdfSha256MaxOutput) return too_long(out);
  std::array<std::uint8_t, 32> block{};
  std::size_t block_len = 0;  // T(0) is empty
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    block =
        hmac_sha256_parts(prk, {std::span<const std::uint8_t>(block.data(), block_len), info, {&counter, 1}});
    block_len = block.size();
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  secure_zero(block);
  return {};
}

std::expected<void, std::string> hkdf_sha256(std::span<const std::uint8_t> salt,
                                             std::initializer_list<std::span<const std::uint8_t>> ikm,
                                             std::span<const std::uint8_t> info,
                                             std::span<std::uint8_t> out) {
  if (out.size() > kHkdfSha256MaxOutput) return too_long(out);
  const SecretBytes<32> prk = hkdf_sha256_extract(salt, ikm);
  return hkdf_sha256_expand(prk.span(), info, out);
}

}  // namespace quillory_core::crypto
