// The script API: which method and path pairs are let through, and the call
// against the account double's echo over HTTPS (refusals send nothing,
// bodies only for writes).
#include "app/shared/account/scripts.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/script_routes.h"
#include "base/short_names.h"

namespace {

namespace scripts = quillory::account::scripts;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::ScriptRoutes;

const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string V = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

TEST(ScriptRoute, TheSevenPairsOnly) {
  const struct {
    std::string method, path;
    std::optional<http::Method> want;
  } cases[] = {
      {"GET", "/v1/scripts", http::Method::Get},
      {"POST", "/v1/scripts", http::Method::Post},
      {"PATCH", "/v1/scripts/" + U, http::Method::Patch},
      {"PATCH", "/v1/scripts/" + V, http::Method::Patch},  // upper-case hex
      {"DELETE", "/v1/scripts/" + U, http::Method::Delete},
      {"GET", "/v1/scripts/runs", http::Method::Get},
      {"POST", "/v1/scripts/runs", http::Method::Post},
      {"GET", "/v1/scripts/runs/" + U, http::Method::Get},
      {"get", "/v1/scripts", std::nullopt},
      {"PUT", "/v1/scripts", std::nullopt},
      {"GET", "/v1/scripts/", std::nullopt},
      {"GET", "/v1/scripts/runs/", std::nullopt},
      {"GET", "/v1/scripts/runs?limit=5", std::nullopt},
      {"GET", "/v1/scripts?x=1", std::nullopt},
      {"GET", "/v1/scripts/" + U, std::nullopt},  // only PATCH and DELETE take a script id
      {"PATCH", "/v1/scripts/" + U.substr(1), std::nullopt},
      {"PATCH", "/v1/scripts/0f8fad5b_d9cb-469f-a165-70867728950e", std::nullopt},
      {"DELETE", "/v1/scripts/runs", std::nullopt},
      {"DELETE", "/v1/scripts/runs/" + U, std::nullopt},
      {"PATCH", "/v1/scripts/" + U + "/", std::nullopt},
      {"GET", "/v2/scripts", std::nullopt},
      {"GET", "v1/scripts", std::nullopt},
      {"GET", "/v1/", std::nullopt},
      {"GET", "/v1", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "/v1//scripts", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scripts::route(c.method, c.path), c.want) << c.method << " " << c.path;
}

class ScriptCalls : public testing::Test {
 protected:
  ScriptCalls() {
    app.set_signed_in();
    echo = quillory_testing::account::install_script_routes(*app.server, {.session_token = kSessionToken});
  }
  std::expected<json::Value, quillory::account::CmdError> call(std::string method, std::string path,
                                                               std::optional<json::Value> body = std::nullopt) {
    return app.runtime->block_on(
        scripts::call(app.account, std::move(method), std::move(path), std::move(body)));
  }

  AccountApp app{{.https = true}};
  std::shared_ptr<ScriptRoutes> echo;
};

TEST_F(ScriptCalls, RefusalsSendNothing) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"get", "/v1/scripts"}, {"GET", "/v1/scripts/"}, {"GET", "/v1/scripts/runs?limit=5"},
           {"GET", "/v2/scripts"}, {"GET", "v1/scripts"}, {"PATCH", "/v1/scripts/" + U.substr(1)}}) {
    auto got = call(method, path, json::Value{{"name", "x"}});
    ASSERT_FALSE(got) << method << " " << path;
    EXPECT_EQ(json::write(got.error()), R"({"status":null,"detail":"This call is not part of the script API."})");
  }
  app.set_account(R"("guest": true, "relay": {"address": "r", "key": "rk-Zp31Vd"})");
  EXPECT_EQ(json::write(call("GET", "/v1/scripts").error()),
            R"({"status":null,"detail":"Sign in to connect to other computers."})");
  app.set_account("");
  auto signed_out = call("GET", "/v1/scripts");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().status, 401);
  EXPECT_EQ(signed_out.error().detail, "You are signed out. Sign in again.");
  EXPECT_TRUE(app.server->requests().empty());
  EXPECT_EQ(echo->calls(), 0u);
}

TEST_F(ScriptCalls, BodiesOnlyForPostAndPatch) {
  const json::Value body{{"name", "backup"}, {"body", "tar czf /tmp/b.tgz ~"}};
  const struct {
    std::string method, path;
    std::optional<json::Value> body;
    bool sent;
  } cases[] = {
      {"GET", "/v1/scripts", body, false},
      {"POST", "/v1/scripts", body, true},
      {"PATCH", "/v1/scripts/" + V, body, true},
      {"DELETE", "/v1/scripts/" + U, body, false},
      {"GET", "/v1/scripts/runs", body, false},
      {"POST", "/v1/scripts/runs", json::Value(), false},
      {"GET", "/v1/scripts/runs/" + U, body, false},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.path, c.body);
    ASSERT_TRUE(got) << c.method << " " << c.path << ": " << got.error().detail;
    EXPECT_EQ((*got)["method"], c.method);
    EXPECT_EQ((*got)["target"], c.path);
    EXPECT_EQ((*got)["has_body"], c.sent) << c.method << " " << c.path;
    if (c.sent) EXPECT_EQ((*got)["body"], *c.body);
  }
  EXPECT_EQ(echo->calls(), std::size(cases));
}

}  // namespace
