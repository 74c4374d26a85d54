#include "app/shared/account/alerts.h"

#include <clocale>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/alert_routes.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
namespace alerts = quillory::account::alerts;
using namespace quillory_base::short_names;
using quillory_testing::ScopedEnv;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string rfc3339(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The time zone and locale of one test, restored after it.
class Zone {
 public:
  Zone(const char* tz, const char* locale) : tz_("TZ", tz), lc_("LC_ALL", locale) {
    tzset();
    std::setlocale(LC_ALL, "");  // stays "C" where the locale is not installed
  }
  ~Zone() {
    std::setlocale(LC_ALL, "C");
  }

 private:
  ScopedEnv tz_;
  ScopedEnv lc_;
};

TEST(AlertText, TheTablesOfTheThreeKinds) {
  const auto now = *alerts::parse_time("2026-03-07T15:00:00Z");
  struct Case {
    const char* tz;
    json::Value alert;
    std::optional<std::pair<std::string, std::string>> text;
  };
  auto offline = [](const char* since) {
    return json::Value{{"kind", "offline"}, {"detail", {{"name", "Desk"}, {"since", since}}}};
  };
  auto online = [&](Clock::duration ago) {
    return json::Value{{"kind", "online"}, {"detail", {{"name", "Desk"}, {"offline_since", rfc3339(now - ago)}}}};
  };
  const std::vector<Case> cases = {
      {"UTC", offline("2026-03-07T09:05:00Z"), std::pair{"Desk is offline", "It is offline since 09:05."}},
      {"UTC", offline("2026-03-05T09:05:00Z"), std::pair{"Desk is offline", "It is offline since Mar 5, 09:05."}},
      {"Asia/Tokyo", offline("2026-03-05T00:05:00Z"), std::pair{"Desk is offline", "It is offline since Mar 5, 09:05."}},
      {"UTC", offline("yesterday"), std::pair{"Desk is offline", "It is offline since ."}},
      {"UTC", online(90min), std::pair{"Desk is back online", "It was offline for 1 hour."}},
      {"UTC", online(30s), std::pair{"Desk is back online", "It was offline for 1 minute."}},
      {"UTC", online(74h), std::pair{"Desk is back online", "It was offline for 3 days."}},
      {"UTC", {{"kind", "online"}, {"detail", {{"name", "Desk"}}}}, std::pair{"Desk is back online", ""}},
      {"UTC",
       {{"kind", "disk_low"},
        {"detail", {{"name", "Desk"}, {"mount", "/"}, {"free_bytes", 6442450944}, {"total_bytes", 511101108224}}}},
       std::pair{"Desk: the disk is almost full", "/ has 6.4 GB free of 511 GB."}},
      {"UTC", {{"kind", "disk_low"}, {"detail", {{"name", 5}, {"free_bytes", "x"}}}},
       std::pair{"A device: the disk is almost full", " has 0.0 GB free of 0.0 GB."}},
      {"UTC", {{"kind", "offline"}}, std::pair{"A device is offline", "It is offline since ."}},
      {"UTC", {{"kind", "reboot"}, {"detail", {{"name", "Desk"}}}}, std::nullopt},
      {"UTC", {{"detail", {{"name", "Desk"}}}}, std::nullopt},
  };
  for (const char* locale : {"C.UTF-8", "de_DE.UTF-8"}) {
    for (const auto& c : cases) {
      Zone zone(c.tz, locale);
      EXPECT_EQ(alerts::text(c.alert, now), c.text) << c.alert << " " << locale;
    }
  }
}

TEST(AlertText, DurationsAndSizes) {
  const std::vector<std::pair<double, std::string>> durations = {
      {86'400, "1 day"},   {3 * 86'400 + 7'200, "3 days"}, {7'200, "2 hours"},   {3'600, "1 hour"},
      {2'700, "45 minutes"}, {119, "1 minute"},              {0, "1 minute"},     {-600, "1 minute"}};
  for (const auto& [secs, text] : durations) EXPECT_EQ(alerts::duration_text(secs), text) << secs;
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {1'500'000'000'000, "1.5 TB"}, {511'101'108'224, "511 GB"}, {6'442'450'944, "6.4 GB"}, {0, "0.0 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(alerts::size_text(bytes), text) << bytes;
}

TEST(AlertTime, ReadsRfc3339Only) {
  EXPECT_EQ(alerts::parse_time("2026-03-05T10:05:00.250+01:00"), *alerts::parse_time("2026-03-05T09:05:00.25Z"));
  for (const char* bad : {"2026-03-05 09:05:00Z", "2026-03-05T09:05:00", "2026-02-30T09:05:00Z", "", "x"}) {
    EXPECT_FALSE(alerts::parse_time(bad)) << bad;
  }
}

class Alerts : public ::testing::Test {
 protected:
  Alerts() {
    routes = quillory_testing::account::install_alert_routes(*app.server);
    app.account.set_hook(
        &account::Hooks::notify,
        std::function<std::expected<void, std::string>(const std::string&, const std::string&)>(
            [this](const std::string& title, const std::string& body) -> std::expected<void, std::string> {
              std::lock_guard lock(mu);
              shown.emplace_back(title, body);
              return {};
            }));
  }
  void sign_in(const std::string& more = "") {
    app.set_signed_in(R"("user": {"id": "u-1", "email": "a@example.test"}, "device_id": "dev-1")" + more);
  }
  json::Value alert(std::int64_t id, std::string_view device = "dev-2", Clock::duration age = 1h) {
    return {{"id", id},
            {"kind", "offline"},
            {"device_id", device},
            {"created_at", rfc3339(app.clock.wall_now() - age)},
            {"detail", {{"name", "Dev" + std::to_string(id)}}}};
  }
  void catch_up() { app.runtime->block_on(alerts::catch_up(app.account, app.state)); }
  std::optional<std::int64_t> seen() { return account::snapshot(app.account).alert_seen; }
  std::vector<std::string> titles() {
    std::lock_guard lock(mu);
    std::vector<std::string> t;
    for (const auto& [title, _] : shown) t.push_back(title);
    return t;
  }
  std::vector<json::Value> delivered() {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : app.events()) {
      if (name == "account-alert") out.push_back(*json::parse(payload));
    }
    return out;
  }

  quillory_testing::SecretWatch watch{{quillory_testing::account::kSessionToken}};
  ScopedEnv tz{"TZ", "UTC"};
  AccountApp app;
  std::shared_ptr<quillory_testing::account::AlertRoutes> routes;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;  // guarded by mu
};

TEST_F(Alerts, TheFirstCatchUpAfterSignInOnlyStoresTheNewestId) {
  sign_in();
  routes->set_alerts({alert(7), alert(8), alert(9)});
  catch_up();
  EXPECT_EQ(seen(), 9);
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(titles().empty());
  catch_up();
  EXPECT_EQ(routes->queries(), (std::vector<std::string>{"after=0&limit=20", "after=9&limit=20"}));
}

TEST_F(Alerts, ACatchUpDeliversTheNewOnesOldestFirstWithoutThisDeviceOrOldOnes) {
  sign_in(R"(, "alert_seen": 9)");
  routes->set_alerts({alert(12), alert(11), alert(10), alert(13, "dev-1"), alert(14, "dev-2", 25h),
                      alert(15, "dev-2", 23h)});
  catch_up();
  EXPECT_EQ(seen(), 15);
  const auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  std::vector<std::int64_t> ids;
  for (const auto& a : d[0]) ids.push_back(a["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 11, 12, 15}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"4 alerts from your devices"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(shown[0].second, "Dev10 is offline\nDev11 is offline\nDev12 is offline\nDev15 is offline");
}

TEST_F(Alerts, ALiveAlertIsShownEvenAboutThisDeviceAndAnOldIdLeavesTheMark) {
  sign_in(R"(, "alert_seen": 9)");
  alerts::on_frame(app.account, app.state, {{"type", "alert"}, {"alert", alert(5, "dev-1")}});
  EXPECT_EQ(seen(), 9);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Dev5 is offline"}));
  alerts::on_frame(app.account, app.state, {{"type", "alert"}});
  EXPECT_EQ(delivered().size(), 1u);
  alerts::on_frame(app.account, app.state, {{"type", "alert"}, {"alert", alert(10)}});
  EXPECT_EQ(seen(), 10);
  EXPECT_EQ(json::parse(app.events().back().second)->at(0)["id"], 10);
}

TEST_F(Alerts, ThreeTextsGiveThreeNotificationsAndOtherKindsDoNotCount) {
  sign_in();
  json::Value other = {{"id", 20}, {"kind", "reboot"}};
  alerts::deliver(app.account, app.state, {alert(1), alert(2), other, alert(3), json::Value{{"id", 21}}});
  EXPECT_EQ(titles(), (std::vector<std::string>{"Dev1 is offline", "Dev2 is offline", "Dev3 is offline"}));
  EXPECT_EQ(delivered().at(0).size(), 5u);
}

TEST_F(Alerts, WithNotificationsOffTheUiStillHearsOfThem) {
  sign_in();
  {
    std::lock_guard lock(app.state.config_mu);
    app.state.config.alert_notifications = false;
  }
  alerts::deliver(app.account, app.state, {alert(1)});
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_TRUE(titles().empty());
}

TEST_F(Alerts, AFailedCatchUpIsLoggedExceptA404AndTheMarkStays) {
  sign_in(R"(, "alert_seen": 9)");
  auto logs = quillory_testing::capture_logs("quillory_app::account::alerts");
  logs->take();
  routes->set_failure(Reply::error(404, "none"));
  catch_up();
  EXPECT_TRUE(logs->take().empty());
  routes->set_failure(Reply::error(500, "down"));
  catch_up();
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("alerts: cannot read the missed alerts"), std::string::npos);
  EXPECT_EQ(seen(), 9);
}

TEST_F(Alerts, CatchUpLaterRunsOnTheLentApp) {
  sign_in();
  routes->set_alerts({alert(3)});
  alerts::catch_up_later(app.account, app.state);
  app.lent->settle();
  EXPECT_EQ(seen(), 3);
}

TEST_F(Alerts, TheTwoCommands) {
  sign_in();
  routes->set_failure(Reply::error(404, "none"));
  EXPECT_EQ(app.runtime->block_on(alerts::latest(app.account)), json::Value::array());
  routes->set_failure(std::nullopt);
  routes->set_alerts({alert(4)});
  auto listed = app.runtime->block_on(alerts::latest(app.account));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  const auto before = app.server->requests().size();
  auto bad = app.runtime->block_on(alerts::set_device_alerts(app.account, "1234", true, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "Unknown device.");
  EXPECT_FALSE(bad.error().status);
  EXPECT_EQ(app.server->requests().size(), before);

  const std::string id = "0123abcd-0000-4000-8000-00000000ABCD";
  auto patched = app.runtime->block_on(alerts::set_device_alerts(app.account, id, std::nullopt, false));
  const auto patches = app.device->patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, (json::Value{{"alert_disk", false}}));
  EXPECT_FALSE(patched);  // the double knows only "dev-1"
  EXPECT_EQ(patched.error().status, 404);
}

}  // namespace
