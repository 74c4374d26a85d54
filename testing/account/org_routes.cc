#include "testing/account/org_routes.h"

#include "app/shared/account/orgs.h"
#include "testing/locked.h"

namespace quillory_testing::account {

namespace {

// The organisation paths, "{}" for each identifier.
constexpr const char* kPatterns[] = {
    "/v1/orgs",
    "/v1/orgs/devices",
    "/v1/orgs/{}",
    "/v1/org-invites/accept",
    "/v1/org-invites/{}",
    "/v1/orgs/{}/sso",
    "/v1/orgs/{}/groups",
    "/v1/orgs/{}/invites",
    "/v1/orgs/{}/domains",
    "/v1/orgs/{}/events",
    "/v1/orgs/{}/audit",
    "/v1/orgs/{}/groups/{}",
    "/v1/orgs/{}/invites/{}",
    "/v1/orgs/{}/members/{}",
    "/v1/orgs/{}/domains/{}",
    "/v1/orgs/{}/domains/{}/verify",
    "/v1/orgs/{}/groups/{}/access/{}",
    "/v1/orgs/{}/groups/{}/devices/{}",
};
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

}  // namespace

std::size_t EchoRoutes::calls() const { return copy_locked(mu_, calls_); }

Reply EchoRoutes::echo(const Request& request) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (!request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  if (refuse_)
    if (auto refused = refuse_(request)) return std::move(*refused);
  return echo_request(request);
}

Reply echo_request(const Request& request) {
  return Reply::json(json::Value{{"method", request.method},
                                 {"target", request.target},
                                 {"has_body", !request.body.empty()},
                                 {"body", request.json().value_or(json::Value())}});
}

std::shared_ptr<OrgRoutes> install_org_routes(AccountDouble& server, OrgRoutesOptions options) {
  auto routes = std::make_shared<OrgRoutes>(std::move(options), [](const Request& request) -> std::optional<Reply> {
    if (request.path.starts_with("/v1/org-invites/") && request.path != "/v1/org-invites/accept" &&
        !request.params.at(0).starts_with(quillory::account::orgs::kInvitePrefix))
      return Reply::error(404, "no such invite");
    return std::nullopt;
  });
  for (const char* method : kMethods)
    for (const char* pattern : kPatterns)
      server.route(method, pattern, [routes](const Request& r) { return routes->echo(r); });
  return routes;
}

}  // namespace quillory_testing::account
