#include "testing/account/machine_host_routes.h"

#include "core/connection/key_proof.h"
#include "testing/locked.h"

namespace quillory_testing::account {

void MachineHostRoutes::set_machine_key(std::string hex_key) {
  set_locked(mu_, machine_key_, std::move(hex_key));
}

void MachineHostRoutes::set_trust(const std::string& hex_key, Reply reply) {
  std::lock_guard lock(mu_);
  trust_.insert_or_assign(hex_key, std::move(reply));
}

void MachineHostRoutes::set_default_trust(Reply reply) { set_locked(mu_, default_trust_, std::move(reply)); }

void MachineHostRoutes::set_relay_answer(std::optional<Reply> reply) {
  set_locked(mu_, relay_answer_, std::move(reply));
}

void MachineHostRoutes::revoke() { set_locked(mu_, revoked_, true); }

std::vector<bool> MachineHostRoutes::relay_proofs() const { return copy_locked(mu_, relay_proofs_); }

std::size_t MachineHostRoutes::trust_asked() const { return copy_locked(mu_, trust_asked_); }

std::size_t MachineHostRoutes::trust_without_org() const { return copy_locked(mu_, trust_without_org_); }

bool MachineHostRoutes::known(const Request& request) const {
  if (revoked_) return false;
  return options_.machine_token.empty() ? request.bearer().has_value() : request.bears(options_.machine_token);
}

Reply MachineHostRoutes::relay_key(const Request& request) {
  std::lock_guard lock(mu_);
  if (!known(request)) return Reply::error(401, "unknown machine");
  if (options_.proofs) {
    bool proof_ok = false;
    auto body = request.json();
    if (body && body->is_object() && body->contains("proof"))
      proof_ok = options_.proofs->check((*body)["proof"], quillory_core::connection::kRelayKeyPurpose, machine_key_);
    relay_proofs_.push_back(proof_ok);
    if (!proof_ok) return Reply::error(403, "the key proof is not correct");
  }
  if (relay_answer_) return *relay_answer_;
  json::Value v = {{"address", options_.relay_address}, {"key", options_.relay_key}};
  if (!options_.relay_server_key.empty()) v["server_key"] = options_.relay_server_key;
  return Reply::json(v);
}

Reply MachineHostRoutes::trust(const Request& request) {
  std::lock_guard lock(mu_);
  if (!known(request)) return Reply::error(401, "unknown machine");
  ++trust_asked_;
  if (request.query_param("org") != std::optional<std::string>("2")) ++trust_without_org_;
  auto it = trust_.find(request.params.at(0));
  if (it != trust_.end()) return it->second;
  return default_trust_;
}

std::shared_ptr<MachineHostRoutes> install_machine_host_routes(AccountDouble& server, MachineHostOptions options) {
  auto routes = std::make_shared<MachineHostRoutes>(std::move(options));
  server.route("POST", "/v1/machine/relay-key", [routes](const Request& r) { return routes->relay_key(r); });
  server.route("GET", "/v1/machine/trust/{}", [routes](const Request& r) { return routes->trust(r); });
  return routes;
}

}  // namespace quillory_testing::account
