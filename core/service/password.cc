#include "core/service/password.h"

#include <cstdlib>

#include <sodium.h>

#include "core/crypto/primitives.h"

namespace quillory_core::service {
namespace {

constexpr std::size_t kPasswordLength = 9;
constexpr std::size_t kSeparatorAt = 4;

}  // namespace

std::string gen_password() {
  quillory_core::crypto::ensure_sodium();
  std::string out(kPasswordLength, '-');
  for (std::size_t i = 0; i < kPasswordLength; ++i) {
    if (i == kSeparatorAt) continue;
    // randombytes_uniform rejects the draws that would favour some characters.
    out[i] = kPasswordAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kPasswordAlphabet.size()))];
  }
  return out;
}

}  // namespace quillory_core::service
