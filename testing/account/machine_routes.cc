#include "testing/account/machine_routes.h"

#include "core/connection/key_proof.h"
#include "testing/locked.h"

namespace quillory_testing::account {

void MachineRoutes::set_answer(std::optional<Reply> reply) { set_locked(mu_, answer_, std::move(reply)); }

std::vector<MachineRoutes::Post> MachineRoutes::posts() const { return copy_locked(mu_, posts_); }

Reply MachineRoutes::post(const Request& request) {
  std::lock_guard lock(mu_);
  if (!options_.session_token.empty() && request.bearer() != options_.session_token)
    return Reply::error(401, "not signed in");
  Post seen{.body = request.body};
  auto body = request.json();
  if (body && body->is_object() && options_.proofs && body->contains("proof") && (*body)["public_key"].is_string()) {
    seen.proof_ok = options_.proofs->check((*body)["proof"], quillory_core::connection::kKvmPurpose,
                                           (*body)["public_key"].get<std::string>());
  }
  posts_.push_back(seen);
  if (!seen.proof_ok) return Reply::error(403, "the key proof is not correct");
  if (answer_) return *answer_;
  return Reply::json({{"device_id", options_.device_id}, {"token", options_.token}});
}

std::shared_ptr<MachineRoutes> install_machine_routes(AccountDouble& server, MachineRoutesOptions options) {
  auto routes = std::make_shared<MachineRoutes>(std::move(options));
  server.route("POST", "/v1/machines/kvm", [routes](const Request& r) { return routes->post(r); });
  return routes;
}

}  // namespace quillory_testing::account
