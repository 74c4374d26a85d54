// Two whole apps: terminal-only sessions from the viewer to the host through
// the real bridge. A blank target makes nothing; a session without a password
// is asked for one, a wrong one is "not correct", the host's one connects and
// is remembered for the next attempt; a shell runs in it; the host's Allow
// opens one without a password; a stop ends in a plain "closed"; a host that offers no terminal is told apart; the Connect
// view's Terminal button starts one to a host typed by its LAN address, and
// one typed by its id opens a window whose tab runs a command on the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/veth.h"

namespace {

using quillory_testing::wait_for;
using nlohmann::json;
using quillory_testing::call;


class TerminalOnly : public quillory_testing::TwoApps {
 protected:
  // A veth pair in the test's namespace: the host is reached at kLanHost.
  static constexpr const char* kLanHost = "10.89.2.2";
  void make_lan() {
    lan_.emplace("qe" + std::to_string(getpid() % 100000), "10.89.2.1/24", std::string(kLanHost) + "/24");
  }
  // Types `text` into the viewer's Connect field with real keys; the field then reads `shown`
  // (`text` when empty).
  void type_target(const std::string& text, const std::string& shown = "") {
    auto field = viewer_->script("main", R"(
      const r = document.querySelector('#home-target').getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
    )");
    ASSERT_TRUE(field.contains("ok") && field["ok"].is_array()) << field.dump();
    ASSERT_TRUE(viewer_->click(field["ok"][0].get<int>(), field["ok"][1].get<int>())) << field.dump();
    viewer_->script("main", "document.querySelector('#home-target').focus(); return true;");
    const std::map<char, std::string> named = {{'.', "period"}};
    for (char c : text) {
      auto it = named.find(c);
      ASSERT_TRUE(viewer_->key(it != named.end() ? it->second : std::string(1, c)));
    }
    const std::string want = shown.empty() ? text : shown;
    auto typed = wait_for(*viewer_, "main",
                          "const v = document.querySelector('#home-target').value; return v === " +
                              json(want).dump() + " ? v : null;",
                          20);
    ASSERT_EQ(typed.value("ok", json()), want) << typed.dump();
  }
  // Presses the Connect view's Terminal button with a real click once it is enabled.
  void press_terminal() {
    auto button = wait_for(*viewer_, "main", R"(
      const b = document.querySelector('[data-terminal]');
      if (!b || b.disabled) return null;
      const r = b.getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
    )", 20);
    ASSERT_TRUE(button.contains("ok") && button["ok"].is_array())
        << button.dump()
        << viewer_->script("main", "const b = document.querySelector('[data-terminal]'); return { there: !!b, disabled: b?.disabled ?? null, value: document.querySelector('#home-target').value };").dump()
        << logs();
    ASSERT_TRUE(viewer_->click(button["ok"][0].get<int>(), button["ok"][1].get<int>())) << button.dump();
  }
  // The one terminal-only session of the viewer: its id, once it has one.
  std::optional<std::uint64_t> only_session() {
    for (int round = 0; round < 60; round++) {
      for (std::uint64_t id = 0; id < 8; id++) {
        auto s = call(*viewer_, "terminal_session_state", {{"id", id}});
        if (s.contains("ok") && s["ok"].is_object()) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return std::nullopt;
  }
  std::optional<quillory_testing::Veth> lan_;

  // The host's one-time password as its main window shows it.
  std::string host_password() {
    auto password = wait_for(*host_, "main", R"(
      const p = document.querySelector('[data-password]')?.textContent.trim() ?? '';
      return p && p !== '—' ? p : null;
    )");
    EXPECT_TRUE(password.contains("ok")) << password.dump() << logs();
    return password.value("ok", std::string());
  }
  // The first tab of window `label` opens on the host's shell, and `command` typed there shows
  // the row `row`.
  void first_tab_answers(const std::string& label, const std::string& command, const std::string& row) {
    auto open = wait_for(*viewer_, label, "return !!document.querySelector('[data-tab=\"1\"][data-state=\"open\"]');");
    ASSERT_EQ(open.value("ok", json()), true) << open.dump() << logs();
    auto input = quillory_testing::type_in_terminal(*viewer_, label, 1, command);
    ASSERT_EQ(input.value("ok", json()), true) << input.dump();
    auto shown = quillory_testing::wait_for_terminal_row(*viewer_, label, 1, row);
    ASSERT_TRUE(shown.contains("ok") && shown["ok"].is_array()) << shown.dump() << logs();
  }
  // Polls terminal_session_state of `id` until its state is `state`; the last state.
  json state_of(std::uint64_t id, const std::string& state) {
    json last;
    for (int i = 0; i < 120; i++) {
      last = call(*viewer_, "terminal_session_state", {{"id", id}});
      if (last.contains("ok") && last["ok"].is_object() && last["ok"]["state"] == state) return last["ok"];
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return last;
  }
};

TEST_F(TerminalOnly, PasswordsConnectAndAStopCloses) {
  ASSERT_NO_FATAL_FAILURE(start_host({.config = R"("guest_terminal": true)", .display = host_screen()}));
  const std::string password = host_password();
  ASSERT_FALSE(password.empty());
  ASSERT_NO_FATAL_FAILURE(start_viewer());

  auto blank = call(*viewer_, "terminal_session_start", {{"target", "  "}, {"name", "x"}, {"password", nullptr}});
  EXPECT_EQ(blank, (json{{"err", "Type a Quillory ID or an address."}}));

  // No password: the host asks for one, with no error yet.
  auto started = call(*viewer_, "terminal_session_start", {{"target", host_id_}, {"name", "Host"}, {"password", nullptr}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << logs();
  const auto id = started["ok"].get<std::uint64_t>();
  auto asked = state_of(id, "password");
  EXPECT_EQ(asked.value("error", std::string("?")), "") << asked.dump() << logs();

  // A wrong one.
  EXPECT_EQ(call(*viewer_, "terminal_session_retry", {{"id", id}, {"password", "nope-nope"}}), (json{{"ok", nullptr}}));
  auto wrong = state_of(id, "password");
  EXPECT_EQ(wrong.value("error", std::string()), "The password is not correct.") << wrong.dump() << logs();

  // The host's: connected, and a shell opens in the session's window.
  EXPECT_EQ(call(*viewer_, "terminal_session_retry", {{"id", id}, {"password", password}}), (json{{"ok", nullptr}}));
  auto up = state_of(id, "connected");
  ASSERT_EQ(up.value("state", std::string()), "connected") << up.dump() << logs();
  EXPECT_EQ(up["error"], "");
  EXPECT_FALSE(up["viewOnly"].get<bool>());
  const std::string label = "terminal-" + std::to_string(id);
  auto window = wait_for(*viewer_, label, "return window.__TERMINAL__ ?? null;", 40);
  ASSERT_TRUE(window.contains("ok")) << window.dump() << logs();
  EXPECT_EQ(window["ok"], (json{{"id", id}, {"peer", "Host"}, {"standalone", true}}));
  auto term = call(*viewer_, "terminal_open", {{"id", id}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(term.contains("ok")) << term.dump() << logs();
  EXPECT_EQ(call(*viewer_, "terminal_input", {{"id", id}, {"term", term["ok"]}, {"data", "ZWNobyBoaQo="}}),
            (json{{"ok", nullptr}}));

  // The typed password that worked is saved.
  const auto saved_file = tmp_.path() / "viewer" / "home" / ".config" / "dev.quillory.app" / "peer_passwords.json";
  const std::string saved = quillory_testing::slurp(saved_file);
  EXPECT_NE(saved.find(json(password).dump()), std::string::npos) << saved;

  // A stop: plain "closed"; a retry without a password uses the one
  // remembered, and leaves it as it was (its time of change too).
  EXPECT_EQ(call(*viewer_, "terminal_session_stop", {{"id", id}}), (json{{"ok", nullptr}}));
  auto stopped = state_of(id, "closed");
  EXPECT_EQ(stopped.value("error", std::string("?")), "") << stopped.dump();
  EXPECT_EQ(call(*viewer_, "terminal_session_retry", {{"id", id}, {"password", nullptr}}), (json{{"ok", nullptr}}));
  auto again = state_of(id, "connected");
  EXPECT_EQ(again.value("state", std::string()), "connected") << again.dump() << logs();
  EXPECT_EQ(quillory_testing::slurp(saved_file), saved);

  EXPECT_EQ(call(*viewer_, "terminal_session_stop", {{"id", id}}), (json{{"ok", nullptr}}));
}

// Without a password the host asks for one and its user meanwhile: an Allow
// there opens the terminal, as it opens a screen session.
TEST_F(TerminalOnly, TheHostsAllowOpensTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(start_host({.config = R"("guest_terminal": true)", .display = host_screen()}));
  ASSERT_NO_FATAL_FAILURE(start_viewer());
  auto started = call(*viewer_, "terminal_session_start", {{"target", host_id_}, {"name", "Host"}, {"password", nullptr}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << logs();
  const auto id = started["ok"].get<std::uint64_t>();
  auto asked = state_of(id, "password");
  ASSERT_EQ(asked.value("state", std::string()), "password") << asked.dump() << logs();
  const std::string label = "terminal-" + std::to_string(id);
  auto waits = wait_for(*viewer_, label, R"(
    const f = document.querySelector('[data-password-form]');
    return f ? [f.querySelector('span').textContent.trim(), f.querySelector('[data-ask-host]')?.textContent.trim() ?? null] : null;
  )");
  EXPECT_EQ(waits.value("ok", json()),
            (json{"This computer asks for a password.", "The connection waits if the person at that computer must allow it."}))
      << waits.dump();

  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto up = state_of(id, "connected");
  ASSERT_EQ(up.value("state", std::string()), "connected") << up.dump() << logs();
  EXPECT_EQ(up["error"], "");
  ASSERT_NO_FATAL_FAILURE(first_tab_answers(label, "echo \"allowed $((6 * 7))\"\r", "allowed 42"));
  // Nothing was typed, so nothing is saved.
  const auto saved_file = tmp_.path() / "viewer" / "home" / ".config" / "dev.quillory.app" / "peer_passwords.json";
  const std::string saved = std::filesystem::exists(saved_file) ? quillory_testing::slurp(saved_file) : "";
  EXPECT_EQ(saved.find(json(host_password()).dump()), std::string::npos) << saved;
  EXPECT_EQ(call(*viewer_, "terminal_session_stop", {{"id", id}}), (json{{"ok", nullptr}}));
}

TEST_F(TerminalOnly, AHostWithoutTheTerminalSaysSo) {
  // Its owner has switched the remote terminal off.
  ASSERT_NO_FATAL_FAILURE(start_host({.config = R"("allow_terminal": false)", .display = host_screen()}));
  const std::string password = host_password();
  ASSERT_NO_FATAL_FAILURE(start_viewer());
  auto started = call(*viewer_, "terminal_session_start", {{"target", host_id_}, {"name", ""}, {"password", password}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << logs();
  auto closed = state_of(started["ok"].get<std::uint64_t>(), "closed");
  EXPECT_EQ(closed.value("error", std::string()),
            "This computer does not allow a remote terminal. Turn on Settings \u2192 Security \u2192 \"Allow a remote "
            "terminal\" on it, or update Quillory on it.")
      << closed.dump() << logs();
}

TEST_F(TerminalOnly, TheConnectViewsTerminalButtonReachesAHostByItsLanAddress) {
  ASSERT_NO_FATAL_FAILURE(make_lan());
  // On the default port, so that the address alone names it.
  ASSERT_NO_FATAL_FAILURE(start_host({.config = R"("guest_terminal": true, "node_port": 21118)", .display = host_screen()}));
  const std::string password = host_password();
  auto port = call(*host_, "node_port", json::object());
  ASSERT_EQ(port, (json{{"ok", 21118}})) << logs();
  ASSERT_NO_FATAL_FAILURE(start_viewer());

  const std::string target = kLanHost;
  ASSERT_NO_FATAL_FAILURE(type_target(target));
  ASSERT_NO_FATAL_FAILURE(press_terminal());

  // The session starts, its window opens, and the host asks for its password.
  const auto id = only_session();
  ASSERT_TRUE(id) << logs();
  auto asked = state_of(*id, "password");
  ASSERT_EQ(asked.value("state", std::string()), "password") << asked.dump() << logs();
  auto window = wait_for(*viewer_, "terminal-" + std::to_string(*id), "return window.__TERMINAL__ ?? null;", 40);
  ASSERT_TRUE(window.contains("ok")) << window.dump() << logs();
  EXPECT_EQ(window["ok"]["standalone"], true);

  EXPECT_EQ(call(*viewer_, "terminal_session_retry", {{"id", *id}, {"password", password}}), (json{{"ok", nullptr}}));
  auto up = state_of(*id, "connected");
  ASSERT_EQ(up.value("state", std::string()), "connected") << up.dump() << logs();
  EXPECT_EQ(up["transport"], "direct");
  EXPECT_EQ(call(*viewer_, "terminal_session_stop", {{"id", *id}}), (json{{"ok", nullptr}}));
}

TEST_F(TerminalOnly, TheConnectViewsTerminalButtonOpensAWindowOnTheHostsShellByItsId) {
  ASSERT_NO_FATAL_FAILURE(start_host({.config = R"("guest_terminal": true)", .display = host_screen()}));
  const std::string password = host_password();
  ASSERT_FALSE(password.empty());
  ASSERT_NO_FATAL_FAILURE(start_viewer());

  // The host's id typed with real keys; the field groups the digits itself.
  ASSERT_NO_FATAL_FAILURE(type_target(host_digits(), host_id_));
  ASSERT_NO_FATAL_FAILURE(press_terminal());

  // The session's own window asks for the host's password in its form.
  const auto id = only_session();
  ASSERT_TRUE(id) << logs();
  const std::string label = "terminal-" + std::to_string(*id);
  auto form = wait_for(*viewer_, label, "return !!document.querySelector('[data-password-form] [data-password]');");
  ASSERT_EQ(form.value("ok", json()), true) << form.dump() << logs();
  auto sent = viewer_->script(label, R"(
    const f = document.querySelector('[data-password-form] [data-password]');
    f.value = )" + json(password).dump() + R"(;
    f.dispatchEvent(new Event('input', { bubbles: true }));
    setTimeout(() => document.querySelector('[data-password-form] [data-connect]').click(), 0);
    return true;
  )");
  ASSERT_EQ(sent.value("ok", json()), true) << sent.dump();
  auto up = state_of(*id, "connected");
  ASSERT_EQ(up.value("state", std::string()), "connected") << up.dump() << logs();

  // Its first tab opens on the host's shell; a command typed there answers in it.
  ASSERT_NO_FATAL_FAILURE(first_tab_answers(label, "echo \"from $((6 * 7)) host\"\r", "from 42 host"));
  EXPECT_EQ(call(*viewer_, "terminal_session_stop", {{"id", *id}}), (json{{"ok", nullptr}}));
}

}  // namespace
