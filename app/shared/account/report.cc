#include "app/shared/account/report.h"

#include <cassert>
#include <memory>
#include <utility>

#include "app/shared/account/proof.h"
#include "app/shared/account/session.h"
#include "app/shared/inventory/inventory.h"
#include "app/shared/machine/machine.h"
#include "app/shared/state/state.h"
#include "app/shared/wake/wake.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/connection/key_proof.h"
#include "core/connection/node.h"

namespace quillory::account {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

// The relay id as recorded, else as the running node knows it.
std::optional<std::string> known_relay_id(Account& a, state::AppState& app) {
  if (auto id = relay_id(a)) return id;
  std::shared_ptr<quillory_core::connection::node::Node> node;
  {
    std::lock_guard lock(app.node_mu);
    node = app.node;
  }
  if (!node) return std::nullopt;
  auto id = node->self_id();
  if (!id) return std::nullopt;
  return id->to_string();
}

// Whether a report sends the card's `name` (a text): only where it may be
// news to the account. Before the account has this device (no device id yet)
// it learns the name here; later only a name that differs from the one in
// the account's last record of this device goes, a rename made here that has
// not reached the account yet. Otherwise the account's name stands, also one
// that another computer gave this device meanwhile (the answer brings it and
// device_changed adopts it); a device that has not seen its record since it
// started waits for it rather than undo a rename made while it was away.
bool name_is_news(Account& a, const json::Value& name) {
  if (!name.is_string()) return false;
  return a.with_inner([&](const Inner& in) {
    if (!in.file.device_id) return true;
    if (!in.device) return false;
    const json::Value& record = *in.device;
    const auto it = record.is_object() ? record.find("name") : record.end();
    if (it == record.end() || !it->is_string()) return true;
    return quillory_base::text::trim(it->get_ref<const std::string&>()) != name.get_ref<const std::string&>();
  });
}

bool member_is(const json::Value& v, const char* key, bool value) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>() == value;
}

}  // namespace

json::Value answer_device(const json::Value& answer) {
  if (answer.is_object()) {
    if (auto it = answer.find("device"); it != answer.end()) return *it;
  }
  return json::Value();
}

bool consent_contradicted(const json::Value& card, const json::Value& answer) {
  const json::Value device = answer_device(answer);
  return (member_is(card, "allow_agent", true) && member_is(device, "allow_agent", false)) ||
         (member_is(card, "allow_shell", true) && member_is(device, "allow_shell", false));
}

boost::asio::awaitable<json::Value> device_report(Account& a, state::AppState& app) {
  const auto relay = known_relay_id(a, app);
  json::Value card = json::Value::object();
  card["name"] = device_name(app);
  card["platform"] = "linux";
  card["app_version"] = quillory_base::kVersion;
  card["protocol"] = session_protocol(app);
  card["allow_agent"] = account::allow_agent(a);
  card["allow_shell"] = a.with_inner([](const Inner& in) { return in.file.allow_shell; });
  if (relay) card["relay_id"] = *relay;
  // The lease (when the service offers one) decides which key this device has.
  auto key_job = [service = &app.machine] { return machine::public_hex(*service); };
  card["public_key"] = co_await rt::spawn_blocking(std::move(key_job));
  auto wake_job = [] { return wake::report(); };
  card["wake"] = (co_await rt::spawn_blocking(std::move(wake_job))).json();
  card["inventory"] = co_await inventory::report(app.inventory, app.inventory_system);
  co_return card;
}

boost::asio::awaitable<std::expected<void, CmdError>> report_device(Account& a, state::AppState& app,
                                                                    bool force) {
  json::Value card = co_await device_report(a, app);
  if (!force) {
    const bool unchanged = a.with_inner([&](const Inner& in) { return in.last_report && *in.last_report == card; });
    if (unchanged) co_return std::expected<void, CmdError>{};
  }

  json::Value sent = card;
  if (!name_is_news(a, card["name"])) sent.erase("name");
  json::Value body = sent;
  auto proving = key_proof(a, app.machine, std::string(quillory_core::connection::kDeviceReportPurpose));
  if (auto proof = co_await std::move(proving)) body["proof"] = json::to_value(*proof);
  auto answer = co_await authed(a, http::Method::Put, std::string(kDevicesCurrent), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // The server kept a consent off that this card has on: it learns the local
  // word once more, and whatever it answers then stands.
  if (consent_contradicted(card, *answer)) {
    answer = co_await authed(a, http::Method::Put, std::string(kDevicesCurrent), std::move(sent));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
  }

  a.with_inner([&](Inner& in) { in.last_report = card; });
  device_changed(a, app, answer_device(*answer));
  co_return std::expected<void, CmdError>{};
}

namespace {

boost::asio::awaitable<void> report_in_background(AppHandle app, bool force) {
  assert(app.account != nullptr);  // the lending sets it
  auto sent = co_await report_device(*app.account, *app.state, force);
  if (!sent) logger()->info("account: cannot update this device (error: {})", sent.error().detail);
}

}  // namespace

void report_device_later(Account& a, bool force) {
  if (!credentials(a)) return;
  // Not a coroutine itself: the task's frame owns the arguments.
  a.start_background("account-report", [force](AppHandle app) { return report_in_background(app, force); });
}

namespace {

boost::asio::awaitable<void> hourly(AppHandle app) {
  assert(app.account != nullptr);  // the lending sets it
  // The first tick would come at once; the device was just reported or is
  // about to be.
  auto next = app.clock->now() + kHourlyReport;
  for (;;) {
    co_await rt::sleep_until(*app.clock, next);
    next += kHourlyReport;
    report_device_later(*app.account, /*force=*/false);
  }
}

}  // namespace

void spawn_hourly_report(Account& a) {
  auto app = a.attached();
  if (!app) return;
  a.keep_hourly(rt::spawn(app->executor, hourly(*app), "account-hourly"));
}

}  // namespace quillory::account
