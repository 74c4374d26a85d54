#include "testing/account/script_routes.h"

#include <string>
#include <string_view>
#include <utility>

#include "testing/account/org_routes.h"
#include "testing/locked.h"

namespace quillory_testing::account {

namespace {

// The script API's routes, "{}" for an identifier.
constexpr std::pair<const char*, const char*> kRoutes[] = {
    {"GET", "/v1/scripts"},           {"POST", "/v1/scripts"},        {"PATCH", "/v1/scripts/{}"},
    {"DELETE", "/v1/scripts/{}"},     {"GET", "/v1/scripts/runs"},    {"POST", "/v1/scripts/runs"},
    {"GET", "/v1/scripts/runs/{}"},
};

constexpr std::string_view kSignedOut = "not signed in";

}  // namespace

std::vector<json::Value> ScriptRunRoutes::started() const { return copy_locked(mu_, started_); }

Reply ScriptRunRoutes::library(const Request& request) const {
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  return Reply::json(json::Value{{"scripts", json::Value::array()}});
}

Reply ScriptRunRoutes::start(const Request& request) {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  auto body = request.json();
  if (!body || !body->is_object() || !body->contains("body") || !(*body)["body"].is_string() || !body->contains("devices") ||
      !(*body)["devices"].is_array())
    return Reply::error(422, "body and devices are required");
  const std::string text = (*body)["body"].get<std::string>();
  const std::string line = text.substr(0, text.find('\n'));
  json::Value results = json::Value::array();
  for (const auto& device : (*body)["devices"]) {
    if (!device.is_string()) return Reply::error(422, "devices are ids");
    const std::string id = device.get<std::string>();
    const auto named = options_.names.find(id);
    const std::string name = named == options_.names.end() ? id : named->second;
    results.push_back({{"device_id", id},    {"device_name", name}, {"state", "done"}, {"exit_code", 0},
                       {"timed_out", false}, {"error", ""},         {"stdout", name + ": " + line}, {"stderr", ""}});
  }
  const std::string name = body->contains("name") && (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "";
  json::Value run{{"id", "run-" + std::to_string(runs_.size() + 1)},
                  {"name", name},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"results", results},
                  {"preview", text}};
  started_.push_back(*body);
  runs_.push_back(run);
  run.erase("preview");
  return Reply::json(json::Value{{"run", run}});
}

Reply ScriptRunRoutes::list(const Request& request) const {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  json::Value runs = json::Value::array();
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    runs.push_back({{"id", (*it)["id"]},
                    {"name", (*it)["name"]},
                    {"preview", (*it)["preview"]},
                    {"created_at", (*it)["created_at"]},
                    {"counts", {{"done", (*it)["results"].size()}}}});
  }
  return Reply::json(json::Value{{"runs", runs}});
}

Reply ScriptRunRoutes::run(const Request& request) const {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  for (const auto& kept : runs_) {
    if (kept["id"] != json::Value(request.param(0))) continue;
    json::Value run = kept;
    run.erase("preview");
    return Reply::json(json::Value{{"run", run}});
  }
  return Reply::error(404, "Unknown run.");
}

std::shared_ptr<ScriptRunRoutes> install_script_run_routes(AccountDouble& server, ScriptRunOptions options) {
  auto routes = std::make_shared<ScriptRunRoutes>(std::move(options));
  server.route("GET", "/v1/scripts", [routes](const Request& r) { return routes->library(r); });
  server.route("POST", "/v1/scripts/runs", [routes](const Request& r) { return routes->start(r); });
  server.route("GET", "/v1/scripts/runs", [routes](const Request& r) { return routes->list(r); });
  server.route("GET", "/v1/scripts/runs/{}", [routes](const Request& r) { return routes->run(r); });
  return routes;
}

std::shared_ptr<ScriptRoutes> install_script_routes(AccountDouble& server, ScriptRoutesOptions options) {
  auto routes = std::make_shared<ScriptRoutes>(std::move(options));
  for (const auto& [method, pattern] : kRoutes)
    server.route(method, pattern, [routes](const Request& r) { return routes->echo(r); });
  return routes;
}

}  // namespace quillory_testing::account
