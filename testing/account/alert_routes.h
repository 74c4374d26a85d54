#pragma once

// The account server's alert list on an AccountDouble:
//   GET /v1/alerts?after=<id>&limit=<n>  → {"alerts": [newest first, id > after, at most n]}
// The test sets the alerts; a failure reply can stand in for the whole list.
//
//   auto alerts = install_alert_routes(*account);
//   alerts->set_alerts({{{"id", 9}, {"kind", "offline"}}, …});   // any order; served newest first
//   alerts->set_failure(Reply::error(404, "no alerts here"));
//   EXPECT_EQ(alerts->queries().at(0), "after=9&limit=20");
//
// Thread-safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

class AlertRoutes {
 public:
  void set_alerts(std::vector<json::Value> alerts);
  void set_failure(std::optional<Reply> reply);
  // The query of every request so far.
  std::vector<std::string> queries() const;

  Reply list(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<json::Value> alerts_;
  std::optional<Reply> failure_;
  std::vector<std::string> queries_;
};

std::shared_ptr<AlertRoutes> install_alert_routes(AccountDouble& server);

}  // namespace quillory_testing::account
