// The sign-in life cycle against the account double: sign-in, sign-out,
// this device's record, the consents and guest mode's default password.
#include "app/shared/account/session.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "app/shared/account/host_keys.h"
#include "app/shared/account/report.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/guest_routes.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace {

namespace account = quillory::account;
using namespace quillory_base::short_names;
using quillory_testing::ScopedEnv;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kRefusedToken;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;
using quillory_testing::slurp;

constexpr const char* kRelayKey = "rk-Vb61Qa";
constexpr const char* kVaultKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kGuestPassword = "gpw-Tn5xLc0q";  // 12 characters
constexpr const char* kAccountPassword = "apw-Hq2rM9";

// A task that waits until it is cancelled, as the account link does; `ended`
// is set once it has unwound.
struct SetOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnExit() { flag->store(true); }
};
boost::asio::awaitable<void> forever(std::shared_ptr<std::atomic<bool>> ended) {
  SetOnExit on_exit{std::move(ended)};
  for (;;) co_await rt::sleep_for(std::chrono::hours(1));
}

// What the hooks of a sign-out saw, in order.
class Steps {
 public:
  void install(account::Account& a) {
    const auto note = [this](std::string what) {
      return std::function<void()>([this, what] { add(what); });
    };
    a.set_hook(&account::Hooks::clear_peer_passwords, note("peer passwords"));
    a.set_hook(&account::Hooks::clear_session_links, note("session links"));
    a.set_hook(&account::Hooks::hide_badge, note("badge"));
    a.set_hook(&account::Hooks::stop_agent_commands, note("agent commands"));
    a.set_hook(&account::Hooks::clear_tunnels, note("tunnels"));
    a.set_hook(&account::Hooks::clear_forwards, note("forwards"));
    a.set_hook(&account::Hooks::go_offline, note("go offline"));
    a.set_hook(&account::Hooks::start_link, note("start link"));
    a.set_hook(&account::Hooks::stop_link, note("stop link"));
  }
  void add(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class Session : public testing::Test {
 protected:
  void signed_in_with(const std::string& members = "") {
    app.set_signed_in(members);
  }
  std::expected<account::Status, account::CmdError> sign_in(json::Value answer) {
    return app.runtime->block_on(account::signed_in(app.account, app.state, app.server->url(), std::move(answer)));
  }
  std::expected<account::Status, account::CmdError> consent(const char* key, bool allow) {
    return app.runtime->block_on(account::set_consent(app.account, app.state, key, allow));
  }
  std::string config_device_name() {
    std::lock_guard lock(app.state.config_mu);
    return app.state.config.device_name;
  }

  SecretWatch watch{{kSessionToken, kRefusedToken, kRelayKey, kVaultKey, kGuestPassword, kAccountPassword}};
  ScopedEnv guest_password{account::kGuestPasswordEnv, std::nullopt};
  AccountApp app;
  Steps steps;
};

// ---- signed_in

TEST_F(Session, AnAnswerWithoutAStringTokenChangesNothing) {
  steps.install(app.account);
  const std::string before = std::string(R"("token": ")") + kSessionToken + R"(", "allow_agent": true)";
  app.set_account(before);
  const std::string file = slurp(app.account_file());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app.account.with_inner(
      [&](account::Inner& in) { in.link_task = rt::spawn(*app.runtime, forever(ended), "link"); });
  for (const json::Value& answer : {json::Value{{"token", 12345}}, json::Value{{"user", {{"id", "u"}}}},
                                    json::Value{{"token", nullptr}}, json::Value("tok")}) {
    auto got = sign_in(answer);
    ASSERT_FALSE(got) << answer.dump();
    EXPECT_EQ(got.error().to_json(), json::Value({{"status", nullptr}, {"detail", "The account server sent no session token."}}));
  }
  EXPECT_EQ(slurp(app.account_file()), file);
  EXPECT_EQ(account::snapshot(app.account).token, account::Secret(kSessionToken));
  EXPECT_FALSE(ended->load());
  EXPECT_TRUE(app.account.with_inner([](const account::Inner& in) { return in.link_task.has_value(); }));
  EXPECT_TRUE(app.device->puts().empty());
  EXPECT_TRUE(steps.take().empty());
  EXPECT_TRUE(app.events().empty());
  app.account.with_inner([](account::Inner& in) { in.link_task.reset(); });
}

TEST_F(Session, ASignInReplacesTheWholeSession) {
  steps.install(app.account);
  app.set_account(std::string(R"("token": null, "guest": true, "allow_agent": true, "allow_shell": true, )") +
                  R"("device_id": "old-dev", "relay": {"address": "r:1", "key": ")" + kRelayKey +
                  R"("}, "vault_key": ")" + kVaultKey + R"(", "alert_seen": 99)");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app.account.with_inner([&](account::Inner& in) {
    in.link_task = rt::spawn(*app.runtime, forever(ended), "old link");
    in.device = json::Value{{"id", "old-dev"}};
    in.last_report = json::Value{{"name", "old"}};
  });

  auto got = sign_in(json::Value{{"token", kSessionToken}, {"user", {{"id", "u1"}, {"email", "ann@example.com"}}}});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_TRUE(got->signed_in);
  EXPECT_FALSE(got->guest);
  EXPECT_EQ(got->user, (account::User{"u1", "ann@example.com", std::nullopt, true}));
  EXPECT_EQ(slurp(app.account_file()),
            "{\n  \"server\": \"" + app.server->url() + "\",\n  \"token\": \"" + kSessionToken +
                "\",\n  \"user\": {\n    \"id\": \"u1\",\n    \"email\": \"ann@example.com\",\n    \"name\": null,\n"
                "    \"password\": true\n  },\n  \"device_id\": \"dev-1\",\n  \"allow_agent\": false,\n"
                "  \"allow_shell\": false,\n  \"relay\": null,\n  \"guest\": false\n}");
  // The forced report registered the device, with a proof; its record came back.
  ASSERT_EQ(app.device->puts().size(), 1u);
  EXPECT_EQ(app.device->puts().at(0).proof_ok, true);
  EXPECT_EQ(got->device, app.device->record());
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start link"}));
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "account");
  EXPECT_EQ(events.back().second, json::write(*got));
  EXPECT_TRUE(quillory_testing::eventually([&] { return ended->load(); }));  // the old link was cancelled
  EXPECT_FALSE(app.account.with_inner([](const account::Inner& in) { return in.link_task.has_value(); }));
}

TEST_F(Session, ASignInAnswerWithoutAUserSignsInWithNone) {
  for (const json::Value& user : {json::Value(), json::Value("u1"), json::Value{{"id", 5}}}) {
    json::Value answer{{"token", kSessionToken}};
    if (!user.is_null()) answer["user"] = user;
    auto got = sign_in(answer);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_FALSE(got->user) << user.dump();
    EXPECT_TRUE(got->signed_in);
  }
}

TEST_F(Session, ARefusedFirstReportEndsTheSignInWithTheRefusal) {
  steps.install(app.account);
  app.set_account("");
  auto got = sign_in(json::Value{{"token", kRefusedToken}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(got.error().detail, account::kSignedOutText);
  EXPECT_FALSE(account::is_signed_in(app.account));
  // The refusal ended the session: its clean-up ran, and no link started.
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"session links", "badge", "agent commands", "tunnels",
                                                     "forwards", "go offline"}));
  for (const auto& [name, payload] : app.events()) {
    if (name == "account") EXPECT_EQ(json::parse(payload)->at("signed_in"), false) << payload;
  }
}

TEST_F(Session, AnotherReportFailureIsLoggedAndTheSignInGoesOn) {
  steps.install(app.account);
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  logs->take();
  app.device->set_put_failure(Reply::error(503, "maintenance"));
  auto got = sign_in(json::Value{{"token", kSessionToken}});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_TRUE(got->signed_in);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: signed in",
                                                     "account: cannot register this device yet (error: maintenance)"}));
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start link"}));
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"account"}));
}

TEST_F(Session, ThePasswordOfASignInOpensTheVaultInTheBackground) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> calls;
  app.account.set_hook(
      &account::Hooks::vault_unlock,
      std::function<boost::asio::awaitable<std::expected<void, account::CmdError>>(account::Secret, bool)>(
          [&](account::Secret password,
              bool after) -> boost::asio::awaitable<std::expected<void, account::CmdError>> {
            {
              std::lock_guard lock(mu);
              calls.emplace_back(password.reveal(), after);
            }
            co_return std::unexpected(account::CmdError::local("the vault is stale"));
          }));
  logs->take();
  account::open_vault_later(app.account, account::Secret(kAccountPassword));
  app.lent->settle();
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{kAccountPassword, true}}));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: the password vault did not open (error: the vault is stale)"}));
}

// ---- clear_session

TEST_F(Session, ASignOutClearsInOrderAndKeepsTheServerAndTheAlertMark) {
  steps.install(app.account);
  auto devices = quillory_testing::account::install_device_routes(*app.server, {.session_token = kSessionToken});
  devices->set_devices(json::Value::array(
      {quillory_testing::account::device_entry("123456789", std::string(64, 'a'), true, 6)}));
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> steps;
  };
  const std::string session_steps[] = {"session links", "badge", "agent commands", "tunnels", "forwards",
                                       "go offline"};
  const auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), std::begin(session_steps), std::end(session_steps));
    return first;
  };
  const std::vector<Case> cases = {
      {"a vault key cached", std::string(R"("vault_key": ")") + kVaultKey + R"(", "alert_seen": 42)",
       with({"peer passwords"})},
      {"no vault key", R"("alert_seen": 42, "allow_agent": true, "allow_shell": true)", with({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in_with(c.members);
    app.runtime->block_on(account::host_keys::refresh(app.account));
    const auto id = *quillory_proto::DeviceId::parse("123456789");
    ASSERT_TRUE(
        std::holds_alternative<account::host_keys::HostKey>(account::host_keys::lookup(app.account, id, false)));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    app.account.with_inner([&](account::Inner& in) {
      in.link_task = rt::spawn(*app.runtime, forever(ended), "link");
      in.link = account::LinkState::Online;
      in.device = json::Value{{"id", "dev-1"}};
      in.last_report = json::Value{{"name", "Studio"}};
      in.guest_agent = json::Value{{"accounts", 1}};
    });
    app.forget_events();

    account::clear_session(app.account);

    EXPECT_EQ(steps.take(), c.steps);
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"forwards-changed", "account"}));
    EXPECT_EQ(app.events().at(0).second, "null");
    const auto status = json::parse(app.events().at(1).second);
    EXPECT_EQ(status->at("signed_in"), false);
    EXPECT_EQ(status->at("link"), "offline");
    EXPECT_EQ(status->at("server"), app.server->url());
    EXPECT_TRUE(
        std::holds_alternative<account::host_keys::Unknown>(account::host_keys::lookup(app.account, id, false)));
    EXPECT_EQ(slurp(app.account_file()), "{\n  \"server\": \"" + app.server->url() +
                                            "\",\n  \"token\": null,\n  \"user\": null,\n  \"device_id\": null,\n"
                                            "  \"allow_agent\": false,\n  \"allow_shell\": false,\n  \"relay\": null,\n"
                                            "  \"guest\": false,\n  \"alert_seen\": 42\n}");
    app.account.with_inner([](const account::Inner& in) {
      EXPECT_FALSE(in.link_task);
      EXPECT_FALSE(in.device);
      EXPECT_FALSE(in.last_report);
      EXPECT_FALSE(in.guest_agent);
    });
    EXPECT_TRUE(quillory_testing::eventually([&] { return ended->load(); }));  // the link was cancelled
  }
}

TEST_F(Session, LeavingGuestModeWithAgentsOnTurnsTheGuestSettingOff) {
  steps.install(app.account);
  auto guest = quillory_testing::account::install_guest_routes(*app.server, {.guest_key = kRelayKey});
  app.set_account(std::string(R"("guest": true, "allow_agent": true, "allow_shell": true, "relay": {"address": "r:1", "key": ")") +
                  kRelayKey + "\"}");
  account::clear_session(app.account);
  EXPECT_FALSE(account::is_guest(app.account));
  EXPECT_FALSE(account::snapshot(app.account).relay);
  app.lent->settle();
  ASSERT_EQ(guest->puts().size(), 1u);
  EXPECT_EQ(guest->puts()[0].bearer, kRelayKey);  // captured before the key went
  EXPECT_EQ(guest->puts()[0].body, (json::Value{{"allow_agent", false}, {"allow_shell", false}}));
  EXPECT_TRUE(guest->puts()[0].accepted);

  // Without agents allowed, or without a guest key, nothing goes to the server.
  for (const std::string members : {std::string(R"("guest": true, "relay": {"address": "r:1", "key": ")") + kRelayKey + "\"}",
                                    std::string(R"("guest": true, "allow_agent": true)")}) {
    app.set_account(members);
    account::clear_session(app.account);
    app.lent->settle();
    EXPECT_EQ(steps.take().front(), "session links") << members;
  }
  EXPECT_EQ(guest->puts().size(), 1u);
}

TEST_F(Session, ATurnOffTheServerRefusesIsOnlyLogged) {
  auto logs = quillory_testing::capture_logs("quillory_app::account::guest_agent");
  auto guest = quillory_testing::account::install_guest_routes(*app.server, {.guest_key = "another-key"});
  app.set_account(std::string(R"("guest": true, "allow_agent": true, "relay": {"address": "r:1", "key": ")") +
                  kRelayKey + "\"}");
  account::clear_session(app.account);
  app.lent->settle();
  ASSERT_EQ(guest->puts().size(), 1u);
  EXPECT_FALSE(guest->puts()[0].accepted);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "account: cannot turn off the guest AI agent setting (error: unknown guest key)"}));
}

TEST_F(Session, ASignOutWithoutAnyHookStillEndsTheSession) {
  app.account.set_hooks({});
  signed_in_with();
  account::clear_session(app.account);
  EXPECT_FALSE(account::is_signed_in(app.account));
}

// ---- device_changed

TEST_F(Session, TheServerCanWithdrawAConsentButNotGrantOne) {
  steps.install(app.account);
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  struct Case {
    const char* name;
    bool agent, shell;  // here, before
    json::Value record;
    bool agent_after, shell_after;
    std::vector<std::string> steps;
    std::size_t reports;  // forced reports started
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"agent withdrawn, shell left", true, true, {{"id", "dev-1"}, {"allow_agent", false}, {"allow_shell", true}},
       false, true, {"badge", "agent commands"}, 0, {"account: AI agent control was turned off from another session"}},
      {"both withdrawn", true, true, {{"id", "dev-1"}}, false, false, {"badge", "agent commands", "agent commands"}, 0,
       {"account: AI agent control was turned off from another session",
        "account: AI agent commands were turned off from another session"}},
      {"the server shows the agent on", false, false, {{"id", "dev-1"}, {"allow_agent", true}}, false, false, {}, 1, {}},
      {"the server shows the shell on", true, false, {{"id", "dev-1"}, {"allow_agent", true}, {"allow_shell", true}},
       true, false, {}, 1, {}},
      {"agreeing", true, true, {{"id", "dev-1"}, {"allow_agent", true}, {"allow_shell", true}}, true, true, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in_with(std::string(R"("allow_agent": )") + (c.agent ? "true" : "false") + R"(, "allow_shell": )" +
                   (c.shell ? "true" : "false"));
    const auto before = app.device->puts().size();
    logs->take();
    app.forget_events();
    account::device_changed(app.account, app.state, c.record);
    app.lent->settle();
    EXPECT_EQ(account::allow_agent(app.account), c.agent_after);
    EXPECT_EQ(account::snapshot(app.account).allow_shell, c.shell_after);
    EXPECT_EQ(steps.take(), c.steps);
    const auto puts = app.device->puts();
    ASSERT_EQ(puts.size() - before, c.reports);
    if (c.reports == 1) EXPECT_TRUE(puts.back().body.contains("proof"));  // forced, like any report with a proof
    EXPECT_EQ(account::status(app.account).device, c.reports == 1 ? app.device->record() : c.record);
    const auto lines = logs->take();
    std::vector<std::string> consent_lines;
    for (const auto& l : lines) {
      if (l.find("turned off") != std::string::npos) consent_lines.push_back(l);
    }
    EXPECT_EQ(consent_lines, c.logs);
    EXPECT_FALSE(app.events().empty());
    EXPECT_EQ(app.events().front().first, "account");
  }
}

TEST_F(Session, AContradictionWhileSignedOutReportsNothing) {
  app.set_account(R"("guest": true)");
  account::device_changed(app.account, app.state, json::Value{{"allow_agent", true}});
  app.lent->settle();
  EXPECT_TRUE(app.device->puts().empty());
}

TEST_F(Session, TheRecordsIdAndNameAreAdopted) {
  signed_in_with();
  account::device_changed(app.account, app.state, json::Value{{"id", "dev-7"}, {"name", " Attic "}});
  EXPECT_EQ(account::snapshot(app.account).device_id, "dev-7");
  EXPECT_NE(slurp(app.account_file()).find("\"device_id\": \"dev-7\""), std::string::npos);
  EXPECT_EQ(config_device_name(), "Attic");
  auto saved = quillory_core::config::Config::load(app.config_dir() / "config.json");
  EXPECT_EQ(saved.device_name, "Attic");
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"device-name", "account"}));
  EXPECT_EQ(app.events().at(0).second, "\"Attic\"");

  // The same name with blanks around it, an empty one or none: nothing new.
  app.forget_events();
  for (const json::Value& record : {json::Value{{"name", "  Attic\t"}}, json::Value{{"name", "   "}},
                                    json::Value{{"name", 7}}, json::Value{{"id", 8}}}) {
    account::device_changed(app.account, app.state, record);
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"account"})) << record.dump();
    app.forget_events();
  }
  EXPECT_EQ(account::snapshot(app.account).device_id, "dev-7");
}

TEST_F(Session, ANameThatCannotBeSavedIsStillUsedAndAnnounced) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  signed_in_with();
  fs::create_directories(app.config_dir() / "config.json" / "in-the-way");
  logs->take();
  account::device_changed(app.account, app.state, json::Value{{"name", "Attic"}});
  EXPECT_EQ(config_device_name(), "Attic");
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"device-name", "account"}));
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("account: cannot save the device name (error: ")) << lines[0];
  EXPECT_EQ(lines[1], "account: the device name comes from the account (name: Attic)");
}

TEST_F(Session, ARecordThatIsNoObjectIsIgnored) {
  signed_in_with(R"("allow_agent": true)");
  app.account.with_inner([](account::Inner& in) { in.device = json::Value{{"id", "kept"}}; });
  for (const json::Value& record : {json::Value(), json::Value::array({1}), json::Value("dev-1"), json::Value(3)}) {
    account::device_changed(app.account, app.state, record);
  }
  app.lent->settle();
  EXPECT_TRUE(account::allow_agent(app.account));
  EXPECT_EQ(account::status(app.account).device, json::Value({{"id", "kept"}}));
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.device->puts().empty());
}

// ---- set_consent

TEST_F(Session, SignedOutAConsentIsRefused) {
  app.set_account(R"("allow_agent": true)");
  const std::string file = slurp(app.account_file());
  auto got = consent("allow_agent", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_json(), json::Value({{"status", 401}, {"detail", "You are signed out. Sign in again."}}));
  EXPECT_TRUE(account::allow_agent(app.account));
  EXPECT_EQ(slurp(app.account_file()), file);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Session, TurningAConsentOffTakesEffectBeforeTheServerHearsOfIt) {
  signed_in_with(R"("allow_agent": true, "allow_shell": true)");
  ASSERT_TRUE(app.runtime->block_on(account::report_device(app.account, app.state, true)));  // the server knows both on
  ASSERT_EQ(account::snapshot(app.account).device_id, "dev-1");
  std::vector<std::size_t> patches_when_stopped;
  app.account.set_hook(&account::Hooks::stop_agent_commands, std::function<void()>([&] {
    patches_when_stopped.push_back(app.device->patches().size());
  }));
  auto got = consent("allow_agent", false);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_FALSE(got->allow_agent);
  EXPECT_EQ(patches_when_stopped, (std::vector<std::size_t>{0}));
  ASSERT_EQ(app.device->patches().size(), 1u);
  EXPECT_EQ(app.device->patches().at(0).id, "dev-1");
  EXPECT_EQ(app.device->patches().at(0).body, json::Value({{"allow_agent", false}}));
  EXPECT_EQ(got->device, app.device->record());
  EXPECT_NE(slurp(app.account_file()).find("\"allow_agent\": false"), std::string::npos);

  // Any other key is the shell switch.
  got = consent("shell", false);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->allow_shell);
  EXPECT_EQ(app.device->patches().at(1).body, json::Value({{"shell", false}}));
}

TEST_F(Session, AnUnreachableServerKeepsTheLocalChange) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  app.set_account("");
  std::ofstream(app.account_file(), std::ios::trunc)
      << R"({"server": "http://127.0.0.1:1", "token": ")" << kSessionToken
      << R"(", "device_id": "dev-1", "allow_agent": true})";
  account::load(app.account, app.account_file());
  logs->take();
  auto got = consent("allow_agent", false);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_FALSE(got->allow_agent);
  EXPECT_TRUE(got->signed_in);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "account: AI agent consent changed (key: allow_agent, allow: false, guest: false)",
                              "account: cannot send the AI agent setting yet (error: Cannot reach the account server "
                              "(connection refused).)"}));
}

TEST_F(Session, ARefusalOfTheServerComesBackAfterTheChange) {
  steps.install(app.account);
  app.set_account(std::string(R"("token": ")") + kRefusedToken + R"(", "device_id": "dev-1")");
  auto got = consent("allow_agent", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(app.device->patches().size(), 1u);
  EXPECT_EQ(app.device->patches().at(0).body, json::Value({{"allow_agent", true}}));
  EXPECT_FALSE(account::is_signed_in(app.account));  // the refusal ended the session
  EXPECT_EQ(steps.take().back(), "go offline");
}

TEST_F(Session, WithoutADeviceIdTheConsentGoesWithAForcedReport) {
  signed_in_with();
  auto got = consent("allow_agent", true);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_TRUE(got->allow_agent);
  EXPECT_TRUE(app.device->patches().empty());
  ASSERT_EQ(app.device->puts().size(), 1u);
  EXPECT_EQ(app.device->puts().at(0).body["allow_agent"], true);
  EXPECT_EQ(account::snapshot(app.account).device_id, "dev-1");
}

TEST_F(Session, InGuestModeTheLinkFollowsTheAgentSwitch) {
  steps.install(app.account);
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  auto guest = quillory_testing::account::install_guest_routes(*app.server, {.guest_key = "another-key"});
  const auto reports = [&] { return guest->puts().size(); };
  app.set_account(std::string(R"("guest": true, "relay": {"address": "r:1", "key": ")") + kRelayKey + "\"}");
  logs->take();
  auto got = consent("allow_agent", true);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_TRUE(got->guest);
  EXPECT_TRUE(got->allow_agent);
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"agent commands", "start link"}));  // the shell is still off
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "account: AI agent consent changed (key: allow_agent, allow: true, guest: true)",
                              "account: cannot send the guest AI agent setting yet (error: unknown guest key)"}));

  // A link that runs is not started again.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app.account.with_inner(
      [&](account::Inner& in) { in.link_task = rt::spawn(*app.runtime, forever(ended), "link"); });
  ASSERT_TRUE(consent("allow_shell", true));
  EXPECT_EQ(steps.take(), std::vector<std::string>{});
  ASSERT_TRUE(consent("allow_agent", false));
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"badge", "agent commands", "stop link"}));
  EXPECT_EQ(reports(), 3u);
  EXPECT_EQ(app.server->requests().size(), 3u);  // the guest reports alone
  app.account.with_inner([](account::Inner& in) { in.link_task.reset(); });
}

// ---- guest mode's default password

TEST(DefaultPassword, Check) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"", ""},
      {"    ", ""},
      {" \t\u3000 ", ""},
      {"1234567", std::nullopt},
      {"  1234567  ", std::nullopt},
      {"12345678", "12345678"},
      {"  abcdefgh \n", "abcdefgh"},
      {"abcdefg\xc3\xa9", "abcdefg\xc3\xa9"},  // 8 characters, 9 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},  // 8 bytes, 4 characters
      {"ab cd ef", "ab cd ef"},
  };
  for (const auto& c : cases) {
    auto got = account::check_default_password(c.text);
    if (c.stored) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.stored);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "The default password must have 8 characters or more.");
    }
  }
}

TEST_F(Session, TheGuestPresetNeverReplacesAPassword) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string before;
    std::string after;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"a preset and only blanks set", kGuestPassword, "   ", kGuestPassword,
       {"account: guest default password set from the environment"}},
      {"a preset and a password set", kGuestPassword, "mine-1234", "mine-1234", {}},
      {"a short preset", "short", "", "", {"account: QUILLORY_GUEST_PASSWORD is too short (8 characters or more), not used"}},
      {"a blank preset", "   ", "", "", {}},
      {"no preset", std::nullopt, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(account::kGuestPasswordEnv, c.env);
    {
      std::lock_guard lock(app.state.config_mu);
      app.state.config.connect_password = c.before;
    }
    fs::remove(app.config_dir() / "config.json");
    logs->take();
    account::apply_guest_preset(app.state);
    {
      std::lock_guard lock(app.state.config_mu);
      EXPECT_EQ(app.state.config.connect_password, c.after);
    }
    EXPECT_EQ(logs->take(), c.logs);
    EXPECT_EQ(fs::exists(app.config_dir() / "config.json"), c.after != c.before);
    if (c.after != c.before) {
      EXPECT_EQ(quillory_core::config::Config::load(app.config_dir() / "config.json").connect_password, c.after);
    }
  }
}

TEST_F(Session, ADefaultPasswordThatCannotBeSavedIsKeptInMemory) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  fs::create_directories(app.config_dir() / "config.json" / "in-the-way");
  auto set = account::set_default_password(app.state, "longer-than-8");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  {
    std::lock_guard lock(app.state.config_mu);
    EXPECT_EQ(app.state.config.connect_password, "longer-than-8");
    app.state.config.connect_password.clear();
  }
  ScopedEnv env(account::kGuestPasswordEnv, std::string(kGuestPassword));
  logs->take();
  account::apply_guest_preset(app.state);
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("account: cannot save the guest default password (error: ")) << lines[0];
}

}  // namespace
