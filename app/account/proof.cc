#include "app/account/proof.h"

#include "app/account/account.h"
#include "app/account/api.h"
#include "app/machine/machine.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/text/text.h"
#include "core/connection/key_proof.h"

namespace quillory::account {

namespace text = quillory_base::text;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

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

namespace proof {

std::optional<std::array<std::uint8_t, 32>> from_hex(std::string_view hex) {
  const std::string_view t = text::trim(hex);
  std::array<std::uint8_t, 32> out{};
  if (t.size() != 2 * out.size() || !text::hex_decode_into(t, out)) return std::nullopt;
  return out;
}

std::optional<Proof> answer(std::span<const std::uint8_t, 32> identity_secret, const json::Value& challenge_answer,
                            std::string_view purpose) {
  auto key_text = trimmed_member(challenge_answer, "server_key");
  if (!key_text) return std::nullopt;
  auto server_key = from_hex(*key_text);
  if (!server_key) return std::nullopt;
  auto challenge = trimmed_member(challenge_answer, "challenge");
  if (!challenge || challenge->empty()) return std::nullopt;
  auto mac = quillory_core::connection::key_proof(identity_secret, *server_key, bytes_of(purpose), bytes_of(*challenge));
  if (!mac) return std::nullopt;
  return Proof{std::string(*challenge), text::base64url(*mac)};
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

boost::asio::awaitable<std::optional<Proof>> key_proof(std::string purpose) {
  std::string server = with_inner([](const Inner& in) { return effective_server(in.file.server); });
  // The lease (when the service offers one) decides which identity this device has.
  auto job = [] { return machine::secret(); };
  auto secret = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return co_await proof::make(std::move(server), std::move(purpose), std::move(secret));
}

}  // namespace quillory::account
