#include "testing/account/relay_routes.h"

#include "core/connection/key_proof.h"
#include "testing/locked.h"

namespace quillory_testing::account {

RelayRoutes::RelayRoutes(RelayAccessOptions options)
    : proof_(options.proofs ? options.proofs : std::make_shared<ProofRoutes>()),
      device_(options.device ? options.device
                             : std::make_shared<CurrentDevice>(
                                   CurrentDeviceOptions{.session_token = options.session_token, .proofs = proof_})),
      options_(std::move(options)) {
  if (!options_.proofs || !options_.server_key.empty()) proof_->advertise(options_.server_key);
}

std::string RelayRoutes::last_key() const {
  std::lock_guard lock(mu_);
  return issued_ == 0 ? std::string() : options_.key_prefix + std::to_string(issued_);
}

std::size_t RelayRoutes::issued() const { return copy_locked(mu_, issued_); }

std::vector<json::Value> RelayRoutes::bodies() const { return copy_locked(mu_, bodies_); }

std::vector<std::optional<bool>> RelayRoutes::proofs_ok() const { return copy_locked(mu_, proofs_ok_); }

std::optional<bool> RelayRoutes::check_proof(const json::Value& body, bool guest) const {
  if (!body.is_object() || !body.contains("proof")) return std::nullopt;
  if (guest) {
    const auto key = body.find("public_key");
    if (key == body.end() || !key->is_string()) return false;
    return proof_->check(body["proof"], quillory_core::connection::kGuestRelayPurpose, key->get<std::string>());
  }
  return proof_->check(body["proof"], quillory_core::connection::kRelayKeyPurpose, device_->reported_key());
}

void RelayRoutes::set_address(std::string address) { set_locked(mu_, options_.address, std::move(address)); }

void RelayRoutes::set_server_key(std::string server_key) {
  proof_->advertise(server_key);
  std::lock_guard lock(mu_);
  options_.server_key = std::move(server_key);
}

void RelayRoutes::set_failure(std::optional<Reply> reply) { set_locked(mu_, failure_, std::move(reply)); }

Reply RelayRoutes::relay(const Request& request, bool guest) {
  std::lock_guard lock(mu_);
  const json::Value body = request.json().value_or(json::Value());
  bodies_.push_back(body);
  proofs_ok_.push_back(check_proof(body, guest));
  if (failure_) return *failure_;
  if (!guest && !request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  ++issued_;
  json::Value answer{{"address", options_.address}, {"key", options_.key_prefix + std::to_string(issued_)}};
  if (!options_.server_key.empty()) answer["server_key"] = options_.server_key;
  return Reply::json(answer);
}

std::shared_ptr<RelayRoutes> install_relay_routes(AccountDouble& server, RelayAccessOptions options) {
  const bool options_given_device = options.device != nullptr;
  auto routes = std::make_shared<RelayRoutes>(std::move(options));
  server.route("GET", "/v1/proof/challenge", [proof = routes->proof()](const Request& r) { return proof->challenge(r); });
  server.route("POST", "/v1/relay/guest", [routes](const Request& r) { return routes->relay(r, true); });
  server.route("POST", "/v1/relay/key", [routes](const Request& r) { return routes->relay(r, false); });
  if (!options_given_device) route_current_device(server, routes->device());
  return routes;
}

}  // namespace quillory_testing::account
