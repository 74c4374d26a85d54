// The Settings view in the real app: a change is in config.json when the "saved" toast shows and
// what was written there by hand stays,
// "Check for updates" says that this build does not update itself (the shell has no updater), and behind
// miniupnpd the Network page shows the router's mapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "testing/account/account_double.h"
#include "testing/account/page_script.h"
#include "testing/account/relay_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/gateways/router_netns.h"
#include "testing/relay/relay_double.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace {

using quillory_testing::AppDriver;
using quillory_testing::slurp;

class Settings : public quillory_testing::DesktopSuite {
 protected:
  std::unique_ptr<AppDriver> app() {
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = tmp_.path(), .env = env});
  }
  std::filesystem::path config_file() const { return tmp_.path() / "home" / ".config" / "dev.quillory.app" / "config.json"; }
  quillory_testing::TempDir tmp_;
};

// Opens the Settings view on `tab` (a script prelude).
const std::string kOpen = std::string(quillory_testing::account::kPageUntil) + R"(
  document.querySelector('[data-nav="settings"]').click();
  await until(() => document.querySelector('[data-settings-view]'), 400);
)";

TEST_F(Settings, AChangeIsInConfigJsonWhenTheToastShowsAndAMemberWrittenByHandSurvives) {
  // Written by hand: a few keys only, and a member the app does not know.
  std::filesystem::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << R"({
  "device_name": "Desk by hand",
  "by_hand": {"note": "kept", "list": [1, 2.5, null]}
})";
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", std::string(kOpen) + R"(
    document.querySelector('[data-tab="security"]').click();
    await until(() => document.querySelector('[data-switch="recordIncoming"]:not([disabled])'), 400);
    const before = document.querySelector('[data-switch="recordIncoming"]').getAttribute('aria-checked');
    document.querySelector('[data-switch="recordIncoming"]').click();
    const toast = await until(() => document.querySelector('[data-saved-toast]'), 400);
    return { before, toast: !!toast, banner: document.querySelector('[data-config-error]')?.textContent ?? null };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["before"], "false");
  EXPECT_EQ(answer["ok"]["toast"], true) << answer.dump();
  EXPECT_TRUE(answer["ok"]["banner"].is_null()) << answer.dump();
  // the toast shows after set_config answered: the file holds the change by then
  auto saved = nlohmann::json::parse(slurp(config_file()), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << slurp(config_file());
  EXPECT_EQ(saved["record_incoming"], true);
  EXPECT_EQ(saved["device_name"], "Desk by hand");
  EXPECT_EQ(saved["by_hand"], nlohmann::json::parse(R"({"note": "kept", "list": [1, 2.5, null]})")) << saved.dump();
}

TEST_F(Settings, CheckForUpdatesSaysThisBuildDoesNotUpdateItself) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", std::string(kOpen) + R"(
    document.querySelector('[data-tab="general"]').click();
    const status = () => document.querySelector('[data-update-status]')?.textContent ?? '';
    const idle = () => document.querySelector('[data-update-check]:not([disabled])');
    // the start-up schedule may be checking already: wait until no check runs
    await until(idle, 400);
    idle().click();
    await until(() => status().startsWith('Checking'), 400);
    const ended = await until(() => idle() && status() !== '' && !status().startsWith('Checking'), 400);
    return { ended: !!ended, status: status() };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["ended"], true) << answer.dump();
  EXPECT_EQ(answer["ok"]["status"], "This build does not update itself.") << answer.dump();
}

// Behind miniupnpd and online through the relay double, the Network page shows the mapping.
TEST_F(Settings, BehindMiniupnpdTheNetworkPageShowsTheMappedLine) {
  namespace gw = quillory_testing::gateways;
  const auto router_dir = tmp_.path() / "router";
  std::filesystem::create_directories(router_dir);
  auto router = gw::MiniupnpdRouter::start(router_dir.string());
  QUILLORY_REQUIRE(router || router.error() != gw::MiniupnpdRouter::kNotInstalled, router.error());
  ASSERT_TRUE(router) << router.error();
  auto relay = quillory_testing::relay::RelayDouble::start();
  ASSERT_TRUE(relay) << relay.error();
  auto account = quillory_testing::account::AccountDouble::start();
  ASSERT_TRUE(account) << account.error();
  auto routes = quillory_testing::account::install_relay_routes(
      **account, {.address = "127.0.0.1:" + std::to_string((*relay)->addr().port()), .session_token = "tok-map"});
  const auto state = tmp_.path() / "home" / ".config" / "dev.quillory.app";
  std::filesystem::create_directories(state);
  // Signed in: the main window has its sidebar (guest mode shows only the connections).
  std::ofstream(state / "account.json") << R"({"server": ")" << (*account)->url() << R"(", "token": "tok-map"})";
  std::ofstream(state / "config.json") << R"({"port_mapping": true, "device_name": "Mapped"})";
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto opened = a->script("main", std::string(kOpen) + R"(
    document.querySelector('[data-tab="network"]').click();
    return !!(await until(() => document.querySelector('[data-mapping]'), 400));
  )");
  ASSERT_EQ(opened, (nlohmann::json{{"ok", true}})) << opened.dump();
  nlohmann::json shown;
  for (int i = 0; i < 60; i++) {
    shown = a->script("main", R"(
      const m = document.querySelector('[data-mapping]');
      return { kind: m?.dataset.mapping ?? null, text: m?.textContent.trim() ?? null };
    )");
    if (shown.contains("ok") && shown["ok"]["kind"] == "mapped") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  ASSERT_EQ(shown["ok"]["kind"], "mapped") << shown.dump() << (*router)->daemon_log() << slurp(a->output());
  const auto text = shown["ok"]["text"].get<std::string>();
  EXPECT_EQ(text.rfind(std::string("The router maps ") + gw::MiniupnpdRouter::kWan + ":", 0), 0u) << text;
  EXPECT_NE(text.find("to this computer ("), std::string::npos) << text;
}

}  // namespace
