#include "testing/account/guest_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

std::vector<GuestRoutes::Put> GuestRoutes::puts() const { return copy_locked(mu_, puts_); }

void GuestRoutes::set_guest_key(std::string key) { set_locked(mu_, options_.guest_key, std::move(key)); }

void GuestRoutes::set_accounts(json::Value accounts) { set_locked(mu_, accounts_, std::move(accounts)); }

void GuestRoutes::set_failure(std::optional<Reply> reply) { set_locked(mu_, failure_, std::move(reply)); }

Reply GuestRoutes::put(const Request& request) {
  std::lock_guard lock(mu_);
  Put seen{.body = request.json().value_or(json::Value()), .bearer = request.bearer().value_or("")};
  if (failure_) {
    puts_.push_back(std::move(seen));
    return *failure_;
  }
  if (!request.bears(options_.guest_key)) {
    puts_.push_back(std::move(seen));
    return Reply::error(401, "unknown guest key");
  }
  const auto flag = [&](const char* key) {
    return seen.body.is_object() && seen.body.contains(key) && seen.body[key].is_boolean() && seen.body[key].get<bool>();
  };
  json::Value view = {{"allow_agent", flag("allow_agent")}, {"allow_shell", flag("allow_shell")}, {"accounts", accounts_}};
  seen.accepted = true;
  puts_.push_back(std::move(seen));
  return Reply::json(json::Value{{"guest", std::move(view)}});
}

std::shared_ptr<GuestRoutes> install_guest_routes(AccountDouble& server, GuestRoutesOptions options) {
  auto routes = std::make_shared<GuestRoutes>(std::move(options));
  server.route("PUT", "/v1/guest", [routes](const Request& r) { return routes->put(r); });
  return routes;
}

}  // namespace quillory_testing::account
