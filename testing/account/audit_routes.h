#pragma once

// The account server's audit intake on an AccountDouble:
//   POST /v1/audit  {"events": [ … ]}  → {} (or what the test sets)
// Each request's events are kept in order; the answer can be set per
// request, so that a test scripts a refusal, an outage and a recovery.
//
//   auto audit = install_audit_routes(*account);
//   audit->set_answers({Reply::error(500, "down"), Reply::json({{"index", 3}}, 400)});  // then {} again
//   EXPECT_EQ(audit->batches().at(0).size(), 10u);
//
// Thread-safety: every member may be called from any thread.

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

class AuditRoutes {
 public:
  // The "events" array of every request so far (null for a body without one).
  std::vector<json::Value> batches() const;
  // The answers of the next requests, in order; after them {} 200 again.
  void set_answers(std::vector<Reply> answers);
  // Every request from now on gets `reply`, until cleared.
  void set_always(std::optional<Reply> reply);

  Reply take(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<json::Value> batches_;
  std::deque<Reply> answers_;
  std::optional<Reply> always_;
};

std::shared_ptr<AuditRoutes> install_audit_routes(AccountDouble& server);

}  // namespace quillory_testing::account
