// The account's readers of outside input: account.json and the account
// server's answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/account/account.h"
#include "app/account/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = quillory::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = quillory_base::json::read<account::AccountFile>(text); file && file->relay)
    (void)file->relay->server_key_bytes();
  const std::uint16_t status = size > 0 ? static_cast<std::uint16_t>(100 + data[0] * 2) : 200;
  if (auto answer = account::api::parse_answer(status, text); !answer)
    (void)account::CmdError::from(account::api::ApiError(answer.error())).to_json();
  return 0;
}
