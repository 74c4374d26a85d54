#include "testing/account/relay_routes.h"

namespace quillory_testing::account {

RelayRoutes::RelayRoutes(RelayAccessOptions options) : options_(std::move(options)) {
  proof_->advertise(options_.server_key);
}

std::string RelayRoutes::last_key() const {
  std::lock_guard lock(mu_);
  return issued_ == 0 ? std::string() : options_.key_prefix + std::to_string(issued_);
}

std::size_t RelayRoutes::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<json::Value> RelayRoutes::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

void RelayRoutes::set_address(std::string address) {
  std::lock_guard lock(mu_);
  options_.address = std::move(address);
}

void RelayRoutes::set_server_key(std::string server_key) {
  proof_->advertise(server_key);
  std::lock_guard lock(mu_);
  options_.server_key = std::move(server_key);
}

void RelayRoutes::set_failure(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  failure_ = std::move(reply);
}

Reply RelayRoutes::relay(const Request& request, bool guest) {
  std::lock_guard lock(mu_);
  bodies_.push_back(request.json().value_or(json::Value()));
  if (failure_) return *failure_;
  if (!guest) {
    auto token = request.bearer();
    if (!token || (!options_.session_token.empty() && *token != options_.session_token))
      return Reply::error(401, "not signed in");
  }
  ++issued_;
  json::Value answer{{"address", options_.address}, {"key", options_.key_prefix + std::to_string(issued_)}};
  if (!options_.server_key.empty()) answer["server_key"] = options_.server_key;
  return Reply::json(answer);
}

std::shared_ptr<RelayRoutes> install_relay_routes(AccountDouble& server, RelayAccessOptions options) {
  auto routes = std::make_shared<RelayRoutes>(std::move(options));
  server.route("GET", "/v1/proof/challenge", [proof = routes->proof()](const Request& r) { return proof->challenge(r); });
  server.route("POST", "/v1/relay/guest", [routes](const Request& r) { return routes->relay(r, true); });
  server.route("POST", "/v1/relay/key", [routes](const Request& r) { return routes->relay(r, false); });
  return routes;
}

}  // namespace quillory_testing::account
