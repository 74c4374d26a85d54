// The viewer's authentication with the app's own prompter on a real shell
// under a private X server: the prompt reaches the UI as the event
// auth-prompt, is answered through AppState's pending password replies as
// submit_password answers it, and is withdrawn from there when the host
// approves first.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/state/state.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/auth/send_msg_test_support.h"
#include "app/viewer/auth/viewer.h"
#include "base/compiler_bugs.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/auth.h"
#include "core/service/message.h"
#include "core/service/test_support.h"
#include "testing/shell_suite.h"
#include "testing/webview.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::auth {
namespace {

namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
using namespace std::chrono_literals;
using quillory_core::service::Transport;
using quillory_core::service::test_support::SessionPair;
using quillory_core::v6::SecretKind;

using test::send_msg;

// Asks for the permanent password; verifies one exchange, or approves when
// `approve` fires first.
asio::awaitable<void> host(Transport& t, rt::OneshotReceiver<bool> approve, rt::Clock& clock) {
  (void)co_await sa::recv_first_auth(t);
  std::vector<SecretKind> permanent{SecretKind::Permanent};
  (void)co_await sa::need_secret(t, std::move(permanent));
  if (auto approved = co_await approve.recv(); approved && *approved) {
    co_await send_msg(t, msg::Ok{});
    co_return;
  }
  auto next = co_await sa::recv_client_auth(t);
  auto* req = std::get_if<sa::PakeRequest>(&next);
  if (req == nullptr) co_return;
  if (co_await sa::host_pake(t, *req, sa::pake_secret(SecretKind::Permanent, "Correct Horse"), clock) ==
      sa::PakeOutcome::Verified)
    co_await send_msg(t, msg::Ok{});
}

class ViewerPrompt : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->listen("auth-prompt", [this](const std::string& payload) { prompts_.push_back(payload); });
    state_.next_password_prompt_id = 40;
  }

  bool spin_until(const std::function<bool()>& done) { return quillory_testing::spin_until(done, 10s); }
  std::size_t pending() {
    std::lock_guard lock(state_.password_prompts_mu);
    return state_.password_prompts.size();
  }

  rt::Runtime runtime_;
  rt::ManualClock clock_;
  state::AppState state_;
  std::vector<std::string> prompts_;
};

TEST_F(ViewerPrompt, TheAnswerComesThroughAppStateAsSubmitPasswordSendsIt) {
  SessionPair pair = SessionPair::v6(clock_);
  auto [approve_tx, approve_rx] = rt::Oneshot<bool>::make();
  auto h = rt::spawn(runtime_, host(*pair.host, std::move(approve_rx), clock_), "host");
  auto view = rt::spawn(runtime_,
                        client_authenticate(*pair.viewer, {.protocol = 6}, "desk \"7\"", {}, std::nullopt,
                                            app_prompter(*app_, state_)),
                        "viewer");
  ASSERT_TRUE(spin_until([&] { return prompts_.size() == 1; }));
  EXPECT_EQ(prompts_[0], R"({"req":40,"peer":"desk \"7\""})");
  ASSERT_TRUE(approve_tx.send(false));
  {
    std::lock_guard lock(state_.password_prompts_mu);
    auto node = state_.password_prompts.extract(40);
    ASSERT_FALSE(node.empty());
    ASSERT_TRUE(node.mapped().send(std::string("Correct Horse")));
  }
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{"Correct Horse"}});
  h.block();
}

TEST_F(ViewerPrompt, AnApprovalFirstWithdrawsThePendingReply) {
  SessionPair pair = SessionPair::v6(clock_);
  auto [approve_tx, approve_rx] = rt::Oneshot<bool>::make();
  auto h = rt::spawn(runtime_, host(*pair.host, std::move(approve_rx), clock_), "host");
  auto view = rt::spawn(runtime_,
                        client_authenticate(*pair.viewer, {.protocol = 6}, "desk", {}, std::nullopt,
                                            app_prompter(*app_, state_)),
                        "viewer");
  ASSERT_TRUE(spin_until([&] { return prompts_.size() == 1; }));
  EXPECT_EQ(pending(), 1u);
  ASSERT_TRUE(approve_tx.send(true));
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{}});
  EXPECT_EQ(pending(), 0u);
  h.block();
}

TEST_F(ViewerPrompt, ACallerTimeOutWithdrawsThePrompt) {
  SessionPair pair = SessionPair::v6(clock_);
  auto [approve_tx, approve_rx] = rt::Oneshot<bool>::make();
  auto h = rt::spawn(runtime_, host(*pair.host, std::move(approve_rx), clock_), "host");
  auto view = rt::spawn(runtime_,
                        rt::timeout(clock_, kPlayAuthLimit,
                                    client_authenticate(*pair.viewer, {.protocol = 6}, "desk", {}, std::nullopt,
                                                        app_prompter(*app_, state_))),
                        "viewer");
  ASSERT_TRUE(spin_until([&] { return prompts_.size() == 1; }));
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(kPlayAuthLimit);
  EXPECT_FALSE(view.block().has_value());
  EXPECT_EQ(pending(), 0u);
  (void)approve_tx.send(true);
  h.block();
}

}  // namespace
}  // namespace quillory::auth
QUILLORY_GCC12_COROUTINE_FRAMES_END
