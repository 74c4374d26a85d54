#include "app/account/share.h"

#include "app/account/account.h"
#include "app/i18n/i18n.h"

namespace quillory::account::share {

boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> host_call(
    std::string, std::string, std::optional<quillory_base::json::Value>) {
  // This build holds no account credential yet (always signed out).
  co_return std::unexpected(std::string(i18n::t("err.signIn")));
}

}  // namespace quillory::account::share
