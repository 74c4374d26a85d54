// Notifications over a private session bus with a stand-in notification
// service: one call per notification, the service's refusal as the error,
// and the account alerts' summing-up as the desktop receives it.
#include "app/shell/gtk/notifier.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "app/shared/account/alerts.h"
#include "testing/account/account_app.h"
#include "testing/env.h"
#include "testing/notification_double.h"
#include "testing/xvfb.h"
#include "base/short_names.h"

namespace {

namespace alerts = quillory::account::alerts;
using namespace quillory_base::short_names;

class Notifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = quillory_testing::DbusSession::start();
    ASSERT_TRUE(started) << started.error();
    bus_ = new quillory_testing::DbusSession(std::move(*started));
    // Before the first use of the session bus in this process: GIO keeps it.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    auto started = quillory_testing::NotificationDouble::start(bus_->address());
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }

  static inline quillory_testing::DbusSession* bus_ = nullptr;
  std::unique_ptr<quillory_testing::NotificationDouble> service;
};

TEST_F(Notifier, ANotificationCarriesItsTitleAndBody) {
  ASSERT_TRUE(quillory::shell::notify("Desk is offline", "It is offline since 09:05."));
  const auto calls = service->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, quillory::shell::kNotifyAppName);
  EXPECT_EQ(calls[0].summary, "Desk is offline");
  EXPECT_EQ(calls[0].body, "It is offline since 09:05.");
}

TEST_F(Notifier, ARefusalIsTheError) {
  service->set_refuse(true);
  auto shown = quillory::shell::notify("t", "b");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("refused by the test"), std::string::npos) << shown.error();
}

TEST_F(Notifier, FourAlertsReachTheDesktopAsOneNotification) {
  quillory_testing::ScopedEnv tz("TZ", "UTC");
  quillory_testing::account::AccountApp app;
  app.account.set_hook(
      &quillory::account::Hooks::notify,
      std::function<std::expected<void, std::string>(const std::string&, const std::string&)>(
          quillory::shell::notify));
  std::vector<json::Value> four;
  for (int i = 1; i <= 4; ++i) {
    four.push_back({{"id", i}, {"kind", "disk_low"}, {"detail", {{"name", "Dev" + std::to_string(i)}}}});
  }
  alerts::deliver(app.account, app.state, four);
  const auto calls = service->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "4 alerts from your devices");
  EXPECT_EQ(calls[0].body,
            "Dev1: the disk is almost full\nDev2: the disk is almost full\nDev3: the disk is almost full\n"
            "Dev4: the disk is almost full");
}

}  // namespace
