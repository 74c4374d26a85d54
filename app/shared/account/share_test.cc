// The session-link calls against the account double over HTTPS: resolving a
// link id without any credential, and the host's calls with the session
// token or the guest relay key.
#include "app/shared/account/share.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/link_routes.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
namespace share = quillory::account::share;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::LinkRoutes;
using quillory_testing::account::Reply;

constexpr const char* kLink = "Ab3-_x9Zq0Lm7Kp2Ws5TyU";  // 22 characters
constexpr const char* kRelayKey = "rk-Zp31Vd";

class SessionLinkCalls : public testing::Test {
 protected:
  SessionLinkCalls() {
    app.set_account("");  // signed out, the double as the server
    links = quillory_testing::account::install_link_routes(*app.server);
    links->describe(kLink, json::Value{{"state", "active"}, {"relay_id", "123456789"}, {"host_name", "Desk"}});
  }
  std::expected<json::Value, std::string> resolve(std::string id) {
    return app.runtime->block_on(share::resolve_link(app.account, std::move(id)));
  }
  std::expected<json::Value, std::string> revoke() {
    return app.runtime->block_on(
        share::host_call(app.account, http::Method::Delete, std::string("/v1/links/") + kLink, std::nullopt));
  }
  void signed_in() { app.set_signed_in(); }
  void guest(bool with_relay) {
    app.set_account(std::string(R"("guest": true)") +
                    (with_relay ? std::string(R"(, "relay": {"address": "r", "key": ")") + kRelayKey + "\"}" : ""));
  }

  quillory_testing::SecretWatch watch{{kSessionToken, kRelayKey}};
  AccountApp app{{.https = true}};
  std::shared_ptr<LinkRoutes> links;
};

TEST_F(SessionLinkCalls, ALinkIsResolvedWithoutAnyCredential) {
  for (bool in : {false, true}) {
    if (in) signed_in();
    auto got = resolve(kLink);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["host_name"], "Desk");
  }
  const auto asked = links->resolves();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    EXPECT_EQ(r.id, kLink);
    EXPECT_FALSE(r.authorization);
  }
}

TEST_F(SessionLinkCalls, AnIdThatIsNoLinkIdSendsNothing) {
  const std::string good = kLink;
  const std::string ids[] = {good.substr(1), good + "x", "Ab3+_x9Zq0Lm7Kp2Ws5TyU", "Ab3/_x9Zq0Lm7Kp2Ws5TyU", ""};
  for (const std::string& id : ids)
    EXPECT_EQ(resolve(id), std::unexpected(std::string(share::kNotALink))) << id;
  guest(true);
  EXPECT_EQ(resolve("x"), std::unexpected(std::string("Sign in to connect to other computers.")));
  EXPECT_EQ(resolve(kLink), std::unexpected(std::string("Sign in to connect to other computers.")));
  EXPECT_TRUE(app.server->requests().empty());
}

TEST_F(SessionLinkCalls, FailuresArePlainTexts) {
  EXPECT_EQ(resolve("Zz3-_x9Zq0Lm7Kp2Ws5TyU"), std::unexpected(std::string("This link does not exist.")));
  app.server->route("GET", "/v1/links/{}", [](const auto&) { return Reply::text("", 502); });
  EXPECT_EQ(resolve(kLink), std::unexpected(std::string("The account server answered 502.")));
  app.set_account("");
  app.account.with_inner([](account::Inner& in) { in.file.server = "https://127.0.0.1:1"; });
  auto unreachable = resolve(kLink);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Cannot reach the account server (")) << unreachable.error();
}

TEST_F(SessionLinkCalls, TheHostsCallsUseTheGuestRelayKeyAndNeverEndTheSession) {
  guest(true);
  ASSERT_TRUE(revoke());
  EXPECT_EQ(app.server->requests().back().bearer(), kRelayKey);

  guest(false);
  const auto before = app.server->requests().size();
  EXPECT_EQ(revoke(), std::unexpected(std::string("sign in to your Quillory account first")));
  EXPECT_EQ(app.server->requests().size(), before);

  signed_in();
  links->set_other_reply(Reply::error(401, "This link belongs to someone else."));
  EXPECT_EQ(revoke(), std::unexpected(std::string("This link belongs to someone else.")));
  EXPECT_EQ(app.server->requests().back().bearer(), kSessionToken);
  EXPECT_TRUE(account::is_signed_in(app.account));
}

}  // namespace
