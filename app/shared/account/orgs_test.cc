// The organisation API: which paths are let through, and the call against
// the account double's echo over HTTPS (refusals first, bodies as sent).
#include "app/shared/account/orgs.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/org_routes.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace orgs = quillory::account::orgs;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::OrgRoutes;

const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string V = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const std::string kCode = std::string(orgs::kInvitePrefix) + std::string(43, 'x');

// A query of exactly `bytes` bytes made of allowed pairs.
std::string query_of(std::size_t bytes) {
  std::string q = "kind=";
  while (q.size() + 8 <= bytes) q += "&limit=5";
  q += std::string(bytes - q.size(), 'k');  // lengthens the last value
  return q;
}

TEST(OrgPaths, TheListedShapesOnly) {
  const std::string d = "example.org";
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/v1/orgs", true},
      {"/v1/orgs/", false},  // an empty last segment
      {"/v2/orgs", false},
      {"/v1", false},
      {"v1/orgs", false},
      {"/v1/orgs/devices", true},
      {"/v1/orgs/Devices", false},  // not a literal, nor a UUID
      {"/v1/orgs/" + U, true},
      {"/v1/orgs/" + V, true},  // upper-case hex
      {"/v1/orgs/" + U.substr(1), false},
      {"/v1/orgs/" + U + "0", false},
      {"/v1/orgs/0f8fad5bd-9cb-469f-a165-70867728950e", false},  // a hyphen moved
      {"/v1/orgs/0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"/v1/org-invites/accept", true},
      {"/v1/org-invites/" + kCode, true},
      {"/v1/org-invites/" + kCode.substr(0, 46), false},  // 42 after the prefix
      {"/v1/org-invites/" + kCode.substr(0, 46) + "+", false},
      {"/v1/org-invites/xyz_" + std::string(43, 'x'), false},  // another prefix
      {"/v1/org-invites/" + kCode + "x", false},
      {"/v1/orgs/" + U + "/sso", true},
      {"/v1/orgs/" + U + "/groups", true},
      {"/v1/orgs/" + U + "/invites", true},
      {"/v1/orgs/" + U + "/domains", true},
      {"/v1/orgs/" + U + "/events", true},
      {"/v1/orgs/" + U + "/audit", true},
      {"/v1/orgs/" + U + "/members", false},  // members takes an id
      {"/v1/orgs/" + U + "/members/" + V, true},
      {"/v1/orgs/" + U + "/groups/" + U, true},
      {"/v1/orgs/" + U + "/invites/" + U, true},
      {"/v1/orgs/" + U + "/domains/" + d, true},
      {"/v1/orgs/" + U + "/domains/" + d + "/verify", true},
      {"/v1/orgs/" + U + "/domains/Example.org/verify", false},
      {"/v1/orgs/" + U + "/domains/.example.org/verify", false},
      {"/v1/orgs/" + U + "/domains/example.org./verify", false},
      {"/v1/orgs/" + U + "/domains/example..org/verify", false},
      {"/v1/orgs/" + U + "/domains/" + std::string(253, 'a') + "/verify", true},
      {"/v1/orgs/" + U + "/domains/" + std::string(254, 'a') + "/verify", false},
      {"/v1/orgs/" + U + "/domains/a_b.org", false},
      {"/v1/orgs/" + U + "/groups/" + U + "/access/" + U, true},
      {"/v1/orgs/" + U + "/groups/" + U + "/devices/" + U, true},
      {"/v1/orgs/" + U + "/groups/" + U + "/devices/" + U + "/x", false},  // seven segments
      {"/v1/orgs/" + U + "/groups/" + U + "/members/" + U, false},
      {"/v1/orgs/" + U + "/../" + U, false},
      {"/v1/orgs/" + U + "/events?kind=x&limit=50", true},
      {"/v1/orgs/" + U + "/audit?before=2&device=" + U + "&direction=in&kind=&kind=y", true},
      {"/v1/orgs/" + U + "/events?limit=50&", false},  // an empty last pair
      {"/v1/orgs/" + U + "/events?&limit=50", false},
      {"/v1/orgs/" + U + "/events?limit", false},
      {"/v1/orgs/" + U + "/events?limit=5=0", false},
      {"/v1/orgs/" + U + "/events?page=2", false},
      {"/v1/orgs/" + U + "/events?limit=5%20", false},
      {"/v1/orgs/" + U + "/events?", false},  // an empty query
      {"/v1/orgs/" + U + "/events?" + query_of(512), true},
      {"/v1/orgs/" + U + "/events?" + query_of(513), false},
      {"/v1/orgs/" + U + "/groups?kind=x", false},  // only the lists take a query
      {"/v1/orgs?kind=x", false},
      {"/v1/orgs/" + U + "/events/x?kind=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orgs::is_org_path(c.path), c.ok) << c.path.substr(0, 120);
  EXPECT_EQ(query_of(512).size(), 512u);
}

class OrgCalls : public testing::Test {
 protected:
  OrgCalls() {
    app.set_signed_in();
    echo = quillory_testing::account::install_org_routes(*app.server, {.session_token = kSessionToken});
  }
  std::expected<json::Value, quillory::account::CmdError> call(std::string method, std::string path,
                                                               std::optional<json::Value> body = std::nullopt) {
    return app.runtime->block_on(
        orgs::call(app.account, std::move(method), std::move(path), std::move(body)));
  }

  quillory_testing::SecretWatch watch{{kSessionToken}};
  AccountApp app{{.https = true}};
  std::shared_ptr<OrgRoutes> echo;
};

TEST_F(OrgCalls, RefusalsComeInOrderAndSendNothing) {
  const std::string groups = "/v1/orgs/" + U + "/groups";
  const struct {
    std::string method, path;
    std::string detail;
  } cases[] = {
      {"get", groups, std::string(orgs::kBadMethod)},
      {"HEAD", groups, std::string(orgs::kBadMethod)},
      {"OPTIONS", "/v1/x", std::string(orgs::kBadMethod)},
      {"GET", "/v1/orgs/" + U + "/members", std::string(orgs::kBadPath)},
      {"POST", "/v1/links", std::string(orgs::kBadPath)},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.path);
    ASSERT_FALSE(got) << c.method << " " << c.path;
    EXPECT_EQ(json::write(got.error()), R"({"status":null,"detail":)" + json::write(json::Value(c.detail)) + "}");
  }
  // Guest mode comes before the method and the path; signed out after them.
  app.set_account(R"("guest": true, "relay": {"address": "r", "key": "rk-Zp31Vd"})");
  EXPECT_EQ(call("head", "/x").error().detail, "Sign in to connect to other computers.");
  app.set_account("");
  EXPECT_EQ(call("head", "/x").error().detail, orgs::kBadMethod);
  EXPECT_EQ(call("GET", groups).error().status, 401);
  EXPECT_TRUE(app.server->requests().empty());
}

TEST_F(OrgCalls, BodiesOnlyForWritesAndPathsAsGiven) {
  const std::string invites = "/v1/orgs/" + U + "/invites";
  const json::Value body{{"email", "ann@example.com"}};
  const struct {
    std::string method;
    std::optional<json::Value> body;
    bool sent;
  } cases[] = {
      {"GET", body, false},    {"DELETE", body, false},      {"POST", json::Value(), false},
      {"POST", body, true},    {"PUT", body, true},          {"PATCH", body, true},
      {"POST", std::nullopt, false}, {"PATCH", json::Value(0), true},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, invites, c.body);
    ASSERT_TRUE(got) << c.method << ": " << got.error().detail;
    EXPECT_EQ((*got)["method"], c.method);
    EXPECT_EQ((*got)["has_body"], c.sent) << c.method;
    if (c.sent) EXPECT_EQ((*got)["body"], *c.body);
  }
  const std::string events = "/v1/orgs/" + V + "/events?kind=x&limit=50";
  auto listed = call("GET", events);
  ASSERT_TRUE(listed) << listed.error().detail;
  EXPECT_EQ((*listed)["target"], events);
  EXPECT_EQ(echo->calls(), std::size(cases) + 1);
}

}  // namespace
