// The approval window on the real shell, serving the embedded web UI under a
// private X server: its start script, its slot in the popup count, and the
// password prompt's event.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shared/auth/approval.h"
#include "app/shared/state/state.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/web_view_test_support.h"
#include "testing/shell_suite.h"
#include "testing/webview.h"

namespace quillory::auth {
namespace {

using namespace std::chrono_literals;
namespace assets = shell::assets;

using quillory_testing::spin_until;

// The JSON of what the async function body returns.
nlohmann::json js(WebKitWebView* view, const std::string& body) { return quillory_testing::page_json(view, body); }

class ApprovalWindow : public quillory_testing::ShellSuite {
 protected:
  static void SetUpTestSuite() {
    ShellSuite::SetUpTestSuite();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(assets::register_scheme(webkit_web_context_get_default(),
                                        std::make_shared<assets::AssetServer>(assets::Bundle::embedded())));
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    app_->set_app_origins({std::string(assets::kOrigin)});
  }

  WebKitWebView* loaded(const std::string& label) { return shell::test::loaded_view(*app_, label); }

  std::atomic<std::uint64_t> open_count_{0};  // the windows' slots
};

TEST_F(ApprovalWindow, PageReadsBackTheValuesGiven) {
  struct Case {
    std::uint64_t id;
    std::string peer;
    std::string mode;
    std::string page_peer;
  };
  const Case cases[] = {
      {7, "Ann's desk", "wait", "Ann's desk"},
      {8, "123 456 789", "link", "123456789"},
      {9, "say \"hi\" \\ there", "wait", "say \"hi\" \\ there"},
      {10, "line\u2028break\u2029end", "wait", "line\u2028break\u2029end"},
      {11, "\";window.__owned=1;//\n</script>", "link", "\";window.__owned=1;//\n</script>"},
      {18446744073709551615ull, "\x01\t", "wait", "\x01\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto guard = open_approval_window(*app_, open_count_, c.id, c.peer, c.mode);
    ASSERT_TRUE(guard);
    const std::string label = "approve-" + std::to_string(c.id);
    EXPECT_TRUE(app_->has_window(label));
    WebKitWebView* view = loaded(label);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(app_->url(label).value_or(""), std::string(assets::kStartUrl) + "index.html");
    GtkWidget* window = app_->gtk_window(label);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Quillory \u2014 Connection request");
    EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(window)));
    int w = 0, h = 0;
    gtk_window_get_default_size(GTK_WINDOW(window), &w, &h);
    EXPECT_EQ(std::pair(w, h), std::pair(400, 300));
    // Read as a number, the largest id loses precision in the page: compare its text.
    const auto got = js(view, "const a = window.__APPROVE__; return {id: String(a.id), peer: a.peer, pw: a.pw,"
                              " keys: Object.keys(a), owned: window.__owned ?? null};");
    const double id = static_cast<double>(c.id);
    EXPECT_EQ(got, (nlohmann::json{{"id", c.id == 18446744073709551615ull ? "18446744073709552000" : std::to_string(c.id)},
                                   {"peer", c.page_peer},
                                   {"pw", c.mode},
                                   {"keys", {"id", "peer", "pw"}},
                                   {"owned", nullptr}}))
        << id;
    EXPECT_EQ(open_count_.load(), 1u);
    guard.reset();
    EXPECT_EQ(open_count_.load(), 0u);
    EXPECT_TRUE(spin_until([&] { return !app_->has_window(label); }));
  }
}

TEST_F(ApprovalWindow, SlotsAreGivenBackAndAFailedOpenTakesNone) {
  auto first = open_approval_window(*app_, open_count_, 3, "a", "wait");
  ASSERT_TRUE(first);
  // The label is in use: no window, no slot.
  EXPECT_FALSE(open_approval_window(*app_, open_count_, 3, "b", "wait"));
  EXPECT_EQ(open_count_.load(), 1u);
  auto second = open_approval_window(*app_, open_count_, 4, "b", "wait");
  ASSERT_TRUE(second);
  EXPECT_EQ(open_count_.load(), 2u);
  // A moved-from guard gives nothing back; a reset counter never wraps.
  auto moved = std::move(*first);
  first.reset();
  EXPECT_EQ(open_count_.load(), 2u);
  open_count_ = 0;
  second.reset();
  EXPECT_EQ(open_count_.load(), 0u);
  close_approval_window(*app_, 3);
  close_approval_window(*app_, 3);
  EXPECT_TRUE(spin_until([&] { return !app_->has_window("approve-3") && !app_->has_window("approve-4"); }));
  close_approval_window(*app_, 3);
}

TEST_F(ApprovalWindow, PasswordPromptRegistersItsReplyAndEmitsAuthPrompt) {
  state::AppState st;
  std::vector<std::string> seen;
  app_->listen("auth-prompt", [&](const std::string& payload) { seen.push_back(payload); });
  st.next_password_prompt_id = 5;
  auto [id, rx] = open_pw_prompt(*app_, st.password_prompts_mu, st.password_prompts, st.next_password_prompt_id,
                                 "desk \"7\"");
  auto [id2, rx2] = open_pw_prompt(*app_, st.password_prompts_mu, st.password_prompts, st.next_password_prompt_id,
                                   "123 456 789");
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(id2, 6u);
  ASSERT_TRUE(spin_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"req":5,"peer":"desk \"7\""})", R"({"req":6,"peer":"123 456 789"})"}));
  {
    std::lock_guard lock(st.password_prompts_mu);
    ASSERT_EQ(st.password_prompts.size(), 2u);
    ASSERT_TRUE(st.password_prompts.at(5).send(std::string("pw")));
  }
  EXPECT_EQ(rx.try_recv(), (std::expected<PasswordReply, quillory_base::rt::OneshotError>(std::string("pw"))));
}

}  // namespace
}  // namespace quillory::auth
