#include "testing/account/data_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

void DataRoutes::set_item(const std::string& key, json::Value value, std::int64_t version) {
  std::lock_guard lock(mu_);
  items_[key] = {std::move(value), version};
}

json::Value DataRoutes::item(const std::string& key) const {
  std::lock_guard lock(mu_);
  return item_of(key);
}

std::vector<json::Value> DataRoutes::puts() const { return copy_locked(mu_, puts_); }

std::vector<std::string> DataRoutes::put_keys() const { return copy_locked(mu_, put_keys_); }

void DataRoutes::set_failure(std::optional<Reply> reply) { set_locked(mu_, failure_, std::move(reply)); }

void DataRoutes::set_put_failure(const std::string& key, std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  if (reply) {
    put_failures_.insert_or_assign(key, std::move(*reply));
  } else {
    put_failures_.erase(key);
  }
}

void DataRoutes::set_before_put(std::function<void(const std::string& key)> hook) {
  set_locked(mu_, before_put_, std::move(hook));
}

std::size_t DataRoutes::conflicts() const { return copy_locked(mu_, conflicts_); }

std::optional<Reply> DataRoutes::refusal(const Request& request) const {
  if (failure_) return *failure_;
  if (!request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  return std::nullopt;
}

json::Value DataRoutes::item_of(const std::string& key) const {
  auto it = items_.find(key);
  if (it == items_.end()) return json::Value();
  return json::Value{{"key", key}, {"value", it->second.first}, {"version", it->second.second}};
}

Reply DataRoutes::all(const Request& request) {
  std::lock_guard lock(mu_);
  if (auto refused = refusal(request)) return *refused;
  json::Value items = json::Value::object();
  for (const auto& [key, stored] : items_) items[key] = item_of(key);
  return Reply::json(json::Value{{"items", items}});
}

Reply DataRoutes::get(const Request& request) {
  std::lock_guard lock(mu_);
  if (auto refused = refusal(request)) return *refused;
  auto found = item_of(request.params.at(0));
  if (found.is_null()) return Reply::error(404, "no such key");
  return Reply::json(found);
}

Reply DataRoutes::put(const Request& request) {
  const auto& key = request.params.at(0);
  std::function<void(const std::string&)> before;
  {
    std::lock_guard lock(mu_);
    before = before_put_;
  }
  if (before) before(key);
  std::lock_guard lock(mu_);
  auto body = request.json().value_or(json::Value());
  puts_.push_back(body);
  put_keys_.push_back(key);
  if (auto refused = refusal(request)) return *refused;
  if (auto failing = put_failures_.find(key); failing != put_failures_.end()) return failing->second;
  if (!body.is_object() || !body.contains("value")) return Reply::error(422, "a value is needed");
  auto it = items_.find(key);
  const std::int64_t stored = it == items_.end() ? 0 : it->second.second;
  if (body.contains("base_version")) {
    const auto& base = body["base_version"];
    if (!base.is_number_integer() || base.get<std::int64_t>() != stored) {
      ++conflicts_;
      return Reply::json(json::Value{{"detail", "The stored version differs."}, {"current", item_of(key)}}, 409);
    }
  }
  items_[key] = {body["value"], stored + 1};
  return Reply::json(item_of(key));
}

std::shared_ptr<DataRoutes> install_data_routes(AccountDouble& server, DataRoutesOptions options) {
  auto routes = std::make_shared<DataRoutes>(std::move(options));
  server.route("GET", "/v1/data", [routes](const Request& r) { return routes->all(r); });
  server.route("GET", "/v1/data/{}", [routes](const Request& r) { return routes->get(r); });
  server.route("PUT", "/v1/data/{}", [routes](const Request& r) { return routes->put(r); });
  return routes;
}

}  // namespace quillory_testing::account
