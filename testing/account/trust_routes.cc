#include "testing/account/trust_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

void TrustRoutes::set(const std::string& hex_key, Reply reply) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(hex_key, std::move(reply));
}

std::size_t TrustRoutes::asked() const { return copy_locked(mu_, asked_); }

std::size_t TrustRoutes::without_org() const { return copy_locked(mu_, without_org_); }

Reply TrustRoutes::answer(const Request& request) {
  std::lock_guard lock(mu_);
  ++asked_;
  if (request.query_param("org") != std::optional<std::string>("2")) ++without_org_;
  auto it = answers_.find(request.params.at(0));
  if (it != answers_.end()) return it->second;
  return Reply::json({{"trusted", false}});
}

std::shared_ptr<TrustRoutes> install_trust_routes(AccountDouble& server) {
  auto routes = std::make_shared<TrustRoutes>();
  server.route("GET", "/v1/trust/{}", [routes](const Request& r) { return routes->answer(r); });
  return routes;
}

}  // namespace quillory_testing::account
