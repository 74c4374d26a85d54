#include "app/shared/account/proof.h"

#include "app/shared/account/account.h"
#include "app/shared/account/api.h"
#include "app/shared/machine/machine.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"

namespace quillory::account {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

}  // namespace

namespace proof {

std::optional<Proof> answer(std::span<const std::uint8_t, 32> identity_secret, const json::Value& challenge_answer,
                            std::string_view purpose) {
  auto made = quillory_core::account_proof::answer(identity_secret, challenge_answer, purpose);
  if (!made) return std::nullopt;
  return std::move(*made);
}

boost::asio::awaitable<std::optional<Proof>> make(std::string server, std::string purpose,
                                                  quillory_core::crypto::SecretBytes<32> identity_secret) {
  auto got = co_await api::call(http::Method::Get, std::move(server), "/v1/proof/challenge", std::nullopt,
                                std::nullopt);
  if (!got) {
    logger()->info("account: no key proof challenge (error: {})", got.error().text());
    co_return std::nullopt;
  }
  co_return answer(identity_secret.span(), *got, purpose);
}

}  // namespace proof

boost::asio::awaitable<std::optional<Proof>> key_proof(Account& a, machine::Service& service,
                                                       std::string purpose) {
  std::string server = a.with_inner([](const Inner& in) { return effective_server(in.file.server); });
  // The lease (when the service offers one) decides which identity this device has.
  auto job = [service = &service] { return machine::secret(*service); };
  auto secret = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return co_await proof::make(std::move(server), std::move(purpose), std::move(secret));
}

}  // namespace quillory::account
