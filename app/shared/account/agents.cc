#include "app/shared/account/agents.h"

#include <utility>

#include "base/net/http.h"

namespace quillory::account::agents {

namespace {

bool id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The answer's `member`, or the CmdError of `missing`.
boost::asio::awaitable<std::expected<json::Value, CmdError>> member_of(Account& a, std::string path,
                                                                       std::string_view member,
                                                                       std::string_view missing) {
  auto asking = authed(a, http::Method::Get, std::move(path), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->is_object()) {
    if (auto it = answer->find(member); it != answer->end()) co_return *it;
  }
  co_return std::unexpected(CmdError::local(std::string(missing)));
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    if (!id_byte(c)) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> list(Account& a) {
  return member_of(a, "/v1/agents", "agents", kBadListText);
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> activity(Account& a) {
  return member_of(a, "/v1/agents/activity", "activity", kBadActivityText);
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> revoke(Account& a, std::string id) {
  if (!valid_id(id)) co_return std::unexpected(CmdError::local(std::string(kBadIdText)));
  auto removing = authed(a, http::Method::Delete, "/v1/agents/" + id, std::nullopt);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return json::Value();
}

}  // namespace quillory::account::agents
