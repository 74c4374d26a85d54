// The account server's key-proof challenge answer, as it arrives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "core/account_proof/account_proof.h"
#include "core/connection/key_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account_proof = quillory_core::account_proof;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)account_proof::from_hex(text);
  auto answer = quillory_base::json::parse(text);
  if (!answer) return 0;
  // A fixed identity: what varies is the challenge answer.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x5a);
  for (auto purpose : quillory_core::connection::kProofPurposes) {
    auto proof = account_proof::answer(secret, *answer, purpose);
    if (proof && (proof->mac.size() != 43 || proof->challenge.empty())) __builtin_trap();
  }
  return 0;
}
