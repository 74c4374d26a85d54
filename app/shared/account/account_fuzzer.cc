// The account's readers of outside input: account.json, the account
// server's answers and its key-proof challenge.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/account.h"
#include "app/shared/account/api.h"
#include "app/shared/account/proof.h"
#include "core/connection/key_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = quillory::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = quillory_base::json::read<account::AccountFile>(text); file && file->relay)
    (void)file->relay->server_key_bytes();
  const std::uint16_t status = size > 0 ? static_cast<std::uint16_t>(100 + data[0] * 2) : 200;
  auto answer = account::api::parse_answer(status, text);
  if (!answer) {
    (void)account::CmdError::from(account::api::ApiError(answer.error())).to_json();
    return 0;
  }
  // A fixed identity: what varies is the challenge answer.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x5a);
  for (auto purpose : quillory_core::connection::kProofPurposes) (void)account::proof::answer(secret, *answer, purpose);
  return 0;
}
