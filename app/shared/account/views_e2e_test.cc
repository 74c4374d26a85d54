// The Tunnels, AI agent, Scripts and Organization views in the whole app,
// signed in against the account double over HTTPS: the view lists the double's
// tunnels, a tunnel created from its form reaches the double and shows in the
// list at the public address the double gave it; the agent view shows the
// consents and removes a connected app at the double; a script run on a
// computer of the account shows its result; the
// organisation of the account is listed and a rename reaches the double
// normalised, with no onboarding wizard on the way. Signed out, the views that
// load from the account show the app's refusal with Retry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/account/account_double.h"
#include "testing/account/agent_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/page_script.h"
#include "testing/account/proof_routes.h"
#include "testing/account/script_routes.h"
#include "testing/account/signed_in_app.h"
#include "testing/account/tunnel_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace {

namespace account = quillory_testing::account;
using namespace quillory_base::short_names;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

constexpr const char* kToken = "sess-views-Lm4";

// `nav(view)` opens a view from the navigation once its entry shows.
const std::string kUntil = std::string(account::kPageUntil) + R"(
  const nav = async (view) => { await until(() => q(`[data-nav="${view}"]`)); q(`[data-nav="${view}"]`).click(); };
)";

class AccountViewsApp : public account::SignedInApp {
 protected:
  void SetUp() override {
    sign_in(kToken);
    if (HasFatalFailure()) return;
    devices_ = account::install_device_routes(*server_, {.session_token = kToken});
    devices_->set_devices(json::Value::array(
        {{{"id", "d-1"}, {"name", "Build box"}, {"platform", "linux"}, {"online", true}, {"allow_shell", true}}}));
    scripts_ = account::install_script_run_routes(*server_, {.session_token = kToken, .names = {{"d-1", "Build box"}}});
    tunnels_ = account::install_tunnel_routes(*server_, {.session_token = kToken});
    auto listing = tunnels_->listing();
    listing["tunnels"] = json::Value::array({account::listed_tunnel(
        {.id = "t-1", .name = "office-printer", .label = "Printer", .device_id = "d-other", .device_name = "Office PC"})});
    tunnels_->set_listing(listing);
    agents_ = account::install_agent_routes(*server_, {.session_token = kToken});
    agents_->set_agents(json::Value::array({{{"id", "app-1"},
                                             {"client_id", "client-1"},
                                             {"client_name", "Helper"},
                                             {"scopes", json::Value::array({"devices:read"})},
                                             {"created_at", "2026-01-01T00:00:00Z"},
                                             {"last_used_at", nullptr},
                                             {"expires_at", nullptr}}}));
  }

  std::shared_ptr<account::TunnelRoutes> tunnels_;
  std::shared_ptr<account::AgentRoutes> agents_;
  std::shared_ptr<account::DeviceRoutes> devices_;
  std::shared_ptr<account::ScriptRunRoutes> scripts_;
};

TEST_F(AccountViewsApp, TheTunnelsViewListsTheAccountsTunnelsAndAddsOne) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await nav('tunnels');
    await until(() => q('[data-tunnel="t-1"]'));
    const listed = q('[data-tunnel="t-1"] [data-url]')?.value ?? null;
    q('.qy-page-head [data-new-tunnel]')?.click();
    await until(() => q('[data-target-input]'));
    const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
    set(q('[data-target-input]'), '3000');
    set(q('[data-label-input]'), 'Dev server');
    q('[data-save]').click();
    await until(() => document.querySelectorAll('[data-group="mine"] [data-tunnel]').length === 1);
    return {
      listed,
      mine: [...document.querySelectorAll('[data-group="mine"] [data-tunnel] [data-name]')].map((e) => e.textContent),
      address: q('[data-group="mine"] [data-tunnel] [data-url]')?.value ?? null
    };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["listed"], "https://office-printer.tunnels.example") << shown.dump();
  EXPECT_EQ(shown["ok"]["mine"], nlohmann::json::array({"Dev server"})) << shown.dump() << slurp(a->output());
  // Without a name asked for, the server names the new tunnel and gives its public address.
  EXPECT_EQ(shown["ok"]["address"], "https://tunnel-0001.tunnels.example") << shown.dump();
  const auto posts = tunnels_->bodies("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["label"], json::Value("Dev server")) << json::write(posts[0]);
}

TEST_F(AccountViewsApp, TheAgentViewShowsTheConsentsAndRemovesAConnectedApp) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await nav('agent');
    await until(() => q('[data-app="app-1"] [data-revoke]') && q('[data-switch="agent"]'));
    const agent = q('[data-switch="agent"]').getAttribute('aria-checked');
    const shellDisabled = q('[data-switch="shell"]').disabled;
    q('[data-app="app-1"] [data-revoke]').click();
    await until(() => q('[data-access-notice]'));
    return { agent, shellDisabled, notice: q('[data-access-notice]')?.textContent ?? null };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["agent"], "false") << shown.dump();
  EXPECT_EQ(shown["ok"]["shellDisabled"], true) << shown.dump();
  EXPECT_EQ(shown["ok"]["notice"], "Access removed for Helper.") << shown.dump() << slurp(a->output());
  EXPECT_EQ(agents_->revoked(), std::vector<std::string>{"app-1"});
}

TEST_F(AccountViewsApp, TheScriptsViewRunsAScriptOnAComputerAndShowsItsResult) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await nav('scripts');
    await until(() => q('[data-computer="d-1"] [data-tick]'));
    q('[data-computer="d-1"] [data-tick]').click();
    const body = q('[data-body]');
    body.value = 'uptime\necho second';
    body.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => !q('[data-run-button]').disabled);
    q('[data-run-button]').click();
    await until(() => q('[data-result="run-1"] [data-result-entry="d-1"] pre') && q('[data-run="run-1"]'));
    return {
      output: q('[data-result="run-1"] [data-result-entry="d-1"] pre')?.textContent ?? null,
      counts: [...document.querySelectorAll('[data-result="run-1"] [data-count]')].map((e) => e.textContent),
      title: q('[data-run="run-1"] [data-run-title]')?.textContent ?? null,
      error: q('[data-error]')?.textContent ?? null
    };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["output"], "Build box: uptime") << shown.dump();
  EXPECT_EQ(shown["ok"]["counts"], nlohmann::json::array({"1 done"})) << shown.dump();
  EXPECT_EQ(shown["ok"]["title"], "uptime") << shown.dump();
  EXPECT_EQ(shown["ok"]["error"], nullptr) << shown.dump();
  const auto started = scripts_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["devices"], json::Value::array({"d-1"})) << json::write(started[0]);
  EXPECT_EQ(started[0]["body"], json::Value("uptime\necho second")) << json::write(started[0]);
}

// One organisation of the account, owned by the signed-in user: listed, read and renamed.
struct OneOrg {
  static constexpr const char* kId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  std::mutex mu;
  std::string name = "Field Team";  // guarded by mu
  std::vector<json::Value> renames;  // guarded by mu

  json::Value record() {
    std::lock_guard lock(mu);
    return {{"id", kId}, {"name", name}, {"role", "owner"}, {"created_at", "2026-01-01T00:00:00Z"},
            {"members", json::Value::array({{{"user_id", "u-1"}, {"name", "Ann"}, {"email", "ann@example.com"},
                                             {"role", "owner"}, {"joined_at", "2026-01-01T00:00:00Z"}, {"me", true}}})},
            {"invites", json::Value::array()}, {"groups", json::Value::array()}};
  }
};

TEST_F(AccountViewsApp, TheOrganizationViewListsTheAccountsOrganizationAndARenameReachesItNormalised) {
  auto org = std::make_shared<OneOrg>();
  server_->route("GET", "/v1/orgs", [org](const account::Request& r) {
    if (!r.bears(kToken)) return account::Reply::error(401, "not signed in");
    auto one = org->record();
    return account::Reply::json({{"orgs", json::Value::array({{{"id", one["id"]}, {"name", one["name"]}, {"role", "owner"},
                                                                {"members", 1}, {"created_at", one["created_at"]}}})}});
  });
  server_->route("GET", "/v1/orgs/{}", [org](const account::Request& r) {
    if (!r.bears(kToken)) return account::Reply::error(401, "not signed in");
    if (r.params.at(0) != OneOrg::kId) return account::Reply::error(404, "This organization does not exist.");
    return account::Reply::json(org->record());
  });
  server_->route("PATCH", "/v1/orgs/{}", [org](const account::Request& r) {
    if (!r.bears(kToken) || r.params.at(0) != OneOrg::kId) return account::Reply::error(404, "This organization does not exist.");
    auto body = r.json().value_or(json::Value());
    {
      std::lock_guard lock(org->mu);
      org->renames.push_back(body);
      if (body.is_object() && body.contains("name") && body["name"].is_string()) org->name = body["name"].get<std::string>();
    }
    return account::Reply::json(org->record());
  });
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await nav('org');
    await until(() => q('[data-org-row] [data-org-name]'));
    const listed = [...document.querySelectorAll('[data-org-row] [data-org-name]')].map((e) => e.textContent);
    q('[data-org-row] [data-open]').click();
    await until(() => q('[data-name]') && q('[data-org-title]')?.textContent === 'Field Team');
    const field = q('[data-name]');
    field.value = '  Field   Ops  ';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => !q('[data-save-name]').disabled);
    q('[data-save-name]').click();
    await until(() => q('[data-name-saved]') && q('[data-org-title]')?.textContent === 'Field Ops');
    return {
      listed,
      title: q('[data-org-title]').textContent,
      wizard: !!q('[data-onboarding]'),
      onboarding: localStorage.getItem('quillory.onboarding.v1')
    };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["listed"], nlohmann::json::array({"Field Team"})) << shown.dump();
  EXPECT_EQ(shown["ok"]["title"], "Field Ops") << shown.dump();
  EXPECT_EQ(shown["ok"]["wizard"], false) << "the app reports no permission record";
  EXPECT_EQ(shown["ok"]["onboarding"], nullptr) << shown.dump();
  std::lock_guard lock(org->mu);
  ASSERT_EQ(org->renames.size(), 1u);
  EXPECT_EQ(org->renames[0], json::Value({{"name", "Field Ops"}})) << json::write(org->renames[0]);
}

TEST_F(AccountViewsApp, SignedOutTheViewsShowTheRefusalWithRetry) {
  sign_out();
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  // The sign-in gate stands in front of the views; they load (and fail) behind it all the same.
  auto shown = a->script("main", std::string(kUntil) + R"(
    const open = async (view, sel) => {
      await nav(view);
      await until(() => q(sel));
    };
    // Retry is disabled while its load runs: the observer sees it switch, however quick the refusal.
    const retried = async (error, retry) => {
      const text = q(error)?.textContent ?? null;
      let busy = false;
      const watch = new MutationObserver((records) => {
        busy ||= records.some((r) => r.attributeName === 'disabled' && r.target.matches(retry));
      });
      watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
      q(retry).click();
      await until(() => busy && q(retry) && !q(retry).disabled);
      watch.disconnect();
      return { text, busy, again: q(error)?.textContent ?? null };
    };
    await open('tunnels', '[data-load-error]');
    const tunnels = await retried('[data-load-error]', '[data-retry]');
    await open('scripts', '[data-library-error]');
    const scripts = await retried('[data-library-error]', '[data-library-retry]');
    await open('agent', '[data-signed-out]');
    const agent = !!q('[data-open-account]');
    await open('org', '[data-list-error]');
    return { gate: !!q('[data-gate]'), tunnels, scripts, agent, org: q('[data-list-error]').textContent };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  const nlohmann::json refusal = {
      {"text", "You are signed out. Sign in again."}, {"busy", true}, {"again", "You are signed out. Sign in again."}};
  EXPECT_EQ(shown["ok"]["gate"], true) << shown.dump();
  EXPECT_EQ(shown["ok"]["tunnels"], refusal) << shown.dump();
  EXPECT_EQ(shown["ok"]["scripts"], refusal) << shown.dump();
  EXPECT_EQ(shown["ok"]["agent"], true) << shown.dump();
  EXPECT_EQ(shown["ok"]["org"], "You are signed out. Sign in again.") << shown.dump();
  EXPECT_EQ(server_->count("GET", "/v1/tunnels"), 0u);
  EXPECT_EQ(server_->count("GET", "/v1/orgs"), 0u);
  EXPECT_EQ(server_->count("GET", "/v1/scripts"), 0u);
}

}  // namespace
