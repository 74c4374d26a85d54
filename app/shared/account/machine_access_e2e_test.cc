// Access before sign-in in the whole app: the Security page's switch and the
// Tunnels view's background-service card, the real quillory-service --daemon
// in private mount and network namespaces (the app runs as the seat's user,
// root), and the account double.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/enrolment_routes.h"
#include "testing/account/page_script.h"
#include "testing/account/proof_routes.h"
#include "testing/account/tunnel_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace client = quillory_desktop_helper::unix::client;
using namespace quillory_desktop_helper::testing;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

constexpr const char* kSession = "sess-Vn5cQ1";
constexpr const char* kMachineToken = "qlm_Hb4Ty8Wc";

// Opens Settings on the Security tab and waits for the switch to be usable.
const std::string kOpen = std::string(quillory_testing::account::kPageUntil) + R"(
  const sw = () => document.querySelector('[data-switch="machineAccess"]');
  if (!document.querySelector('[data-settings-view]')) {
    document.querySelector('[data-nav="settings"]').click();
    await until(() => document.querySelector('[data-settings-view]'));
    document.querySelector('[data-tab="security"]').click();
  }
  await until(() => sw() && !sw().disabled);
)";

class SecurityPage : public quillory_testing::DesktopSuite {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    // The app and this test (which reads the machine's state) are the service's clients.
    ASSERT_TRUE(write_conf("allow_exe=" + std::string(QUILLORY_APP_EXE) + "\nallow_exe=" + self_exe() + "\n"));
    ASSERT_TRUE(daemon_.start()) << "no \"service: ready\"";
    auto started = quillory_testing::account::AccountDouble::start();
    ASSERT_TRUE(started) << started.error();
    account_ = std::move(*started);
    auto proofs = quillory_testing::account::install_proof_routes(*account_);
    auto device = quillory_testing::account::install_current_device_routes(*account_, {.session_token = kSession, .proofs = proofs});
    machines_ = quillory_testing::account::install_enrolment_routes(
        *account_, {.session_token = kSession, .proofs = proofs, .device = device, .token = kMachineToken});
    const auto state = tmp_.path() / "home" / ".config" / "dev.quillory.app";
    std::filesystem::create_directories(state);
    std::ofstream(state / "account.json") << R"({"server": ")" << account_->url() << R"(", "token": ")" << kSession
                                          << R"(", "user": {"id": "u1", "email": "ann@example.com"}})";
  }

  std::unique_ptr<AppDriver> app() {
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = tmp_.path(), .env = env});
  }

  quillory_testing::TempDir tmp_;
  Daemon daemon_;
  std::unique_ptr<quillory_testing::account::AccountDouble> account_;
  std::shared_ptr<quillory_testing::account::EnrolmentRoutes> machines_;
};

TEST_F(SecurityPage, TheSwitchEnrolsAndShowsTheUserAndTurnsItOffAgain) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto on = a->script("main", std::string(kOpen) + R"(
    const before = sw().getAttribute('aria-checked');
    sw().click();
    await until(() => document.querySelector('[data-access-on]') || document.querySelector('[data-access-error]'));
    return { before, after: sw().getAttribute('aria-checked'),
             on: document.querySelector('[data-access-on]')?.textContent.trim() ?? null,
             error: document.querySelector('[data-access-error]')?.textContent ?? null,
             restart: !!document.querySelector('[data-access-restart]') };
  )");
  ASSERT_TRUE(on.contains("ok")) << on.dump() << slurp(a->output());
  EXPECT_EQ(on["ok"]["before"], "false") << on.dump();
  EXPECT_TRUE(on["ok"]["error"].is_null()) << on.dump() << slurp(a->output());
  EXPECT_EQ(on["ok"]["on"], "On for ann@example.com. This computer has one Quillory ID for all its users.") << on.dump();
  EXPECT_EQ(on["ok"]["after"], "true");
  EXPECT_EQ(on["ok"]["restart"], false) << "the app holds the machine identity";
  EXPECT_EQ(machines_->enrolments(), (std::vector<bool>{true}));
  EXPECT_TRUE(daemon_.wait_for_line("service: enrolled by the app uid=0 host=true"));
  auto info = client::machine_info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->enrolled);
  EXPECT_EQ(info->user, "ann@example.com");

  auto off = a->script("main", std::string(kOpen) + R"(
    sw().click();
    await until(() => !document.querySelector('[data-access-on]') && !sw().disabled);
    return { after: sw().getAttribute('aria-checked'), on: !!document.querySelector('[data-access-on]'),
             error: document.querySelector('[data-access-error]')?.textContent ?? null };
  )");
  ASSERT_TRUE(off.contains("ok")) << off.dump() << slurp(a->output());
  EXPECT_EQ(off["ok"]["after"], "false") << off.dump();
  EXPECT_EQ(off["ok"]["on"], false);
  EXPECT_TRUE(off["ok"]["error"].is_null()) << off.dump();
  EXPECT_EQ(machines_->ends(), 1u);
  info = client::machine_info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->enrolled);
  const std::string output = slurp(a->output());
  EXPECT_EQ(output.find(kMachineToken), std::string::npos) << "the token is never logged";
  // Nor kept by the app: no file of its home (settings, account, logs) holds it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path() / "home")) {
    if (entry.is_regular_file())
      EXPECT_EQ(slurp(entry.path()).find(kMachineToken), std::string::npos) << entry.path();
  }
  for (const auto& line : daemon_.lines()) EXPECT_EQ(line.find(kMachineToken), std::string::npos) << line;
}

TEST_F(SecurityPage, TheTunnelsServiceCardShowsTheDaemonsStateAndHandsTheTunnelsOver) {
  constexpr const char* kTunnel = "00000000-0000-4000-8000-0000000000c1";
  auto tunnels = quillory_testing::account::install_tunnel_routes(*account_, {.session_token = kSession, .enrolments = machines_});
  auto listing = tunnels->listing();
  listing["tunnels"] = quillory_base::json::Value::array({quillory_testing::account::listed_tunnel(
      {.id = kTunnel, .name = "home-panel", .label = "Panel", .device_id = "dev-1", .device_name = "This PC", .this_device = true})});
  tunnels->set_listing(listing);
  // The local target of that tunnel, the signed-in user's.
  std::ofstream(tmp_.path() / "home" / ".config" / "dev.quillory.app" / "tunnels.json")
      << R"({"tunnels": [{"id": ")" << kTunnel
      << R"(", "host": "127.0.0.1", "port": 8123, "tls": false, "enabled": true, "user": "u1"}], "service": false})";

  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto shown = a->script("main", std::string(quillory_testing::account::kPageUntil) + R"(
    const sw = () => document.querySelector('[data-service] [data-switch="service"]');
    document.querySelector('[data-nav="tunnels"]').click();
    await until(() => sw() && !sw().disabled);
    const before = sw()?.getAttribute('aria-checked') ?? null;
    sw()?.click();
    await until(() => sw()?.getAttribute('aria-checked') === 'true' && !sw().disabled);
    return { before, after: sw()?.getAttribute('aria-checked') ?? null,
             error: document.querySelector('[data-action-error]')?.textContent ?? null };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["before"], "false") << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["after"], "true") << shown.dump() << slurp(a->output());
  EXPECT_TRUE(shown["ok"]["error"].is_null()) << shown.dump();
  EXPECT_EQ(machines_->enrolments(), (std::vector<bool>{true}));
  auto info = client::machine_info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->enrolled);
  EXPECT_FALSE(info->host) << "enrolled for the tunnels only";
  EXPECT_EQ(info->tunnels, 1u);
}

}  // namespace
