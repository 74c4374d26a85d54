// Two whole apps: a viewer started on the command line with the host's id and a wrong password.
// The first password is sent without a prompt; the host asks again and the viewer's page shows the
// password prompt over the connecting overlay; a wrong password typed there is asked again with
// the typed text selected, so that typing replaces it; the host's one-time password connects and
// the page draws the host's screen. And a viewer typed by hand that mistypes twice and is right
// only after the host's approval window has been open longer than its countdown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/shell/lifecycle/two_apps_test_support.h"

namespace {

using quillory_testing::slurp;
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

// Types `text` into the prompt's field with real keys (what it held is selected, so it goes) and
// sends it with Enter.
void type_into_prompt(quillory_testing::AppDriver& viewer, const std::string& text) {
  auto ready = wait_for(viewer, "main", R"(
    const f = document.querySelector('[data-password-prompt] input');
    return f && !f.disabled && document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length
      ? true : null;
  )", 40);
  ASSERT_EQ(ready.value("ok", nlohmann::json()), true) << ready.dump();
  for (char c : text) ASSERT_TRUE(viewer.key(c == '-' ? std::string("minus") : std::string(1, c)));
  auto typed = wait_for(viewer, "main", "return document.querySelector('[data-password-prompt] input')?.value === " +
                                            nlohmann::json(text).dump() + " || null;", 20);
  ASSERT_EQ(typed.value("ok", nlohmann::json()), true) << typed.dump();
  ASSERT_TRUE(viewer.key("Return"));
}

// A mistyped copy of the host's one-time password: its last character changed, still of its
// alphabet, so that it is offered as a one-time password.
std::string mistyped(std::string password, char instead) {
  password.back() = password.back() == instead ? 'z' : instead;
  return password;
}

// The Deny countdown of the host's approval window, as the window shows it.
int countdown(quillory_testing::AppDriver& host, const std::string& label) {
  auto read = host.script(label, R"(
    const m = document.querySelector('[data-deny]')?.textContent.match(/\((\d+)\)/);
    return m ? Number(m[1]) : null;
  )");
  return read.contains("ok") && read["ok"].is_number() ? read["ok"].get<int>() : -1;
}

// A viewer's user who mistypes twice and reads the password again types the right one after the
// host's window has been open for more than its 30 s: each wrong password gave the window's
// countdown back, so the right one is still heard. Meanwhile the viewer's page says that the host
// is asked, not that the network is slow.
TEST_F(PasswordPrompt, TwoWrongPasswordsAndTheRightOneAfterTheWindowsFirstThirtySecondsConnect) {
  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen}));
  const std::string password = one_time_password();
  ASSERT_FALSE(password.empty());
  ASSERT_NO_FATAL_FAILURE(start_viewer());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  const auto approval = quillory_testing::approval_window(*host_);
  ASSERT_FALSE(approval.empty()) << logs();
  const auto opened = std::chrono::steady_clock::now();  // no earlier than the window's countdown began

  const auto wrong = [&](char instead) {
    ASSERT_NO_FATAL_FAILURE(type_into_prompt(*viewer_, mistyped(password, instead)));
    auto again = wait_for(*viewer_, "main", R"(
      const p = document.querySelector('[data-password-prompt]');
      const field = p?.querySelector('input');
      return p?.querySelector('[role="alert"]') && field && !field.disabled ? true : null;
    )");
    ASSERT_EQ(again.value("ok", nlohmann::json()), true) << again.dump() << logs();
  };
  ASSERT_NO_FATAL_FAILURE(wrong('x'));
  auto told = wait_for(*host_, approval, "return document.querySelector('[data-pw-line=\"bad\"]')?.textContent.trim() || null;", 20);
  EXPECT_EQ(told.value("ok", nlohmann::json()), "Wrong password entered") << told.dump() << logs();

  // The user takes a while: the window's countdown runs down, and the second wrong one gives it back.
  auto ran = wait_for(*host_, approval, R"(
    const m = document.querySelector('[data-deny]')?.textContent.match(/\((\d+)\)/);
    return m && Number(m[1]) <= 18 ? Number(m[1]) : null;
  )", 60);
  ASSERT_TRUE(ran.value("ok", nlohmann::json()).is_number()) << ran.dump() << logs();
  ASSERT_NO_FATAL_FAILURE(wrong('y'));
  auto restarted = wait_for(*host_, approval, R"(
    const m = document.querySelector('[data-deny]')?.textContent.match(/\((\d+)\)/);
    return m && Number(m[1]) >= 25 ? Number(m[1]) : null;
  )", 20);
  ASSERT_TRUE(restarted.value("ok", nlohmann::json()).is_number()) << restarted.dump() << " countdown " << countdown(*host_, approval) << logs();

  // Past the window's first 30 s: it still asks, and the viewer's page waits for it.
  std::this_thread::sleep_until(opened + std::chrono::seconds(31));
  EXPECT_GT(countdown(*host_, approval), 0) << logs();
  auto waiting = viewer_->script("main", R"(
    const o = document.querySelector('[data-connecting]');
    return o ? { slow: o.dataset.slow, step2: o.querySelector('[data-step="2"] .label')?.textContent.trim(),
                 hint: document.querySelector('.slow-hint')?.textContent.trim() ?? null } : null;
  )");
  EXPECT_EQ(waiting.value("ok", nlohmann::json()),
            (nlohmann::json{{"slow", "true"}, {"step2", "Waiting for host approval…"}, {"hint", nullptr}}))
      << waiting.dump();

  ASSERT_NO_FATAL_FAILURE(type_into_prompt(*viewer_, password));
  auto active = wait_for(*viewer_, "main", R"(
    return !document.querySelector('[data-password-prompt]') && !!document.querySelector('[data-tab][data-phase="active"]');
  )");
  EXPECT_EQ(active.value("ok", nlohmann::json()), true) << active.dump() << logs();
  EXPECT_NE(slurp(host_->output()).find("auth: the password did not admit the viewer — asking again"), std::string::npos)
      << logs();
}

}  // namespace
