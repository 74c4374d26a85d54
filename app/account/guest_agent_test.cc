// The guest machine's calls under its guest key against the account double:
// when there are credentials, the body of the report, the view it keeps.
#include "app/account/guest_agent.h"

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/guest_routes.h"
#include "testing/log_capture.h"

namespace {

namespace account = quillory::account;
namespace guest_agent = quillory::account::guest_agent;
namespace json = quillory_base::json;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;

constexpr const char* kGuestKey = "gk-Wd5nC1";

std::string relay() { return std::string(R"("relay": {"address": "127.0.0.1:21116", "key": ")") + kGuestKey + "\"}"; }

class GuestAgent : public testing::Test {
 protected:
  std::expected<void, account::CmdError> report() { return app.runtime->block_on(guest_agent::report()); }

  quillory_testing::SecretWatch watch{{kGuestKey, quillory_testing::account::kSessionToken}};
  AccountApp app;
  std::shared_ptr<quillory_testing::account::GuestRoutes> guest =
      quillory_testing::account::install_guest_routes(*app.server, {.guest_key = kGuestKey});
};

TEST_F(GuestAgent, CredentialsExistOnlyInGuestModeWithRelayAccess) {
  struct Case {
    const char* name;
    std::string members;
    bool present;
  } cases[] = {
      {"guest with relay access", R"("guest": true, )" + relay(), true},
      {"guest without relay access", R"("guest": true)", false},
      {"not a guest", relay(), false},
      {"a token beside the guest flag", std::string(R"("guest": true, "token": ")") +
                                            quillory_testing::account::kSessionToken + "\", " + relay(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.set_account(c.members);
    const auto creds = guest_agent::credentials();
    ASSERT_EQ(creds.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(creds->server, app.server->url());
    EXPECT_EQ(creds->token.reveal(), kGuestKey);
    EXPECT_EQ(account::machine_credentials()->token.reveal(), kGuestKey);
  }
}

TEST_F(GuestAgent, TheReportSendsTheShellSwitchOnlyWithTheAgentSwitch) {
  guest->set_accounts(json::Value::array({{{"id", "u-2"}}}));
  struct Case {
    bool agent, shell;
    json::Value body;
  } cases[] = {
      {false, false, {{"allow_agent", false}, {"allow_shell", false}}},
      {false, true, {{"allow_agent", false}, {"allow_shell", false}}},
      {true, false, {{"allow_agent", true}, {"allow_shell", false}}},
      {true, true, {{"allow_agent", true}, {"allow_shell", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.agent << c.shell);
    app.set_account(R"("guest": true, )" + relay() + ", \"allow_agent\": " + (c.agent ? "true" : "false") +
                    ", \"allow_shell\": " + (c.shell ? "true" : "false"));
    app.forget_events();
    ASSERT_TRUE(report());
    const auto put = guest->puts().back();
    EXPECT_EQ(put.body, c.body);
    EXPECT_EQ(app.server->requests().back().body, json::write(c.body));  // the members in this order
    EXPECT_EQ(put.bearer, kGuestKey);
    // The answer's view is kept and shown.
    EXPECT_EQ(account::status().guest_agent["accounts"], json::Value::array({{{"id", "u-2"}}}));
    EXPECT_EQ(account::status().guest_agent["allow_agent"], c.agent);
    EXPECT_EQ(app.event_names(), std::vector<std::string>{"account"});
  }
}

TEST_F(GuestAgent, TheReportFailsWithoutAKeyAndPassesARefusalOn) {
  app.set_account(R"("guest": true)");
  auto none = report();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "This computer is not online yet. Try again in a moment.");
  EXPECT_EQ(none.error().status, std::nullopt);
  EXPECT_TRUE(app.server->requests().empty());

  app.set_account(R"("guest": true, )" + relay());
  guest->set_guest_key("another-key");
  auto refused = report();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_TRUE(account::is_guest());  // a refused guest key is no sign-out
  EXPECT_EQ(account::status().guest_agent, json::Value());

  guest->set_failure(Reply::html("<h1>bad gateway</h1>", 502));
  auto garbage = report();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().detail, "The account server answered 502.");
}

TEST_F(GuestAgent, OnlyAnObjectReplacesTheView) {
  app.set_account(R"("guest": true, )" + relay());
  guest_agent::view_changed(json::Value{{"accounts", json::Value::array()}, {"allow_agent", true}});
  for (const json::Value& ignored : {json::Value(), json::Value("x"), json::Value::array(), json::Value(3)}) {
    guest_agent::view_changed(ignored);
  }
  EXPECT_EQ(account::status().guest_agent, (json::Value{{"accounts", json::Value::array()}, {"allow_agent", true}}));
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"account"});
  guest_agent::view_changed(json::Value{{"accounts", 1}});  // replaced whole
  EXPECT_EQ(account::status().guest_agent, (json::Value{{"accounts", 1}}));
}

}  // namespace
