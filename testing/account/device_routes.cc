#include "testing/account/device_routes.h"

namespace quillory_testing::account {

json::Value device_entry(std::string relay_id, std::string public_key, bool online, int protocol) {
  json::Value d{{"relay_id", std::move(relay_id)}, {"public_key", std::move(public_key)}, {"online", online},
                {"name", "device"}};
  if (protocol >= 0) d["protocol"] = protocol;
  return d;
}

void DeviceRoutes::set_devices(json::Value devices) {
  std::lock_guard lock(mu_);
  mine_ = std::move(devices);
}

void DeviceRoutes::set_org_devices(json::Value devices) {
  std::lock_guard lock(mu_);
  orgs_ = std::move(devices);
}

void DeviceRoutes::set_failure(DeviceList list, std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  (list == DeviceList::Mine ? mine_failure_ : orgs_failure_) = std::move(reply);
}

void DeviceRoutes::set_slow(bool on) {
  std::lock_guard lock(mu_);
  slow_ = on;
  if (!on) released_.notify_all();
}

void DeviceRoutes::release() { set_slow(false); }

Reply DeviceRoutes::answer(const Request& request, DeviceList list) {
  std::unique_lock lock(mu_);
  released_.wait_for(lock, kSlowLimit, [this] { return !slow_; });
  const auto& failure = list == DeviceList::Mine ? mine_failure_ : orgs_failure_;
  if (failure) return *failure;
  auto token = request.bearer();
  if (!token || (!options_.session_token.empty() && *token != options_.session_token))
    return Reply::error(401, "not signed in");
  return Reply::json(json::Value{{"devices", list == DeviceList::Mine ? mine_ : orgs_}});
}

std::shared_ptr<DeviceRoutes> install_device_routes(AccountDouble& server, DeviceRoutesOptions options) {
  auto routes = std::make_shared<DeviceRoutes>(std::move(options));
  server.route("GET", "/v1/devices", [routes](const Request& r) { return routes->answer(r, DeviceList::Mine); });
  server.route("GET", "/v1/orgs/devices", [routes](const Request& r) { return routes->answer(r, DeviceList::Orgs); });
  return routes;
}

}  // namespace quillory_testing::account
