#include "app/shared/account/devices.h"

#include <utility>

#include "app/shared/account/host_keys.h"
#include "app/shared/account/session.h"
#include "app/shared/wake/wake.h"
#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::account::devices {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::devices"); }

// A copy of `answer`'s member `name`, or `fallback` when it has none.
json::Value member_or(const json::Value& answer, const char* name, json::Value fallback) {
  if (answer.is_object() && answer.contains(name)) return answer[name];
  return fallback;
}

// A device list's request; its `devices` go to the key table.
boost::asio::awaitable<Outcome> device_list(Account& a, const char* path, bool missing_is_empty) {
  auto answer = co_await authed(a, http::Method::Get, path, std::nullopt);
  if (!answer) {
    if (missing_is_empty && answer.error().status == 404) co_return json::Value::array();
    co_return std::unexpected(std::move(answer.error()));
  }
  auto devices = member_or(*answer, "devices", json::Value::array());
  host_keys::remember(a, devices);
  co_return devices;
}

}  // namespace

std::string path(std::string_view id) { return "/v1/devices/" + http::path_segment(id); }

boost::asio::awaitable<Outcome> list(Account& a) {
  auto listing = device_list(a, "/v1/devices", false);
  co_return co_await std::move(listing);
}

boost::asio::awaitable<Outcome> list_shared(Account& a) {
  auto listing = device_list(a, "/v1/orgs/devices", true);
  co_return co_await std::move(listing);
}

boost::asio::awaitable<Outcome> rename(Account& a, state::AppState& app, std::string id, std::string name) {
  json::Value body = json::Value::object();
  body["name"] = std::string(text::trim(name));
  auto answer = co_await authed(a, http::Method::Patch, path(id), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = member_or(*answer, "device", json::Value());
  if (record.is_object() && record.contains("current") && record["current"] == json::Value(true))
    device_changed(a, app, record);
  co_return record;
}

boost::asio::awaitable<Outcome> remove(Account& a, std::string id) {
  auto answer = co_await authed(a, http::Method::Delete, path(id), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json::Value();
}

boost::asio::awaitable<Outcome> presence(Account& a, std::vector<std::string> ids) {
  if (ids.empty()) co_return json::Value::array();
  json::Value body = json::Value::object();
  body["ids"] = std::move(ids);
  auto answer = co_await authed(a, http::Method::Post, "/v1/presence", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return member_or(*answer, "online", json::Value::array());
}

boost::asio::awaitable<Outcome> wake(Account& a, std::string id) {
  // Only hex digits and "-" reach the path: the id cannot add a segment or a query.
  std::string kept;
  for (char c : id)
    if (text::is_hex_digit(c) || c == '-') kept += c;
  auto answer = co_await authed(a, http::Method::Post, "/v1/devices/" + kept + "/wake", std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto sending = wake::send_answer(*answer);
  auto sent = co_await std::move(sending);
  if (!sent) logger()->info("wake: this machine could not send the magic packet (error: {})", sent.error());
  json::Value result = json::Value::object();
  result["helpers"] = member_or(*answer, "helpers", json::Value(0));
  result["sent"] = sent ? *sent : 0u;
  co_return result;
}

}  // namespace quillory::account::devices
QUILLORY_GCC12_COROUTINE_FRAMES_END
