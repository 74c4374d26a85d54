// The Tunnels and AI agent views in the whole app, signed in against the
// account double over HTTPS: the view lists the double's tunnels, a tunnel
// created from its form reaches the double and shows in the list; the agent
// view shows the consents and removes a connected app at the double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/account/account_double.h"
#include "testing/account/agent_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/account/signed_in_app.h"
#include "testing/account/tunnel_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory_testing::account;
namespace json = quillory_base::json;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

constexpr const char* kToken = "sess-views-Lm4";

constexpr const char* kUntil = R"(
  const until = async (f, n = 800) => { for (let i = 0; i < n && !f(); i++) await new Promise((r) => setTimeout(r, 25)); return f(); };
  const q = (s) => document.querySelector(s);
)";

json::Value tunnel(const char* id, const char* name, const char* label) {
  return json::Value{{"id", id},         {"name", name},           {"url", std::string("https://") + name + ".tunnels.example"},
                     {"label", label},   {"host_header", nullptr}, {"enabled", true},
                     {"device_id", "d-other"}, {"device_name", "Office PC"}, {"this_device", false},
                     {"detached", false}, {"online", true},        {"created_at", "2026-01-01T00:00:00Z"},
                     {"last_used_at", nullptr}, {"month_bytes", 0}};
}

class AccountViewsApp : public account::SignedInApp {
 protected:
  void SetUp() override {
    sign_in(kToken);
    if (HasFatalFailure()) return;
    (void)account::install_device_routes(*server_, {.session_token = kToken});
    tunnels_ = account::install_tunnel_routes(*server_, {.session_token = kToken});
    auto listing = tunnels_->listing();
    listing["tunnels"] = json::Value::array({tunnel("t-1", "office-printer", "Printer")});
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
};

TEST_F(AccountViewsApp, TheTunnelsViewListsTheAccountsTunnelsAndAddsOne) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await until(() => q('[data-nav="tunnels"]'));
    q('[data-nav="tunnels"]').click();
    await until(() => q('[data-tunnel="t-1"]'));
    const listed = q('[data-tunnel="t-1"] [data-url]')?.value ?? null;
    q('.qy-page-head [data-new-tunnel]')?.click();
    await until(() => q('[data-target-input]'));
    const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
    set(q('[data-target-input]'), '3000');
    set(q('[data-label-input]'), 'Dev server');
    q('[data-save]').click();
    await until(() => document.querySelectorAll('[data-group="mine"] [data-tunnel]').length === 1);
    return { listed, mine: [...document.querySelectorAll('[data-group="mine"] [data-tunnel] [data-name]')].map((e) => e.textContent) };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["listed"], "https://office-printer.tunnels.example") << shown.dump();
  EXPECT_EQ(shown["ok"]["mine"], nlohmann::json::array({"Dev server"})) << shown.dump() << slurp(a->output());
  const auto posts = tunnels_->bodies("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["label"], json::Value("Dev server")) << json::write(posts[0]);
}

TEST_F(AccountViewsApp, TheAgentViewShowsTheConsentsAndRemovesAConnectedApp) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(kUntil) + R"(
    await until(() => q('[data-nav="agent"]'));
    q('[data-nav="agent"]').click();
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

}  // namespace
