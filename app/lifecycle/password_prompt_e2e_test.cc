// Two whole apps: a viewer started on the command line with the host's id and a wrong password.
// The first password is sent without a prompt; the host asks again and the viewer's page shows the
// password prompt over the connecting overlay; a wrong password typed there is asked again with
// the typed text selected, so that typing replaces it; the host's one-time password connects and
// the page draws the host's screen.
#include <gtest/gtest.h>

#include <string>

#include "app/lifecycle/two_apps_test_support.h"

namespace {

using quillory_testing::wait_for;

class PasswordPrompt : public quillory_testing::TwoApps {};

// The prompt and the overlay as the viewer's page shows them.
constexpr const char* kReadPrompt = R"(
  const prompt = document.querySelector('[data-password-prompt]');
  const overlay = document.querySelector('[data-connecting]');
  if (!prompt) return null;
  const field = prompt.querySelector('input');
  return { overlay: !!overlay, step2: overlay?.querySelector('[data-step="2"]')?.textContent.trim() ?? null,
           error: prompt.querySelector('[role="alert"]')?.textContent.trim() ?? '',
           value: field.value, disabled: field.disabled, focused: document.activeElement === field };
)";

TEST_F(PasswordPrompt, AWrongPasswordIsAskedAgainAndTheRightOneConnects) {
  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen}));
  const std::string password = one_time_password();
  ASSERT_FALSE(password.empty());
  const std::string id = host_digits();
  ASSERT_NO_FATAL_FAILURE(start_viewer({.args = {"--connect", id, "--connect-pw", "wrongpw1", "--nofullscreen"}}));

  // The launch password was refused: the host asks again, now through the prompt.
  auto shown = wait_for(*viewer_, "main", kReadPrompt);
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << logs();
  EXPECT_TRUE(shown["ok"]["overlay"]) << shown.dump();
  EXPECT_EQ(shown["ok"]["step2"], "Waiting for host approval…") << shown.dump();
  EXPECT_EQ(shown["ok"]["value"], "") << shown.dump();
  auto focused = wait_for(*viewer_, "main", "return document.activeElement === document.querySelector('[data-password-prompt] input');", 20);
  ASSERT_EQ(focused.value("ok", nlohmann::json()), true) << focused.dump();

  // A wrong one typed with real keys: asked again, the typed text kept.
  for (const char* key : {"n", "o", "p", "e"}) ASSERT_TRUE(viewer_->key(key));
  ASSERT_TRUE(viewer_->key("Return"));
  auto again = wait_for(*viewer_, "main", R"(
    const p = document.querySelector('[data-password-prompt]');
    const alert = p?.querySelector('[role="alert"]')?.textContent.trim();
    const field = p?.querySelector('input');
    return alert && field && !field.disabled ? { error: alert, value: field.value } : null;
  )");
  ASSERT_TRUE(again.contains("ok")) << again.dump() << logs();
  EXPECT_EQ(again["ok"]["error"], "Wrong password, try again.");
  EXPECT_EQ(again["ok"]["value"], "nope");

  // The kept text is selected: what is typed next replaces it instead of joining it.
  auto selected = wait_for(*viewer_, "main", R"(
    const f = document.querySelector('[data-password-prompt] input');
    return f && document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length ? true : null;
  )", 20);
  ASSERT_EQ(selected.value("ok", nlohmann::json()), true) << selected.dump();
  for (const char* key : {"x", "y"}) ASSERT_TRUE(viewer_->key(key));
  auto retyped = wait_for(*viewer_, "main", R"(
    const v = document.querySelector('[data-password-prompt] input')?.value;
    return v && v.endsWith('y') ? v : null;
  )", 20);
  EXPECT_EQ(retyped.value("ok", nlohmann::json()), "xy") << retyped.dump();

  // The host's one-time password: the prompt closes, the tab turns active and shows the host.
  auto filled = viewer_->script("main", R"(
    const f = document.querySelector('[data-password-prompt] input');
    f.value = )" + nlohmann::json(password).dump() + R"(; f.dispatchEvent(new Event('input', { bubbles: true })); f.focus();
    return f.value;
  )");
  ASSERT_EQ(filled["ok"], password) << filled.dump();
  ASSERT_TRUE(viewer_->key("Return"));
  auto active = wait_for(*viewer_, "main", R"(
    return !document.querySelector('[data-password-prompt]') && !!document.querySelector('[data-tab][data-phase="active"]')
      && !!document.querySelector('[data-session-view][data-has-video="true"]');
  )");
  EXPECT_EQ(active.value("ok", nlohmann::json()), true) << active.dump()
                                     << viewer_->script("main", "return document.querySelector('[data-session-view]')?.outerHTML.slice(0, 400) ?? null;").dump()
                                     << logs();
}

}  // namespace
