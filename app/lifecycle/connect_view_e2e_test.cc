// The whole app as a host: it goes online through the relay double (guest access from the
// account double) and its Connect view shows the grouped device id and the one-time password.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "testing/account/account_double.h"
#include "testing/account/relay_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/relay/relay_double.h"
#include "testing/temp_dir.h"

namespace {

namespace relay_double = quillory_testing::relay;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

class ConnectView : public quillory_testing::DesktopSuite {
 protected:
  void SetUp() override {
    auto relay = relay_double::RelayDouble::start();
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    auto account = quillory_testing::account::AccountDouble::start();
    ASSERT_TRUE(account) << account.error();
    account_ = std::move(*account);
    routes_ = quillory_testing::account::install_relay_routes(
        *account_, {.address = "127.0.0.1:" + std::to_string(relay_->addr().port())});
  }

  // An app whose account file says `members` (guest mode or a session) with the double's server.
  std::unique_ptr<AppDriver> app(const std::string& name, const std::string& members) {
    const auto dir = tmp_.path() / name;
    const auto state = dir / "home" / ".config" / "dev.quillory.app";
    std::filesystem::create_directories(state);
    std::ofstream(state / "account.json") << R"({"server": ")" << account_->url() << "\", " << members << "}";
    std::ofstream(state / "config.json") << R"({"port_mapping": false, "device_name": ")" << name << "\"}";
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE,
        .display = xvfb_->display(),
        .bus = bus_->address(),
        .dir = dir,
        .env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR, std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES},
        .args = {}});
  }

  quillory_testing::TempDir tmp_;
  std::unique_ptr<relay_double::RelayDouble> relay_;
  std::unique_ptr<quillory_testing::account::AccountDouble> account_;
  std::shared_ptr<quillory_testing::account::RelayRoutes> routes_;
};

// What the Connect view shows now.
constexpr const char* kReadHost = R"(
  const text = (s) => document.querySelector(s)?.textContent.trim() ?? null;
  return { status: document.querySelector('[data-host-status]')?.dataset.hostStatus ?? null,
           id: text('[data-identity]'), password: text('[data-password]'), kicker: text('[data-kicker]'),
           gate: !!document.querySelector('[data-gate]'),
           error: document.querySelector('[data-go-online]')?.getAttribute('title') ?? null };
)";

TEST_F(ConnectView, TheHostGoesOnlineThroughTheRelayAndShowsItsGroupedIdAndPassword) {
  auto host = app("host", R"("guest": true)");
  ASSERT_TRUE(host->start()) << slurp(host->output());
  nlohmann::json shown;
  for (int i = 0; i < 120; i++) {
    shown = host->script("main", kReadHost);
    if (shown.contains("ok") && shown["ok"]["status"] == "online") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(host->output());
  ASSERT_EQ(shown["ok"]["status"], "online") << shown.dump() << slurp(host->output());
  const auto id = shown["ok"]["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{3} \d{3} \d{3})"))) << id;
  EXPECT_EQ(shown["ok"]["kicker"], "This computer · " + id);
  const auto password = shown["ok"]["password"].get<std::string>();
  EXPECT_FALSE(password.empty());
  EXPECT_NE(password, "—");
  EXPECT_GE(routes_->issued(), 1u);
  EXPECT_GT(host->screenshot("main").size(), 100u);
}

}  // namespace
