#include "core/service/password.h"

#include <cstdlib>

#include <sodium.h>

namespace quillory_core::service {
namespace {

constexpr std::size_t kPasswordLength = 9;
constexpr std::size_t kSeparatorAt = 4;

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

std::string gen_password() {
  ensure_sodium();
  std::string out(kPasswordLength, '-');
  for (std::size_t i = 0; i < kPasswordLength; ++i) {
    if (i == kSeparatorAt) continue;
    // randombytes_uniform rejects the draws that would favour some characters.
    out[i] = kPasswordAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kPasswordAlphabet.size()))];
  }
  return out;
}

}  // namespace quillory_core::service
