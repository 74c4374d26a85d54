#include "testing/account/audit_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

std::vector<json::Value> AuditRoutes::batches() const { return copy_locked(mu_, batches_); }

void AuditRoutes::set_answers(std::vector<Reply> answers) {
  std::lock_guard lock(mu_);
  answers_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void AuditRoutes::set_always(std::optional<Reply> reply) { set_locked(mu_, always_, std::move(reply)); }

Reply AuditRoutes::take(const Request& request) {
  std::lock_guard lock(mu_);
  const auto body = request.json();
  batches_.push_back(body && body->is_object() && body->contains("events") ? (*body)["events"] : json::Value());
  if (always_) return *always_;
  if (!answers_.empty()) {
    Reply next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  return Reply::json(json::Value::object());
}

std::shared_ptr<AuditRoutes> install_audit_routes(AccountDouble& server) {
  auto routes = std::make_shared<AuditRoutes>();
  server.route("POST", "/v1/audit", [routes](const Request& r) { return routes->take(r); });
  return routes;
}

}  // namespace quillory_testing::account
