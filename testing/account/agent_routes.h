#pragma once

// The account's connected AI apps on an AccountDouble:
//   GET    /v1/agents           (Bearer session) → {"agents": [...]}
//   GET    /v1/agents/activity  (Bearer session) → {"activity": [...]}
//   DELETE /v1/agents/{id}      (Bearer session) → 204; 404 for an id it does not list
// The list and the activity are the test's; either answer can be replaced
// whole (any body, any status) to show what the app makes of it.
//
//   auto agents = install_agent_routes(*account, {.session_token = kSessionToken});
//   agents->set_agents(json::Value::array({{{"id", "app-1"}, {"name", "Helper"}}}));
//   agents->set_list_reply(Reply::json(json::Value::object()));
//   EXPECT_EQ(agents->revoked(), (std::vector<std::string>{"app-1"}));
//
// Thread-safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

struct AgentRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

class AgentRoutes {
 public:
  explicit AgentRoutes(AgentRoutesOptions options) : options_(std::move(options)) {}

  // The connected apps (objects with an "id") and the activity list.
  void set_agents(json::Value agents);
  void set_activity(json::Value activity);
  // GET /v1/agents (or /v1/agents/activity) answered with this, or normally again.
  void set_list_reply(std::optional<Reply> reply);
  void set_activity_reply(std::optional<Reply> reply);
  // The ids of the DELETEs that removed an app, in order, as sent.
  std::vector<std::string> revoked() const;

  Reply list(const Request& request);
  Reply activity(const Request& request);
  Reply revoke(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  AgentRoutesOptions options_;
  json::Value agents_ = json::Value::array();
  json::Value activity_ = json::Value::array();
  std::optional<Reply> list_reply_;
  std::optional<Reply> activity_reply_;
  std::vector<std::string> revoked_;
};

std::shared_ptr<AgentRoutes> install_agent_routes(AccountDouble& server, AgentRoutesOptions options = {});

}  // namespace quillory_testing::account
