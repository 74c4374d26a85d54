#include "testing/account/device_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

Reply change(json::Value& record, const json::Value& body) {
  if (!body.is_object()) return Reply::error(422, "a JSON object is needed");
  if (body.contains("name") && !body["name"].is_string()) return Reply::error(422, "the name must be a text");
  for (const auto& [key, value] : body.items()) record[key] = value;
  return Reply::json(json::Value{{"device", record}});
}

json::Value device_entry(std::string relay_id, std::string public_key, bool online, int protocol) {
  json::Value d{{"relay_id", std::move(relay_id)}, {"public_key", std::move(public_key)}, {"online", online},
                {"name", "device"}};
  if (protocol >= 0) d["protocol"] = protocol;
  return d;
}

void DeviceRoutes::set_devices(json::Value devices) { set_locked(mu_, mine_, std::move(devices)); }

void DeviceRoutes::set_org_devices(json::Value devices) { set_locked(mu_, orgs_, std::move(devices)); }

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

void DeviceRoutes::set_wake_answer(json::Value answer) { set_locked(mu_, wake_answer_, std::move(answer)); }

std::vector<std::string> DeviceRoutes::targets() const { return copy_locked(mu_, targets_); }

std::vector<json::Value> DeviceRoutes::presence_bodies() const { return copy_locked(mu_, presence_bodies_); }

json::Value DeviceRoutes::devices() const { return copy_locked(mu_, mine_); }

bool DeviceRoutes::authorised(const Request& request) const {
  return request.bears(options_.session_token);
}

json::Value* DeviceRoutes::find(const std::string& id) {
  if (!mine_.is_array()) return nullptr;
  for (auto& d : mine_)
    if (d.is_object() && d.contains("id") && d["id"] == json::Value(id)) return &d;
  return nullptr;
}

Reply DeviceRoutes::answer(const Request& request, DeviceList list) {
  std::unique_lock lock(mu_);
  released_.wait_for(lock, kSlowLimit, [this] { return !slow_; });
  const auto& failure = list == DeviceList::Mine ? mine_failure_ : orgs_failure_;
  if (failure) return *failure;
  if (!authorised(request)) return Reply::error(401, "not signed in");
  return Reply::json(json::Value{{"devices", list == DeviceList::Mine ? mine_ : orgs_}});
}

Reply DeviceRoutes::patch(const Request& request, const Handler& others) {
  {
    std::lock_guard lock(mu_);
    targets_.push_back(request.target);
    if (!authorised(request)) return Reply::error(401, "not signed in");
    if (auto* device = find(request.param(0))) return change(*device, request.json().value_or(json::Value()));
  }
  return others ? others(request) : Reply::error(404, "no such device");
}

Reply DeviceRoutes::remove(const Request& request) {
  std::lock_guard lock(mu_);
  targets_.push_back(request.target);
  if (!authorised(request)) return Reply::error(401, "not signed in");
  if (find(request.param(0)) == nullptr) return Reply::error(404, "no such device");
  json::Value kept = json::Value::array();
  for (const auto& d : mine_)
    if (!(d.is_object() && d.contains("id") && d["id"] == json::Value(request.param(0)))) kept.push_back(d);
  mine_ = std::move(kept);
  return Reply::json(json::Value::object());
}

Reply DeviceRoutes::presence(const Request& request) {
  std::lock_guard lock(mu_);
  auto body = request.json().value_or(json::Value());
  presence_bodies_.push_back(body);
  if (!authorised(request)) return Reply::error(401, "not signed in");
  json::Value online = json::Value::array();
  if (body.is_object() && body.contains("ids") && body["ids"].is_array()) {
    for (const auto& id : body["ids"]) {
      if (!id.is_string()) continue;
      const auto* d = find(id.get<std::string>());
      if (d != nullptr && d->contains("online") && (*d)["online"] == json::Value(true)) online.push_back(id);
    }
  }
  return Reply::json(json::Value{{"online", online}});
}

Reply DeviceRoutes::wake(const Request& request) {
  std::lock_guard lock(mu_);
  targets_.push_back(request.target);
  if (!authorised(request)) return Reply::error(401, "not signed in");
  return Reply::json(wake_answer_);
}

std::shared_ptr<DeviceRoutes> install_device_routes(AccountDouble& server, DeviceRoutesOptions options) {
  auto routes = std::make_shared<DeviceRoutes>(std::move(options));
  server.route("GET", "/v1/devices", [routes](const Request& r) { return routes->answer(r, DeviceList::Mine); });
  server.route("GET", "/v1/orgs/devices", [routes](const Request& r) { return routes->answer(r, DeviceList::Orgs); });
  server.route("PATCH", "/v1/devices/{}", [routes, others = server.routed("PATCH", "/v1/devices/{}")](const Request& r) {
    return routes->patch(r, others);
  });
  server.route("DELETE", "/v1/devices/{}", [routes](const Request& r) { return routes->remove(r); });
  server.route("POST", "/v1/presence", [routes](const Request& r) { return routes->presence(r); });
  server.route("POST", "/v1/devices/{}/wake", [routes](const Request& r) { return routes->wake(r); });
  return routes;
}

void CurrentDevice::script(std::vector<Reply> replies) { set_locked(mu_, scripted_, std::move(replies)); }

void CurrentDevice::set_put_failure(std::optional<Reply> reply) {
  set_locked(mu_, put_failure_, std::move(reply));
}

void CurrentDevice::set_patch_failure(std::optional<Reply> reply) {
  set_locked(mu_, patch_failure_, std::move(reply));
}

std::vector<CurrentDevice::Put> CurrentDevice::puts() const { return copy_locked(mu_, puts_); }

std::vector<CurrentDevice::Patch> CurrentDevice::patches() const { return copy_locked(mu_, patches_); }

json::Value CurrentDevice::record() const { return copy_locked(mu_, record_); }

bool CurrentDevice::authorised(const Request& request) const {
  return request.bears(options_.session_token);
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

Reply CurrentDevice::patch(const Request& request, const Handler& others) {
  const json::Value body = request.json().value_or(json::Value());
  {
    std::lock_guard lock(mu_);
    const bool mine = request.params.at(0) == options_.device_id;
    if (mine || !others) {
      patches_.push_back({request.params.at(0), body});
      if (!authorised(request)) return Reply::error(401, "not signed in");
      if (patch_failure_) return *patch_failure_;
      if (!mine) return Reply::error(404, "no such device");
      return change(record_, body);
    }
  }
  return others(request);
}

void route_current_device(AccountDouble& server, const std::shared_ptr<CurrentDevice>& routes) {
  server.route("PUT", "/v1/devices/current", [routes](const Request& r) { return routes->put(r); });
  server.route("PATCH", "/v1/devices/{}", [routes, others = server.routed("PATCH", "/v1/devices/{}")](const Request& r) {
    return routes->patch(r, others);
  });
}

std::shared_ptr<CurrentDevice> install_current_device_routes(AccountDouble& server, CurrentDeviceOptions options) {
  auto routes = std::make_shared<CurrentDevice>(std::move(options));
  route_current_device(server, routes);
  return routes;
}

}  // namespace quillory_testing::account
