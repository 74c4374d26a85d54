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

void CurrentDevice::script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  scripted_ = std::move(replies);
}

void CurrentDevice::set_put_failure(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  put_failure_ = std::move(reply);
}

void CurrentDevice::set_patch_failure(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  patch_failure_ = std::move(reply);
}

std::vector<CurrentDevice::Put> CurrentDevice::puts() const {
  std::lock_guard lock(mu_);
  return puts_;
}

std::vector<CurrentDevice::Patch> CurrentDevice::patches() const {
  std::lock_guard lock(mu_);
  return patches_;
}

json::Value CurrentDevice::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

bool CurrentDevice::authorised(const Request& request) const {
  auto token = request.bearer();
  return token && (options_.session_token.empty() || *token == options_.session_token);
}

std::string CurrentDevice::reported_key() const {
  std::lock_guard lock(mu_);
  if (puts_.empty()) return {};
  const json::Value& card = puts_.back().body;
  const auto key = card.is_object() ? card.find("public_key") : card.end();
  return key != card.end() && key->is_string() ? key->get<std::string>() : std::string();
}

Reply CurrentDevice::put(const Request& request) {
  const json::Value body = request.json().value_or(json::Value());
  std::optional<bool> proof_ok;
  if (options_.proofs && body.is_object() && body.contains("proof")) {
    const auto key = body.contains("public_key") && body["public_key"].is_string()
                         ? body["public_key"].get<std::string>()
                         : std::string();
    proof_ok = options_.proofs->check(body["proof"], "device", key);
  }
  std::lock_guard lock(mu_);
  puts_.push_back({body, proof_ok});
  if (!authorised(request)) return Reply::error(401, "not signed in");
  if (put_failure_) return *put_failure_;
  record_["id"] = options_.device_id;
  for (const char* key : {"name", "allow_agent", "allow_shell"}) {
    if (body.is_object() && body.contains(key)) record_[key] = body[key];
  }
  if (!scripted_.empty()) {
    Reply next = std::move(scripted_.front());
    scripted_.erase(scripted_.begin());
    return next;
  }
  return Reply::json(json::Value{{"device", record_}});
}

Reply CurrentDevice::patch(const Request& request) {
  const json::Value body = request.json().value_or(json::Value());
  std::lock_guard lock(mu_);
  patches_.push_back({request.params.at(0), body});
  if (!authorised(request)) return Reply::error(401, "not signed in");
  if (patch_failure_) return *patch_failure_;
  if (request.params.at(0) != options_.device_id) return Reply::error(404, "no such device");
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) record_[key] = value;
  }
  return Reply::json(json::Value{{"device", record_}});
}

void route_current_device(AccountDouble& server, const std::shared_ptr<CurrentDevice>& routes) {
  server.route("PUT", "/v1/devices/current", [routes](const Request& r) { return routes->put(r); });
  server.route("PATCH", "/v1/devices/{}", [routes](const Request& r) { return routes->patch(r); });
}

std::shared_ptr<CurrentDevice> install_current_device_routes(AccountDouble& server, CurrentDeviceOptions options) {
  auto routes = std::make_shared<CurrentDevice>(std::move(options));
  route_current_device(server, routes);
  return routes;
}

}  // namespace quillory_testing::account
