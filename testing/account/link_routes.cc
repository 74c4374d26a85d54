#include "testing/account/link_routes.h"

#include "testing/locked.h"

#include <cstdio>

namespace quillory_testing::account {

std::vector<json::Value> LinkRoutes::created() const { return copy_locked(mu_, created_); }
std::vector<std::string> LinkRoutes::revoked() const { return copy_locked(mu_, revoked_); }
std::vector<std::string> LinkRoutes::used() const { return copy_locked(mu_, used_); }
void LinkRoutes::set_create_reply(std::optional<Reply> reply) {
  set_locked(mu_, create_reply_, std::move(reply));
}
void LinkRoutes::set_other_reply(std::optional<Reply> reply) {
  set_locked(mu_, other_reply_, std::move(reply));
}

Reply LinkRoutes::create(const Request& request) {
  std::lock_guard lock(mu_);
  created_.push_back(request.json().value_or(json::Value()));
  if (create_reply_) return *create_reply_;
  char id[23];
  std::snprintf(id, sizeof id, "LinkId%016zu", ++issued_);
  return Reply::json({{"link", {{"id", id}}}, {"url", base_url_ + "/j/" + id}});
}

void LinkRoutes::describe(const std::string& id, json::Value description) {
  std::lock_guard lock(mu_);
  described_[id] = std::move(description);
}

std::vector<LinkRoutes::Resolve> LinkRoutes::resolves() const { return copy_locked(mu_, resolves_); }

Reply LinkRoutes::resolve(const Request& request) {
  std::lock_guard lock(mu_);
  const bool authorization = request.headers.contains("authorization");
  resolves_.push_back({request.params.at(0), authorization});
  if (authorization) return Reply::error(400, "A link is resolved without credentials.");
  auto it = described_.find(request.params.at(0));
  if (it == described_.end()) return Reply::error(404, "This link does not exist.");
  return Reply::json(it->second);
}

Reply LinkRoutes::revoke(const Request& request) {
  std::lock_guard lock(mu_);
  revoked_.push_back(request.params.at(0));
  if (other_reply_) return *other_reply_;
  return Reply::json(json::Value::object());
}

Reply LinkRoutes::use(const Request& request) {
  std::lock_guard lock(mu_);
  used_.push_back(request.params.at(0));
  if (other_reply_) return *other_reply_;
  return Reply::json(json::Value::object());
}

std::shared_ptr<LinkRoutes> install_link_routes(AccountDouble& server) {
  auto routes = std::make_shared<LinkRoutes>(server.url());
  server.route("POST", "/v1/links", [routes](const Request& r) { return routes->create(r); });
  server.route("GET", "/v1/links/{}", [routes](const Request& r) { return routes->resolve(r); });
  server.route("DELETE", "/v1/links/{}", [routes](const Request& r) { return routes->revoke(r); });
  server.route("POST", "/v1/links/{}/used", [routes](const Request& r) { return routes->use(r); });
  return routes;
}

}  // namespace quillory_testing::account
