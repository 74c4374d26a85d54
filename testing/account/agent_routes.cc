#include "testing/account/agent_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

namespace {

constexpr std::string_view kSignedOut = "not signed in";

}  // namespace

void AgentRoutes::set_agents(json::Value agents) { set_locked(mu_, agents_, std::move(agents)); }

void AgentRoutes::set_activity(json::Value activity) { set_locked(mu_, activity_, std::move(activity)); }

void AgentRoutes::set_list_reply(std::optional<Reply> reply) {
  set_locked(mu_, list_reply_, std::move(reply));
}

void AgentRoutes::set_activity_reply(std::optional<Reply> reply) {
  set_locked(mu_, activity_reply_, std::move(reply));
}

std::vector<std::string> AgentRoutes::revoked() const { return copy_locked(mu_, revoked_); }

Reply AgentRoutes::list(const Request& request) {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  if (list_reply_) return *list_reply_;
  return Reply::json(json::Value{{"agents", agents_}});
}

Reply AgentRoutes::activity(const Request& request) {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  if (activity_reply_) return *activity_reply_;
  return Reply::json(json::Value{{"activity", activity_}});
}

Reply AgentRoutes::revoke(const Request& request) {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, kSignedOut);
  const std::string& id = request.params.at(0);
  if (!agents_.is_array()) return Reply::error(404, "no such app");
  for (auto it = agents_.begin(); it != agents_.end(); ++it) {
    if (it->is_object() && it->contains("id") && (*it)["id"] == json::Value(id)) {
      agents_.erase(it);
      revoked_.push_back(id);
      return Reply::empty();
    }
  }
  return Reply::error(404, "no such app");
}

std::shared_ptr<AgentRoutes> install_agent_routes(AccountDouble& server, AgentRoutesOptions options) {
  auto routes = std::make_shared<AgentRoutes>(std::move(options));
  server.route("GET", "/v1/agents", [routes](const Request& r) { return routes->list(r); });
  server.route("GET", "/v1/agents/activity", [routes](const Request& r) { return routes->activity(r); });
  server.route("DELETE", "/v1/agents/{}", [routes](const Request& r) { return routes->revoke(r); });
  return routes;
}

}  // namespace quillory_testing::account
