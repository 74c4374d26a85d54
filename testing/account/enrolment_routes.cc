#include "testing/account/enrolment_routes.h"

#include "core/connection/key_proof.h"
#include "testing/locked.h"

namespace quillory_testing::account {

std::string EnrolmentRoutes::token() const { return copy_locked(mu_, options_.token); }

void EnrolmentRoutes::set_token(std::string token) { set_locked(mu_, options_.token, std::move(token)); }

void EnrolmentRoutes::set_answer(std::optional<Reply> reply) { set_locked(mu_, answer_, std::move(reply)); }

std::vector<bool> EnrolmentRoutes::enrolments() const { return copy_locked(mu_, enrolments_); }

std::size_t EnrolmentRoutes::ends() const { return copy_locked(mu_, ends_); }

bool EnrolmentRoutes::authorised(const Request& request) const {
  return request.bears(options_.session_token);
}

Reply EnrolmentRoutes::enrol(const Request& request) {
  const json::Value body = request.json().value_or(json::Value());
  const std::string device_key = options_.device ? options_.device->reported_key() : std::string();
  const bool proof_ok = options_.proofs && body.is_object() && body.contains("proof") &&
                        options_.proofs->check(body["proof"], quillory_core::connection::kKvmPurpose, device_key);
  std::lock_guard lock(mu_);
  if (!authorised(request)) return Reply::error(401, "not signed in");
  enrolments_.push_back(proof_ok);
  if (!proof_ok) return Reply::error(403, "the key proof does not hold");
  if (answer_) return *answer_;
  return Reply::json(json::Value{{"token", options_.token}});
}

Reply EnrolmentRoutes::end(const Request& request) {
  std::lock_guard lock(mu_);
  if (!authorised(request)) return Reply::error(401, "not signed in");
  ++ends_;
  return Reply::json(json::Value::object());
}

std::shared_ptr<EnrolmentRoutes> install_enrolment_routes(AccountDouble& server, EnrolmentRoutesOptions options) {
  auto routes = std::make_shared<EnrolmentRoutes>(std::move(options));
  server.route("POST", "/v1/machines", [routes](const Request& r) { return routes->enrol(r); });
  server.route("DELETE", "/v1/machines/current", [routes](const Request& r) { return routes->end(r); });
  return routes;
}

}  // namespace quillory_testing::account
