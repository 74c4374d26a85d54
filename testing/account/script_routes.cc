#include "testing/account/script_routes.h"

#include <utility>

#include "testing/account/org_routes.h"

namespace quillory_testing::account {

namespace {

// The script API's routes, "{}" for an identifier.
constexpr std::pair<const char*, const char*> kRoutes[] = {
    {"GET", "/v1/scripts"},           {"POST", "/v1/scripts"},        {"PATCH", "/v1/scripts/{}"},
    {"DELETE", "/v1/scripts/{}"},     {"GET", "/v1/scripts/runs"},    {"POST", "/v1/scripts/runs"},
    {"GET", "/v1/scripts/runs/{}"},
};

}  // namespace

std::size_t ScriptRoutes::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Reply ScriptRoutes::echo(const Request& request) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (!request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  return echo_request(request);
}

std::shared_ptr<ScriptRoutes> install_script_routes(AccountDouble& server, ScriptRoutesOptions options) {
  auto routes = std::make_shared<ScriptRoutes>(std::move(options));
  for (const auto& [method, pattern] : kRoutes)
    server.route(method, pattern, [routes](const Request& r) { return routes->echo(r); });
  return routes;
}

}  // namespace quillory_testing::account
