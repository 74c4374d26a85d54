// The throttles' app effects on a real shell under a private X server: the
// one-time password's rotation and the "pw-locked" alert reach the windows'
// event listeners.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/host/auth/delivered_events_test_support.h"
#include "app/host/auth/throttle.h"
#include "app/shared/state/state.h"
#include "app/shell/gtk/shell.h"
#include "testing/shell_suite.h"

namespace quillory::auth {
namespace {

class ThrottleDesktop : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->listen("session", [this](const std::string& payload) { sessions_.push_back(payload); });
    app_->listen("session-password", [this](const std::string& payload) { passwords_.push_back(payload); });
    events_.emplace(*app_);
  }

  // Delivers everything emitted so far.
  void deliver_all() { events_->deliver_all(); }

  // The app's effects on this test's shell and state.
  FailureEffects effects() { return app_effects(*app_, state_); }

  state::AppState state_;
  throttle::Throttles throttles_{quillory_base::rt::system_clock()};
  std::vector<std::string> sessions_;
  std::vector<std::string> passwords_;
  std::optional<test::DeliveredEvents> events_;
};

TEST_F(ThrottleDesktop, WrongPermanentGuessesRotateTheOneTimePasswordAndAlertOnce) {
  {
    std::lock_guard lock(state_.config_mu);
    state_.config.connect_password = "hunter2";
  }
  state_.one_time_password.set("abcd-efgh");
  for (int i = 1; i <= 19; ++i)
    EXPECT_EQ(count_wrong_guess(throttles_, effects(), "192.0.2.7:40000", SecretKind::Permanent), i >= 5);
  EXPECT_EQ(state_.one_time_password.get(), "abcd-efgh");
  // The twentieth.
  EXPECT_TRUE(count_wrong_guess(throttles_, effects(), "192.0.2.7:40001", SecretKind::Permanent));
  const std::string rotated = state_.one_time_password.get();
  EXPECT_NE(rotated, "abcd-efgh");
  for (int i = 21; i <= 29; ++i)
    (void)count_wrong_guess(throttles_, effects(), "[2001:db8::1]:7", SecretKind::Permanent);
  deliver_all();
  EXPECT_TRUE(sessions_.empty());
  EXPECT_FALSE(throttles_.permanent.locked());
  (void)count_wrong_guess(throttles_, effects(), "[2001:db8::1]:7", SecretKind::Permanent);  // the thirtieth
  EXPECT_TRUE(throttles_.permanent.locked());
  EXPECT_FALSE(note_permanent_failure_and_alert(throttles_, effects()));  // off: not counted, no second alert
  deliver_all();
  EXPECT_EQ(sessions_, std::vector<std::string>{R"({"kind":"pw-locked","peer":"","sid":0,"detail":""})"});
  EXPECT_EQ(passwords_, std::vector<std::string>{"\"" + rotated + "\""});
  EXPECT_TRUE(throttles_.attempts.locked_out("192.0.2.7:1"));
  EXPECT_TRUE(throttles_.attempts.locked_out("2001:db8::1"));
}

TEST_F(ThrottleDesktop, WithoutAPermanentPasswordThePermanentCounterIsNotFed) {
  for (int i = 0; i < 40; ++i)
    (void)count_wrong_guess(throttles_, effects(), "123 456 789", SecretKind::Permanent);
  EXPECT_FALSE(throttles_.permanent.locked());
  EXPECT_EQ(state_.one_time_password.get(), "");  // none set: the rotations change nothing
  deliver_all();
  EXPECT_TRUE(sessions_.empty());
  EXPECT_TRUE(passwords_.empty());
}

}  // namespace
}  // namespace quillory::auth
