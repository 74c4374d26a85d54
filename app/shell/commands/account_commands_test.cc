// Guest mode, the AI-agent consents, the unlock password and the account's
// connected AI apps, called by a real page through the command table against
// the account double over HTTPS.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/tools/badge.h"
#include "app/agent/tools/shell.h"
#include "app/shared/account/account.h"
#include "app/shared/account/guest.h"
#include "app/shell/commands/account_commands.h"
#include "app/shell/commands/bridge_test_support.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/agent_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/guest_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/ui_task_loops.h"

namespace quillory::commands {
namespace {

namespace acct = quillory_testing::account;
using quillory_testing::ScopedEnv;

constexpr const char* kToken = "sess-guest-Jw3p";
constexpr const char* kGuestKey = "gk-Hn8vQ2";
constexpr const char* kPresetPassword = "preset-pw-Ys6t";
constexpr const char* kUnlockPassword = "unlock-pw-Mb4e";
constexpr const char* kDefaultPassword = "dflt-Rq7x";  // 9 characters

class AccountCommands : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    install_account_commands(*dispatcher_);
    install_ui_task_commands(*dispatcher_, local_task_);
    fs::create_directories(dir());
    auto started = acct::AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto proofs = acct::install_proof_routes(*server_);
    device_ = acct::install_current_device_routes(*server_, {.session_token = kToken, .proofs = proofs});
    guest_ = acct::install_guest_routes(*server_, {.guest_key = kGuestKey});
    agents_ = acct::install_agent_routes(*server_, {.session_token = kToken});
    account.with_inner([](account::Inner& in) { in = account::Inner{}; });
    account.set_hooks({});
    // The app's own stand-ins, as start-up installs them; the link and the
    // host are recorded instead of started.
    account.set_hook(&account::Hooks::hide_badge, std::function<void()>([this] { badge_.hide(); }));
    account.set_hook(&account::Hooks::stop_agent_commands,
                     std::function<void()>([this] { agent::shell::stop_all(shell_commands_); }));
    account.set_hook(&account::Hooks::start_link, std::function<void()>([this] { note("start link"); }));
    account.set_hook(&account::Hooks::stop_link, std::function<void()>([this] { note("stop link"); }));
    account.set_hook(&account::Hooks::go_offline, std::function<void()>([this] { note("go offline"); }));
    account.set_hook(&account::Hooks::emit, std::function<void(std::string_view, std::string)>(
                                                [this](std::string_view name, std::string payload) {
                                                  std::lock_guard lock(mu_);
                                                  events_.emplace_back(std::string(name), std::move(payload));
                                                }));
    lent_ = account.attach({.state = &state_, .executor = runtime_->executor()});
    page("main");
  }

  void TearDown() override {
    lent_.reset();
    account.set_hooks({});
    account.with_inner([](account::Inner& in) { in = account::Inner{}; });
    Bridge::TearDown();
  }

  fs::path dir() const { return config_.path() / "dev.quillory.app"; }
  fs::path account_file() const { return dir() / "account.json"; }

  // account.json with these members (the double as server unless they name one), loaded.
  void set_account(const std::string& members) {
    std::string all = members;
    if (members.find("\"server\"") == std::string::npos)
      all = R"("server": ")" + server_->url() + "\"" + (members.empty() ? "" : ", " + members);
    std::ofstream(account_file(), std::ios::trunc) << "{" << all << "}";
    account::load(account, account_file());
  }
  void signed_in(const std::string& more = "") {
    set_account(std::string(R"("token": ")") + kToken + R"(", "device_id": "dev-1")" + (more.empty() ? "" : ", " + more));
  }
  void guest(const std::string& more = "") {
    set_account(std::string(R"("guest": true, "relay": {"address": "127.0.0.1:21116", "key": ")") + kGuestKey + "\"}" +
                (more.empty() ? "" : ", " + more));
  }

  // The reply envelope of one call as JSON.
  json::Value reply(const std::string& cmd, const json::Value& args) { return json::Value::parse(call(cmd, args.dump())); }
  static json::Value refusal(const std::string& detail, std::optional<int> status = std::nullopt) {
    return json::Value{{"err", {{"status", status ? json::Value(*status) : json::Value()}, {"detail", detail}}}};
  }

  void note(std::string what) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(what));
  }
  std::vector<std::string> take_steps() {
    std::lock_guard lock(mu_);
    return std::exchange(steps_, {});
  }
  std::vector<std::string> take_event_names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.first);
    events_.clear();
    return names;
  }
  std::string connect_password() {
    std::lock_guard lock(state_.config_mu);
    return state_.config.connect_password;
  }
  void set_connect_password(std::string pw) {
    std::lock_guard lock(state_.config_mu);
    state_.config.connect_password = std::move(pw);
  }
  json::Value stored() {
    std::ifstream in(account_file());
    return json::Value::parse(in);
  }

  quillory_testing::SecretWatch watch_{{kToken, kGuestKey, kPresetPassword, kUnlockPassword, kDefaultPassword}};
  quillory_testing::TempDir config_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
  ScopedEnv env_server_{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
  ScopedEnv env_preset_{"QUILLORY_GUEST_PASSWORD", std::nullopt};
  std::unique_ptr<acct::AccountDouble> server_;
  std::shared_ptr<acct::CurrentDevice> device_;
  std::shared_ptr<acct::GuestRoutes> guest_;
  std::shared_ptr<acct::AgentRoutes> agents_;
  std::unique_ptr<account::Attachment> lent_;
  agent::ui_tasks::LocalTask local_task_;  // the badge's commands read it
  agent::badge::Badge badge_;              // the activity record alone (no window)
  agent::shell::Commands shell_commands_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mu_
  std::vector<std::string> steps_;                           // guarded by mu_
};

// ---- guest mode

TEST_F(AccountCommands, GuestStartStoresTheServerItIsGivenAndNothingElse) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  struct Case {
    const char* name;
    const char* server;
    std::optional<const char*> env;
    std::string stored;
  } cases[] = {
      {"blank, from the environment", "  ", "env.example.com/", "https://env.example.com"},
      {"blank, built in", "", std::nullopt, std::string(account::kDefaultServer)},
      {"no scheme, trailing slash", " account.example.com/ ", "env.example.com", "https://account.example.com"},
      {"given as it is", "http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("QUILLORY_ACCOUNT_SERVER", c.env ? std::optional<std::string>(*c.env) : std::nullopt);
    // A signed-out record that still holds what a session left.
    set_account(R"("server": "old.example.com", "alert_seen": 42, "allow_agent": true, "allow_shell": true)");
    logs->take();
    const auto got = reply("account_guest_start", {{"server", c.server}});
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    EXPECT_EQ(got["ok"]["guest"], true);
    EXPECT_EQ(got["ok"]["signed_in"], false);
    EXPECT_EQ(got["ok"]["server"], c.stored);
    EXPECT_EQ(got["ok"]["allow_agent"], false);
    EXPECT_EQ(stored(), (json::Value{{"server", c.stored}, {"token", nullptr}, {"user", nullptr},
                                     {"device_id", nullptr}, {"allow_agent", false}, {"allow_shell", false},
                                     {"relay", nullptr}, {"guest", true}}));
    EXPECT_EQ(logs->take(), std::vector<std::string>{"account: guest mode on"});
    EXPECT_EQ(take_event_names(), std::vector<std::string>{"account"});
  }
}

TEST_F(AccountCommands, ASecondGuestStartKeepsTheServerAndAppliesThePresetAgain) {
  ScopedEnv preset("QUILLORY_GUEST_PASSWORD", kPresetPassword);
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  set_account("");
  ASSERT_TRUE(reply("account_guest_start", {{"server", server_->url()}}).contains("ok"));
  EXPECT_EQ(connect_password(), kPresetPassword);
  EXPECT_EQ(stored()["server"], server_->url());
  take_event_names();
  logs->take();

  set_connect_password("");
  const auto again = reply("account_guest_start", {{"server", "elsewhere.example.com"}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["server"], server_->url());
  EXPECT_EQ(stored()["server"], server_->url());
  EXPECT_EQ(connect_password(), kPresetPassword);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: guest mode on",
                                                    "account: guest default password set from the environment"}));
  EXPECT_EQ(take_event_names(), std::vector<std::string>{"account"});
}

TEST_F(AccountCommands, GuestStartWhileSignedInIsRefusedAndChangesNothing) {
  signed_in();
  const auto before = stored();
  take_event_names();
  EXPECT_EQ(reply("account_guest_start", {{"server", ""}}), refusal("You are signed in. Sign out first."));
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(take_event_names().empty());
  EXPECT_TRUE(account::is_signed_in(account));
}

TEST_F(AccountCommands, GuestLeaveEndsOnlyGuestMode) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  // Signed out: the status, and nothing else.
  set_account(R"("alert_seen": 3)");
  const auto before = stored();
  const auto out = reply("account_guest_leave", json::Value::object());
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(out["ok"]["guest"], false);
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(take_event_names().empty());
  EXPECT_TRUE(logs->take().empty());
  EXPECT_TRUE(take_steps().empty());

  // In guest mode: the local sign-out, the server kept, the default password too.
  guest(R"("allow_agent": true)");
  set_connect_password(kDefaultPassword);
  const auto left = reply("account_guest_leave", json::Value::object());
  ASSERT_TRUE(left.contains("ok")) << left.dump();
  EXPECT_EQ(left["ok"]["guest"], false);
  EXPECT_EQ(left["ok"]["server"], server_->url());
  EXPECT_EQ(stored()["guest"], false);
  EXPECT_EQ(stored()["relay"], nullptr);
  EXPECT_EQ(stored()["server"], server_->url());
  EXPECT_EQ(connect_password(), kDefaultPassword);
  EXPECT_EQ(take_event_names(), (std::vector<std::string>{"forwards-changed", "account"}));
  EXPECT_EQ(take_steps(), std::vector<std::string>{"go offline"});
  EXPECT_EQ(logs->take(), std::vector<std::string>{"account: guest mode off"});
  // Agents were allowed: the guest setting goes off on the server with the old key.
  lent_->settle();
  ASSERT_EQ(guest_->puts().size(), 1u);
  EXPECT_EQ(guest_->puts()[0].bearer, kGuestKey);
  EXPECT_EQ(guest_->puts()[0].body, (json::Value{{"allow_agent", false}, {"allow_shell", false}}));
}

TEST_F(AccountCommands, TheGuestPasswordIsTrimmedAndCountedInCharacters) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  guest();
  const std::string short_text = "The default password must have 8 characters or more.";
  struct Case {
    const char* name;
    std::string password;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"three letters with spaces", "  abc  ", std::nullopt},
      {"spaces only clear it", "    ", ""},
      {"eight characters with spaces", std::string("  ") + "dflt-Rq7" + " \t", "dflt-Rq7"},
      {"eight letters outside ASCII", "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xae\xc3\xaf",
       "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xae\xc3\xaf"},
      {"seven of them, fourteen bytes", "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xae", std::nullopt},
      {"nine characters", kDefaultPassword, kDefaultPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_connect_password("before-Zz1");
    logs->take();
    const auto got = reply("account_guest_set_password", {{"password", c.password}});
    if (!c.stored) {
      EXPECT_EQ(got, refusal(short_text));
      EXPECT_EQ(connect_password(), "before-Zz1");
      EXPECT_TRUE(logs->take().empty());
      continue;
    }
    EXPECT_EQ(got, (json::Value{{"ok", nullptr}}));
    EXPECT_EQ(connect_password(), *c.stored);
    std::ifstream file(dir() / "config.json");
    EXPECT_EQ(json::Value::parse(file)["connect_password"], *c.stored);
    EXPECT_EQ(logs->take(), std::vector<std::string>{"account: guest default password changed"});
  }
  EXPECT_TRUE(take_event_names().empty());
}

TEST_F(AccountCommands, TheGuestPasswordNeedsGuestModeAndReportsAFileThatCannotBeWritten) {
  for (const char* members : {"", R"("token": "sess-guest-Jw3p", "guest": true)"}) {
    set_account(members);
    EXPECT_EQ(reply("account_guest_set_password", {{"password", kDefaultPassword}}), refusal("Guest mode is off."))
        << members;
  }
  EXPECT_EQ(connect_password(), "");

  // config.json is a folder: the running setting changes, the file cannot.
  guest();
  fs::create_directories(dir() / "config.json");
  const auto got = reply("account_guest_set_password", {{"password", kDefaultPassword}});
  ASSERT_TRUE(got.contains("err")) << got.dump();
  EXPECT_EQ(got["err"]["status"], nullptr);
  EXPECT_FALSE(got["err"]["detail"].get<std::string>().empty());
  EXPECT_EQ(got["err"]["detail"].get<std::string>().find(kDefaultPassword), std::string::npos);
  EXPECT_EQ(connect_password(), kDefaultPassword);
}

// ---- the consents

TEST_F(AccountCommands, TurningTheAgentOffStopsItsCommandsAndHidesTheBadgeWhateverTheShellSwitch) {
  signed_in(R"("allow_agent": true, "allow_shell": true)");
  // The server's record of this device takes each change.
  struct Record {
    std::mutex mu;
    json::Value device = {{"id", "dev-1"}, {"allow_agent", true}, {"allow_shell", true}};  // guarded by mu
  };
  auto record = std::make_shared<Record>();
  server_->route("PATCH", "/v1/devices/{}", [record](const acct::Request& r) {
    std::lock_guard lock(record->mu);
    record->device.update(r.json().value_or(json::Value::object()));
    return acct::Reply::json({{"device", record->device}});
  });
  struct Case {
    const char* name;
    const char* command;
    bool allow;
    bool agent, shell;     // as stored afterwards
    std::size_t hidden, stopped;
  } cases[] = {
      {"agent off, shell stays on", "account_set_allow_agent", false, false, true, 1, 1},
      {"shell on while the agent is off", "account_set_allow_shell", true, false, true, 1, 1},
      {"agent on again", "account_set_allow_agent", true, true, true, 0, 0},
      {"shell off", "account_set_allow_shell", false, true, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hidden = badge_.hidden();
    const auto stopped = agent::shell::stops(shell_commands_);
    const auto got = reply(c.command, {{"allow", c.allow}});
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    EXPECT_EQ(got["ok"]["allow_agent"], c.agent);
    EXPECT_EQ(got["ok"]["allow_shell"], c.shell);
    EXPECT_EQ(stored()["allow_agent"], c.agent);
    EXPECT_EQ(stored()["allow_shell"], c.shell);
    EXPECT_EQ(badge_.hidden() - hidden, c.hidden);
    EXPECT_EQ(agent::shell::stops(shell_commands_) - stopped, c.stopped);
    const auto patch = server_->requests().back();
    EXPECT_EQ(patch.target, "/v1/devices/dev-1");
    EXPECT_EQ(patch.json(), (json::Value{{c.command == std::string("account_set_allow_agent") ? "allow_agent" : "allow_shell",
                                          c.allow}}));
    EXPECT_EQ(take_event_names().front(), "account");
  }
}

TEST_F(AccountCommands, AConsentChangeTheServerDoesNotTakeStaysHere) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  // Down: the new value, and a line in the log.
  signed_in(R"("server": "https://127.0.0.1:9")");
  logs->take();
  const auto down = reply("account_set_allow_agent", {{"allow", true}});
  ASSERT_TRUE(down.contains("ok")) << down.dump();
  EXPECT_EQ(down["ok"]["allow_agent"], true);
  EXPECT_EQ(stored()["allow_agent"], true);
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("account: cannot send the AI agent setting yet (error: Cannot reach the account server"))
      << lines[1];

  // Garbage with a status other than 401: the same.
  signed_in();
  server_->route("PATCH", "/v1/devices/{}", [](const acct::Request&) { return acct::Reply::html("<h1>502</h1>", 502); });
  EXPECT_EQ(reply("account_set_allow_shell", {{"allow", true}})["ok"]["allow_shell"], true);

  // A 401: the refusal comes back, the local change stays.
  server_->route("PATCH", "/v1/devices/{}", [](const acct::Request&) { return acct::Reply::error(401, "gone"); });
  EXPECT_EQ(reply("account_set_allow_agent", {{"allow", true}}), refusal("You are signed out. Sign in again.", 401));
  EXPECT_EQ(stored()["token"], nullptr);  // the refusal ended the session, and with it the consents

  // Signed out and not a guest: refused before anything changes.
  set_account("");
  const auto before = stored();
  take_event_names();
  EXPECT_EQ(reply("account_set_allow_agent", {{"allow", true}}), refusal("You are signed out. Sign in again.", 401));
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(account::snapshot(account).allow_agent);
  EXPECT_TRUE(take_event_names().empty());
}

TEST_F(AccountCommands, InGuestModeTheLinkFollowsTheAgentAndTheServerGetsTheSwitches) {
  guest();
  guest_->set_accounts(json::Value::array({{{"id", "u-1"}, {"email", "ann@example.com"}}}));
  struct Case {
    const char* command;
    bool allow;
    std::vector<std::string> steps;
    json::Value sent;
  } cases[] = {
      {"account_set_allow_shell", true, {"stop link"}, {{"allow_agent", false}, {"allow_shell", false}}},
      {"account_set_allow_agent", true, {"start link"}, {{"allow_agent", true}, {"allow_shell", true}}},
      {"account_set_allow_agent", false, {"stop link"}, {{"allow_agent", false}, {"allow_shell", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.allow ? " on" : " off"));
    const auto got = reply(c.command, {{"allow", c.allow}});
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    EXPECT_EQ(take_steps(), c.steps);
    EXPECT_EQ(guest_->puts().back().body, c.sent);
    EXPECT_EQ(guest_->puts().back().bearer, kGuestKey);
    EXPECT_EQ(got["ok"]["guest_agent"],
              (json::Value{{"accounts", {{{"id", "u-1"}, {"email", "ann@example.com"}}}},
                           {"allow_agent", c.sent["allow_agent"]},
                           {"allow_shell", c.sent["allow_shell"]}}));
  }
  EXPECT_EQ(guest_->puts().size(), 3u);

  // A link that runs is not started again.
  auto running = quillory_base::rt::spawn(*runtime_, []() -> boost::asio::awaitable<void> { co_return; }(), "link");
  account.with_inner([&](account::Inner& in) { in.link_task = std::move(running); });
  ASSERT_TRUE(reply("account_set_allow_agent", {{"allow", true}}).contains("ok"));
  EXPECT_TRUE(take_steps().empty());
  account.with_inner([](account::Inner& in) { in.link_task.reset(); });

  // A refused guest key is only logged; the switch stays.
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  guest_->set_guest_key("another-key");
  const auto refused = reply("account_set_allow_agent", {{"allow", false}});
  ASSERT_TRUE(refused.contains("ok")) << refused.dump();
  EXPECT_EQ(refused["ok"]["allow_agent"], false);
  EXPECT_EQ(logs->take().back(), "account: cannot send the guest AI agent setting yet (error: unknown guest key)");
}

// ---- the unlock password

TEST_F(AccountCommands, ThisBuildKeepsNoUnlockPassword) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  set_account("");
  EXPECT_EQ(reply("account_set_unlock_password", {{"password", kUnlockPassword}}),
            refusal("You are signed out. Sign in again.", 401));
  signed_in();
  take_event_names();
  for (const char* password : {kUnlockPassword, "", " "}) {
    EXPECT_EQ(reply("account_set_unlock_password", {{"password", password}}),
              refusal("This computer cannot unlock its screen for an AI agent."))
        << password;
  }
  EXPECT_TRUE(take_event_names().empty());

  // Forgetting needs no sign-in and always succeeds.
  set_account("");
  logs->take();
  const auto forgot = reply("account_forget_unlock_password", json::Value::object());
  ASSERT_TRUE(forgot.contains("ok")) << forgot.dump();
  EXPECT_EQ(forgot["ok"]["unlock_supported"], false);
  EXPECT_EQ(forgot["ok"]["unlock_password"], false);
  EXPECT_EQ(logs->take(), std::vector<std::string>{"account: the login password for the AI agent is deleted"});
  EXPECT_EQ(take_event_names(), std::vector<std::string>{"account"});
}

// ---- the connected AI apps

TEST_F(AccountCommands, ARevokedAppIdIsCheckedBeforeTheSignIn) {
  const std::string id64 = std::string(30, 'a') + std::string(30, '7') + "Z-_9";
  agents_->set_agents(json::Value::array({{{"id", id64}}, {{"id", "app-1"}}}));
  for (bool signed_in_now : {false, true}) {
    if (signed_in_now) signed_in(); else set_account("");
    for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a.b"),
                                  std::string("a b"), std::string(" "), std::string("\xc3\xa9")}) {
      EXPECT_EQ(reply("account_revoke_agent", {{"id", id}}), refusal("Invalid connected app id.")) << id;
    }
  }
  EXPECT_TRUE(server_->requests().empty());

  set_account("");
  EXPECT_EQ(reply("account_revoke_agent", {{"id", "app-1"}}), refusal("You are signed out. Sign in again.", 401));
  signed_in();
  EXPECT_EQ(reply("account_revoke_agent", {{"id", id64}}), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(server_->requests().back().target, "/v1/agents/" + id64);
  EXPECT_EQ(agents_->revoked(), std::vector<std::string>{id64});
  // One the server does not know comes back as its refusal.
  const auto unknown = reply("account_revoke_agent", {{"id", "nobody"}});
  EXPECT_EQ(unknown, refusal("no such app", 404));
}

TEST_F(AccountCommands, TheAppListAndTheActivityPassThroughTheNamedMember) {
  signed_in();
  struct Case {
    const char* name;
    const char* command;
    acct::Reply answer;
    json::Value got;
  } cases[] = {
      {"an empty list", "account_agents", acct::Reply::json({{"agents", json::Value::array()}}),
       {{"ok", json::Value::array()}}},
      {"no member", "account_agents", acct::Reply::json(json::Value::object()),
       refusal("The server returned an invalid connected-app list.")},
      {"a null member", "account_agents", acct::Reply::json({{"agents", nullptr}}), {{"ok", nullptr}}},
      {"a list", "account_agents", acct::Reply::json({{"agents", {{{"id", "a"}}}}, {"more", 1}}),
       {{"ok", {{{"id", "a"}}}}}},
      {"an array instead", "account_agents", acct::Reply::json(json::Value::array()),
       refusal("The server returned an invalid connected-app list.")},
      {"garbage", "account_agents", acct::Reply::html("<h1>502</h1>", 502),
       refusal("The account server answered 502.", 502)},
      {"an empty body", "account_agent_activity", acct::Reply::empty(200),
       refusal("The server returned invalid agent activity.")},
      {"activity", "account_agent_activity", acct::Reply::json({{"activity", {{{"tool", "screenshot"}}}}}),
       {{"ok", {{{"tool", "screenshot"}}}}}},
      {"text", "account_agent_activity", acct::Reply::text("hello"),
       refusal("The server returned invalid agent activity.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents_->set_list_reply(c.answer);
    agents_->set_activity_reply(c.answer);
    EXPECT_EQ(reply(c.command, json::Value::object()), c.got);
  }

  // Signed out, and a server that is down.
  set_account("");
  EXPECT_EQ(reply("account_agents", json::Value::object()), refusal("You are signed out. Sign in again.", 401));
  signed_in(R"("server": "https://127.0.0.1:9")");
  const auto down = reply("account_agent_activity", json::Value::object());
  ASSERT_TRUE(down.contains("err")) << down.dump();
  EXPECT_EQ(down["err"]["status"], nullptr);
  EXPECT_TRUE(down["err"]["detail"].get<std::string>().starts_with("Cannot reach the account server (")) << down.dump();
}

TEST_F(AccountCommands, TheBadgeAsksForTheLastUiTaskAndStopsIt) {
  EXPECT_EQ(reply("account_ui_task_status", json::Value::object()), (json::Value{{"ok", nullptr}}));
  quillory_testing::ScriptedLoops loops;
  // The task bodies look at a cancel once a tick of this clock, so a
  // cancelled task is seen stopping until the test moves it on.
  quillory_base::rt::ManualClock clock;
  auto [steps, step_rx] = quillory_base::rt::Channel<agent::ui_tasks::TaskStep>::bounded(agent::ui_tasks::kStepQueue);
  agent::ui_tasks::Manager manager(std::move(steps), {.clock = &clock,
                                                      .executor = runtime_->executor(),
                                                      .connect = loops.connect(),
                                                      .local = &local_task_});
  const json::Value run{{"goal", "Save the form"}, {"success", {{"role", "Button"}, {"label", "Save"}}}};
  auto start = [&](std::string request_id) {
    json::Value args = run;
    args["request_id"] = std::move(request_id);
    auto answer = manager.command_waiting("agent-a", "run_ui_task", args,
                                          agent::ui_tasks::Grant{.server = server_->url(), .token = "g"});
    return std::get<agent::Outcome>(answer).value()["task_id"].get<std::string>();
  };
  const auto older = start("r1");
  loops.end(0, std::unexpected(std::string("stuck")));
  ASSERT_TRUE(quillory_testing::eventually([&] { return !loops.task(0)->running(); }));
  EXPECT_EQ(reply("account_ui_task_status", json::Value::object()), (json::Value{{"ok", nullptr}}));

  const auto id = start("r2");
  EXPECT_EQ(reply("account_ui_task_status", json::Value::object()),
            (json::Value{{"ok", {{"goal", "Save the form"}, {"stopping", false}, {"task_id", id}}}}));
  EXPECT_EQ(reply("account_ui_task_cancel", {{"taskId", older}}),
            (json::Value{{"err", "This task is no longer active"}}));
  EXPECT_EQ(reply("account_ui_task_cancel", {{"taskId", 7}})["err"],
            "invalid args `taskId` for command `account_ui_task_cancel`: invalid type: integer `7`, expected a string");
  EXPECT_FALSE(loops.task(1)->cancel.load());
  EXPECT_EQ(reply("account_ui_task_cancel", {{"taskId", id}}), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(reply("account_ui_task_status", json::Value::object())["ok"]["stopping"], true);
  ASSERT_TRUE(quillory_testing::eventually([&] {
    clock.advance(agent::ui_tasks::kTaskTick);
    return !loops.task(1)->running();
  }));
  EXPECT_EQ(loops.task(1)->answer()["status"], "cancelled");
  EXPECT_EQ(reply("account_ui_task_status", json::Value::object()), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(reply("account_ui_task_cancel", {{"taskId", id}}), (json::Value{{"err", "This task is no longer active"}}));
}

}  // namespace
}  // namespace quillory::commands
