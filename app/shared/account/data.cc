#include "app/shared/account/data.h"

#include <utility>

#include "base/compiler_bugs.h"
#include "base/text/text.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::account::data {

namespace {

constexpr std::string_view kDataPath = "/v1/data";

std::string key_path(std::string_view key) { return std::string(kDataPath) + "/" + std::string(key); }

}  // namespace

CmdError bad_key(std::string_view key) {
  return CmdError::local("bad data key " + quillory_base::text::quoted(key));
}

boost::asio::awaitable<Outcome> all(Account& a) {
  auto answer = co_await authed(a, http::Method::Get, std::string(kDataPath), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->is_object() && answer->contains("items")) co_return (*answer)["items"];
  co_return json::Value::object();
}

boost::asio::awaitable<Outcome> get(Account& a, std::string key) {
  if (!valid_key(key)) co_return std::unexpected(bad_key(key));
  auto answer = co_await authed(a, http::Method::Get, key_path(key), std::nullopt);
  if (!answer && answer.error().status == 404) co_return json::Value();
  co_return answer;
}

boost::asio::awaitable<Outcome> put(Account& a, std::string key, json::Value value,
                                    std::optional<std::int64_t> base_version) {
  if (!valid_key(key)) co_return std::unexpected(bad_key(key));
  json::Value body = json::Value::object();
  body["value"] = std::move(value);
  if (base_version) body["base_version"] = *base_version;
  auto answer = co_await authed(a, http::Method::Put, key_path(key), std::move(body));
  co_return answer;
}

}  // namespace quillory::account::data
QUILLORY_GCC12_COROUTINE_FRAMES_END
