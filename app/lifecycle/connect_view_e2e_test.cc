// The whole app as a host: it goes online through the relay double (guest access from the
// account double) and its Connect view shows the grouped device id and the one-time password;
// a viewer connecting to it is let in or turned away in the host's approval window.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "app/lifecycle/two_apps.h"

namespace {

using quillory_testing::slurp;
using quillory_testing::wait_for;

class ConnectView : public quillory_testing::TwoApps {};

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

class ConnectEndToEnd : public quillory_testing::TwoApps {};

TEST_F(ConnectEndToEnd, AllowOnTheHostMakesTheViewersTabActive) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto active = wait_for(*viewer_, "main", "return !!document.querySelector('[data-tab][data-phase=\"active\"]');");
  EXPECT_EQ(active.value("ok", nlohmann::json()), true) << active.dump() << logs();
}

TEST_F(ConnectEndToEnd, DenyOnTheHostLeavesTheViewerAtConnectionDenied) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("deny"));
  auto flash = wait_for(*viewer_, "main", "return document.querySelector('[data-flash] .flash-text')?.textContent.trim() ?? null;");
  ASSERT_TRUE(flash.contains("ok")) << flash.dump() << slurp(viewer_->output());
  EXPECT_EQ(flash["ok"], "Connection denied.");
}

}  // namespace
