// The guest machine's calls under its guest key against the account double:
// when there are credentials, the body of the report, the view it keeps.
#include "app/shared/account/guest_agent.h"

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/guest_routes.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
namespace guest_agent = quillory::account::guest_agent;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;

constexpr const char* kGuestKey = "gk-Wd5nC1";

std::string relay() { return std::string(R"("relay": {"address": "127.0.0.1:21116", "key": ")") + kGuestKey + "\"}"; }

class GuestAgent : public testing::Test {
 protected:
  std::expected<void, account::CmdError> report() {
    return app.runtime->block_on(guest_agent::report(app.account));
  }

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
    const auto creds = guest_agent::credentials(app.account);
    ASSERT_EQ(creds.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(creds->server, app.server->url());
    EXPECT_EQ(creds->token.reveal(), kGuestKey);
    EXPECT_EQ(account::machine_credentials(app.account)->token.reveal(), kGuestKey);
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
    EXPECT_EQ(account::status(app.account).guest_agent["accounts"], json::Value::array({{{"id", "u-2"}}}));
    EXPECT_EQ(account::status(app.account).guest_agent["allow_agent"], c.agent);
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
  EXPECT_TRUE(account::is_guest(app.account));  // a refused guest key is no sign-out
  EXPECT_EQ(account::status(app.account).guest_agent, json::Value());

  guest->set_failure(Reply::html("<h1>bad gateway</h1>", 502));
  auto garbage = report();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().detail, "The account server answered 502.");
}

TEST_F(GuestAgent, OnlyAnObjectReplacesTheView) {
  app.set_account(R"("guest": true, )" + relay());
  guest_agent::view_changed(app.account,
                            json::Value{{"accounts", json::Value::array()}, {"allow_agent", true}});
  for (const json::Value& ignored : {json::Value(), json::Value("x"), json::Value::array(), json::Value(3)}) {
    guest_agent::view_changed(app.account, ignored);
  }
  EXPECT_EQ(account::status(app.account).guest_agent,
            (json::Value{{"accounts", json::Value::array()}, {"allow_agent", true}}));
  EXPECT_EQ(app.event_names(), std::vector<std::string>{"account"});
  guest_agent::view_changed(app.account, json::Value{{"accounts", 1}});  // replaced whole
  EXPECT_EQ(account::status(app.account).guest_agent, (json::Value{{"accounts", 1}}));
}

}  // namespace

// ---- guest machines of the account, and the guest's answer to a claim

namespace {

TEST(RelayDigits, OnlyNineDigitsRemainAfterTheWhiteSpace) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {" 123\t456\n789 ", "123456789"},
      {"123\u00a0456\u00a0789", "123456789"},   // no-break spaces
      {"123\u3000456\u2009789", "123456789"},   // ideographic and thin spaces
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"12345678a", std::nullopt},
      {"123-456-789", std::nullopt},
      {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19", std::nullopt},  // full-width digits
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guest_agent::relay_digits(c.in), c.out) << c.in;
}

class GuestMachines : public testing::Test {
 protected:
  GuestMachines() { app.set_signed_in(); }
  quillory_testing::SecretWatch watch{{kGuestKey, quillory_testing::account::kSessionToken}};
  AccountApp app;
};

TEST_F(GuestMachines, UnlinkSendsNineDigitsOnlyAndTakesANotFoundAsDone) {
  unsigned answer = 204;
  app.server->route("DELETE", "/v1/guest-machines/{}", [&](const quillory_testing::account::Request&) {
    return answer == 204 ? Reply::json(json::Value::object()) : Reply::json({{"detail", "gone"}}, answer);
  });
  ASSERT_TRUE(app.runtime->block_on(guest_agent::unlink_guest(app.account, "12 345")));
  EXPECT_TRUE(app.server->requests().empty()) << "not nine digits: no request";

  ASSERT_TRUE(app.runtime->block_on(guest_agent::unlink_guest(app.account, " 123 456 789 ")));
  ASSERT_EQ(app.server->requests().size(), 1u);
  EXPECT_EQ(app.server->requests().back().path, "/v1/guest-machines/123456789");
  answer = 404;
  EXPECT_TRUE(app.runtime->block_on(guest_agent::unlink_guest(app.account, "123456789")));
  answer = 500;
  auto failed = app.runtime->block_on(guest_agent::unlink_guest(app.account, "123456789"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
}

TEST_F(GuestMachines, TheListIsTheServersMachinesOrEmpty) {
  const json::Value machines = json::Value::array({{{"id", "g-1"}, {"relay_id", "123456789"}, {"online", true}}});
  bool with = true;
  app.server->route("GET", "/v1/guest-machines", [&](const quillory_testing::account::Request&) {
    return with ? Reply::json({{"machines", machines}}) : Reply::json(json::Value::object());
  });
  EXPECT_EQ(app.runtime->block_on(guest_agent::guest_machines(app.account)), machines);
  with = false;
  EXPECT_EQ(app.runtime->block_on(guest_agent::guest_machines(app.account)), json::Value::array());
}

TEST_F(GuestMachines, RemovingAnAccountSendsTheIdAsOneSegmentAndShowsTheNewView) {
  app.set_account(R"("guest": true, )" + relay());
  const json::Value view{{"accounts", json::Value::array()}, {"allow_agent", true}};
  unsigned answer = 200;
  app.server->route("DELETE", "/v1/guest/accounts/{}", [&](const quillory_testing::account::Request&) {
    return answer == 200 ? Reply::json({{"guest", view}}) : Reply::json({{"detail", "no"}}, answer);
  });
  auto removed = app.runtime->block_on(guest_agent::remove_account(app.account, " a/b "));
  ASSERT_TRUE(removed);
  const auto sent = app.server->requests().back();
  EXPECT_EQ(sent.target, "/v1/guest/accounts/a%2Fb");
  EXPECT_EQ(sent.params, std::vector<std::string>{"a%2Fb"});
  EXPECT_EQ(sent.bearer(), kGuestKey);
  EXPECT_EQ(removed->guest_agent, view);

  answer = 403;
  guest_agent::view_changed(app.account, json::Value{{"accounts", json::Value::array({{{"id", "kept"}}})}});
  auto refused = app.runtime->block_on(guest_agent::remove_account(app.account, "u-9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(account::status(app.account).guest_agent["accounts"][0]["id"], "kept");
}

TEST_F(GuestMachines, AClaimIsAnsweredInOrderOfItsRefusals) {
  app.server->route("POST", "/v1/guest/claims", [](const quillory_testing::account::Request& r) {
    if (r.json().value_or(json::Value())["token"] != "claim-1") return Reply::json({{"detail", "Unknown claim."}}, 400);
    return Reply::json({{"account", {{"email", "ada@example.test"}}}, {"guest", {{"accounts", json::Value::array({{{"id", "u-1"}}})}}}});
  });
  auto logs = quillory_testing::capture_logs("quillory_app::account::guest_agent");
  struct Case {
    const char* name;
    std::string account;
    bool view_only;
    std::string token;
    std::string refusal;
  } cases[] = {
      {"a view-only session", R"("guest": true, "allow_agent": true, )" + relay(), true, "claim-1",
       "A view-only session cannot link this computer for AI agents."},
      {"not a guest", std::string(R"("allow_agent": true, "token": ")") + quillory_testing::account::kSessionToken + "\"",
       false, "claim-1", "This computer is not in guest mode. Only a guest computer can be linked for AI agents."},
      {"consent off", R"("guest": true, "allow_agent": false, )" + relay(), false, "claim-1",
       "AI agent control is off on this computer. The person at the computer must turn it on first."},
      {"no guest key", R"("guest": true, "allow_agent": true)", false, "claim-1",
       "This computer is not online yet. Try again in a moment."},
      {"the server refuses", R"("guest": true, "allow_agent": true, )" + relay(), false, "claim-2", "Unknown claim."},
      {"linked", R"("guest": true, "allow_agent": true, )" + relay(), false, "claim-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.set_account(c.account);
    logs->take();
    EXPECT_EQ(app.runtime->block_on(guest_agent::answer_claim(app.account, c.token, c.view_only)), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(logs->take(), std::vector<std::string>{
                                  "account: an account linked this guest machine (email: ada@example.test)"});
      EXPECT_EQ(account::status(app.account).guest_agent["accounts"][0]["id"], "u-1");
    } else {
      EXPECT_EQ(logs->take(), std::vector<std::string>{"account: agent claim refused (reason: " + c.refusal + ")"});
    }
  }
  EXPECT_EQ(app.server->count("POST", "/v1/guest/claims"), 2u) << "only the last two reached the server";
}

}  // namespace
