#include "app/shared/account/share.h"

#include <algorithm>

#include "app/shared/account/account.h"
#include "app/shared/account/api.h"
#include "app/shared/i18n/i18n.h"

namespace quillory::account::share {

boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> host_call(
    Account& a, quillory_base::net::http::Method method, std::string path,
    std::optional<quillory_base::json::Value> body) {
  auto creds = machine_credentials(a);
  if (!creds) co_return std::unexpected(std::string(i18n::t("err.signIn")));
  auto answer = co_await api::call(method, std::move(creds->server), std::move(path), std::move(creds->token),
                                   std::move(body));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return std::move(*answer);
}

bool valid_link_id(std::string_view id) {
  static constexpr std::size_t kLength = 22;  // 16 random bytes in URL-safe base64
  return id.size() == kLength && std::ranges::all_of(id, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> resolve_link(Account& a,
                                                                                             std::string id) {
  if (auto refusal = refuse_guest(a)) co_return std::unexpected(std::move(*refusal));
  if (!valid_link_id(id)) co_return std::unexpected(std::string(kNotALink));
  std::string server = a.with_inner([](const Inner& in) { return effective_server(in.file.server); });
  auto answer = co_await api::call(quillory_base::net::http::Method::Get, std::move(server), "/v1/links/" + id,
                                   std::nullopt, std::nullopt);
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return std::move(*answer);
}

}  // namespace quillory::account::share
