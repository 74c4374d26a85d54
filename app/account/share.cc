#include "app/account/share.h"

#include "app/account/account.h"
#include "app/account/api.h"
#include "app/i18n/i18n.h"

namespace quillory::account::share {

boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> host_call(
    quillory_base::net::http::Method method, std::string path, std::optional<quillory_base::json::Value> body) {
  auto creds = machine_credentials();
  if (!creds) co_return std::unexpected(std::string(i18n::t("err.signIn")));
  auto answer = co_await api::call(method, std::move(creds->server), std::move(path), std::move(creds->token),
                                   std::move(body));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return std::move(*answer);
}

}  // namespace quillory::account::share
