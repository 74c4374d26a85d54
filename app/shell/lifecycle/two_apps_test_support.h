#pragma once

// A fixture for tests of two whole apps: the relay and account doubles in the test's network
// namespace, each app with its own home under one temporary folder, steered through its page
// driver. A host and a viewer, both signed in and online, started on top of it.
//
//   class Sessions : public quillory_testing::TwoApps {};
//   TEST_F(Sessions, Something) {
//     ASSERT_NO_FATAL_FAILURE(start_both());
//     ASSERT_NO_FATAL_FAILURE(type_and_connect());
//     ASSERT_NO_FATAL_FAILURE(decide("allow"));
//     auto tab = wait_for(*viewer_, "main", "return !!document.querySelector('[data-phase=\"active\"]');");
//   }
//
// For test programs marked WHOLE_APP and NETNS. Thread: the test's thread.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "core/crypto/identity.h"
#include "testing/account/account_double.h"
#include "testing/account/relay_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/relay/relay_double.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory_testing {

// Polls `body` in window `label` of `a` every half second until it answers {"ok": value} with a
// value that is neither null nor false; the last answer.
inline nlohmann::json wait_for(AppDriver& a, const std::string& label, const std::string& body, int tries = 120) {
  nlohmann::json answer;
  for (int i = 0; i < tries; i++) {
    answer = a.script(label, body);
    if (answer.contains("ok") && !answer["ok"].is_null() && answer["ok"] != false) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return answer;
}

// Whether `file` exists and holds `size` bytes within 30 s (a transfer's file is written as it
// comes).
inline bool grows_to(const std::filesystem::path& file, std::uintmax_t size) {
  return eventually([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) == size; },
                    std::chrono::seconds(30), std::chrono::milliseconds(20));
}

// Clicks the first element matching `selector` in window `label` after the script has answered
// (a click can close the window that runs the script).
inline nlohmann::json click(AppDriver& a, const std::string& label, const std::string& selector) {
  return wait_for(a, label,
                  "const el = document.querySelector(" + nlohmann::json(selector).dump() +
                      "); if (!el || el.disabled) return null; setTimeout(() => el.click(), 0); return true;",
                  40);
}

// Calls the IPC command `cmd` with `args` through the page's bridge in window
// `label` of `a`: the command's answer, {"ok": …} or {"err": …}; the script's
// own answer when the page could not run it.
inline nlohmann::json call(AppDriver& a, const std::string& cmd, const nlohmann::json& args,
                           const std::string& label = "main") {
  auto answer = a.script(label, "const h = window.webkit.messageHandlers.quillory;"
                                "const r = await h.postMessage(JSON.stringify({ cmd: " + nlohmann::json(cmd).dump() +
                                    ", args: " + args.dump() + " }));"
                                "return typeof r === 'string' ? JSON.parse(r) : r;");
  return answer.contains("ok") ? answer["ok"] : answer;
}

// Types `text` into terminal tab `tab` of window `label` of `a`, as its widget takes typed text
// (its input element's "input" events); the script's answer, {"ok": true} once sent.
inline nlohmann::json type_in_terminal(AppDriver& a, const std::string& label, int tab, const std::string& text) {
  return a.script(label, "const area = document.querySelector('[data-term-host=\"" + std::to_string(tab) +
                             "\"] .xterm-helper-textarea'); area.focus();"
                             "area.dispatchEvent(new InputEvent('input', { data: " + nlohmann::json(text).dump() +
                             ", inputType: 'insertText' })); return true;");
}

// Waits until a row of terminal tab `tab` of window `label` of `a` reads `row` (blanks around
// it aside); the last answer, {"ok": [the rows]} once one does.
inline nlohmann::json wait_for_terminal_row(AppDriver& a, const std::string& label, int tab, const std::string& row) {
  return wait_for(a, label, "const rows = [...document.querySelectorAll('[data-term-host=\"" + std::to_string(tab) +
                                "\"] .xterm-rows > div')].map((r) => r.textContent.trim());"
                                "return rows.includes(" + nlohmann::json(row).dump() + ") ? rows : null;");
}

// A page script that records every `event` the page receives in
// window[`into`] (an array, oldest first), once per page; `listen_id` is the
// listener's id, one the page's own code does not use. Answers true.
inline std::string record_events(const std::string& event, const std::string& into, int listen_id) {
  return "if (!window." + into + ") {\n  window." + into +
         " = [];\n  const deliver = window.__QUILLORY_EVENT__;\n"
         "  window.__QUILLORY_EVENT__ = (event, payload, text) => {\n    if (event === '" + event +
         "') window." + into + ".push(payload);\n    return deliver(event, payload, text);\n  };\n"
         "  await window.webkit.messageHandlers.quillory.postMessage(\n"
         "      JSON.stringify({ cmd: 'plugin:event|listen', args: { event: '" + event + "', id: " +
         std::to_string(listen_id) + " } }));\n}\nreturn true;";
}

// The label of the approval window that `host` has open, or empty.
inline std::string approval_window(AppDriver& host) {
  for (int round = 0; round < 60; round++) {
    for (int id = 0; id < 8; id++) {
      const auto label = "approve-" + std::to_string(id);
      auto answer = host.script(label, "return !!document.querySelector('[data-window=\"approval\"]');");
      if (answer.contains("ok") && answer["ok"] == true) return label;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return {};
}

// How one app of the pair starts.
struct AppSetup {
  // Members of account.json besides the server: guest mode (`"guest": true`) or a session.
  std::string account{};
  // More members of config.json (`"native_video": false`), after the device name.
  std::string config{};
  // The X server it draws on; empty: the suite's.
  std::string display{};
  std::vector<std::string> args{};
  // More environment (NAME=value), e.g. the sound server of the host.
  std::vector<std::string> env{};
  // The program started in place of the built app (a wrapper that ends in it); empty: the app.
  std::string exe{};
};

class TwoApps : public DesktopSuite {
 protected:
  // The grouped id the app's own Connect view shows.
  static std::string own_id(AppDriver& a) {
    auto shown = wait_for(a, "main", R"(
      const id = document.querySelector('[data-identity]')?.textContent.trim() ?? '';
      return /^\d{3} \d{3} \d{3}$/.test(id) ? id : null;
    )");
    EXPECT_TRUE(shown.contains("ok")) << shown.dump();
    return shown.value("ok", std::string());
  }

  void SetUp() override {
    auto relay = relay::RelayDouble::start();
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    auto account = account::AccountDouble::start();
    ASSERT_TRUE(account) << account.error();
    account_ = std::move(*account);
    routes_ = account::install_relay_routes(*account_, {.address = "127.0.0.1:" + std::to_string(relay_->addr().port())});
  }

  // An app named `name` (its device name and folder) whose account file holds the double's server.
  std::unique_ptr<AppDriver> app(const std::string& name, const AppSetup& setup) {
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES};
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    const auto dir = tmp_.path() / name;
    const auto state = dir / "home" / ".config" / "dev.quillory.app";
    std::filesystem::create_directories(state);
    std::ofstream(state / "account.json") << R"({"server": ")" << account_->url() << "\", " << setup.account << "}";
    std::ofstream(state / "config.json") << R"({"port_mapping": false, "device_name": ")" << name << "\""
                                         << (setup.config.empty() ? "" : ", " + setup.config) << "}";
    return std::make_unique<AppDriver>(AppDriverOptions{
        .exe = setup.exe.empty() ? std::string(QUILLORY_APP_EXE) : setup.exe,
        .display = setup.display.empty() ? xvfb_->display() : setup.display,
        .bus = bus_->address(),
        .dir = dir,
        .env = std::move(env),
        .args = setup.args});
  }
  std::unique_ptr<AppDriver> app(const std::string& name, const std::string& account) {
    return app(name, AppSetup{.account = account});
  }

  // A private X server of `geometry` for the host, so that neither app's windows lie over the
  // other's (there is no window manager to keep them apart) and the host captures only its own;
  // its display name, empty when it did not start.
  std::string host_screen(const std::string& geometry = "1280x720x24") {
    auto x = Xvfb::start(geometry);
    if (!x) {
      ADD_FAILURE() << x.error();
      return {};
    }
    host_xvfb_ = std::make_unique<Xvfb>(std::move(*x));
    return host_xvfb_->display();
  }

  // The display name of the host's own screen; after host_screen.
  const std::string& host_display() const { return host_xvfb_->display(); }

  // The host started signed in and online; its grouped id in host_id_. (In
  // guest mode the guest panel tells the id, in [data-guest-id], in place of
  // the Connect view.)
  void start_host(AppSetup setup = {}) {
    ASSERT_NO_FATAL_FAILURE(launch_host(std::move(setup)));
    ASSERT_NO_FATAL_FAILURE(host_online());
  }
  // The halves of start_host, for a viewer that starts beside it: the host
  // launched and its main window on the screen, then booted and online.
  void launch_host(AppSetup setup = {}) {
    if (setup.account.empty()) setup.account = R"("token": "tok-host")";
    host_ = app("host", setup);
    ASSERT_TRUE(host_->launch()) << slurp(host_->output());
    ASSERT_TRUE(host_->shown()) << "the host's window never showed" << slurp(host_->output());
  }
  void host_online() {
    ASSERT_TRUE(host_->booted()) << slurp(host_->output());
    auto shown = wait_for(*host_, "main", R"(
      return document.querySelector('[data-host-status="online"]') ? document.querySelector('[data-identity]').textContent.trim() : null;
    )");
    ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(host_->output());
    host_id_ = shown["ok"].get<std::string>();
  }

  // The signed-in viewer started and online.
  void start_viewer(AppSetup setup = {}) {
    ASSERT_NO_FATAL_FAILURE(launch_viewer(std::move(setup)));
    ASSERT_NO_FATAL_FAILURE(viewer_online());
  }
  void launch_viewer(AppSetup setup = {}) {
    if (setup.account.empty()) setup.account = R"("token": "tok")";
    viewer_ = app("viewer", setup);
    ASSERT_TRUE(viewer_->launch()) << slurp(viewer_->output());
  }
  void viewer_online() {
    ASSERT_TRUE(viewer_->booted()) << slurp(viewer_->output());
    auto online = wait_for(*viewer_, "main", "return !!document.querySelector('[data-host-status=\"online\"]');");
    ASSERT_TRUE(online.contains("ok")) << online.dump() << slurp(viewer_->output());
  }

  // Both signed in and online. They start side by side: the viewer is
  // launched once the host's window is on the screen, so that the viewer's
  // window lies over the host's as when the host is waited for.
  void start_both(AppSetup host = {}, AppSetup viewer = {}) {
    ASSERT_NO_FATAL_FAILURE(launch_host(std::move(host)));
    ASSERT_NO_FATAL_FAILURE(launch_viewer(std::move(viewer)));
    ASSERT_NO_FATAL_FAILURE(host_online());
    ASSERT_NO_FATAL_FAILURE(viewer_online());
  }

  // The host started on a screen of its own (host_screen; its display name
  // in host_display()) and a viewer that plays in its page (no native
  // player), both signed in and online.
  void start_in_page_pair() {
    const auto screen = host_screen();
    ASSERT_FALSE(screen.empty());
    ASSERT_NO_FATAL_FAILURE(start_both({.display = screen}, {.config = R"("native_video": false)"}));
  }

  // Types the host's id into the viewer's field with real keys and connects with Enter.
  void type_and_connect() {
    auto where = viewer_->script("main", R"(
      const at = (s) => { const r = document.querySelector(s).getBoundingClientRect();
                          return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)]; };
      return { field: at('#home-target') };
    )");
    ASSERT_TRUE(where.contains("ok")) << where.dump();
    ASSERT_TRUE(viewer_->click(where["ok"]["field"][0], where["ok"]["field"][1]));
    // Without a window manager the host's window may lie over the viewer's: the field takes the
    // focus from the page as well, the keys then go to the focused window.
    viewer_->script("main", "document.querySelector('#home-target').focus(); return true;");
    for (char c : host_id_) {
      if (c != ' ') {
        ASSERT_TRUE(viewer_->key(std::string(1, c)));
      }
    }
    auto typed = wait_for(*viewer_, "main", "const v = document.querySelector('#home-target').value; return v.length === 11 ? v : null;", 20);
    ASSERT_TRUE(typed.contains("ok")) << typed.dump();
    EXPECT_EQ(typed["ok"], host_id_);
    ASSERT_TRUE(viewer_->key("Return"));
  }

  // Presses `button` ("allow" or "deny") in the host's approval window once it is armed. The press
  // closes the window, so it runs after the script has answered: else the answer can be lost with the
  // window and the retry finds no window.
  void decide(const std::string& button) {
    const auto label = approval_window(*host_);
    ASSERT_FALSE(label.empty()) << viewer_->script("main", "return { tabs: [...document.querySelectorAll('[data-tab]')].map((t) => t.dataset.tab + ':' + (t.dataset.phase ?? '')), flash: document.querySelector('[data-flash]')?.textContent ?? null, value: document.querySelector('#home-target')?.value };").dump()
                                << logs();
    auto pressed = wait_for(*host_, label,
                            "const w = document.querySelector('[data-window=\"approval\"][data-armed=\"true\"]');"
                            "if (!w) return null; const b = w.querySelector('[data-" + button + "]');"
                            "if (!b) return null; setTimeout(() => b.click(), 0); return true;",
                            20);
    ASSERT_TRUE(pressed.contains("ok")) << pressed.dump() << logs();
  }

  // Waits until the viewer's session tab is active and its page draws the host's screen (the
  // in-page player has a picture); fails the test otherwise.
  void wait_for_page_drawing() {
    auto drawing = wait_for(*viewer_, "main", R"(
      return !!document.querySelector('[data-tab][data-phase="active"]')
        && !!document.querySelector('[data-session-view][data-path="page"][data-has-video="true"]');
    )");
    ASSERT_EQ(drawing.value("ok", nlohmann::json()), true) << drawing.dump() << logs();
  }

  // Closes the viewer's session tab and waits until the host lists no session; fails the test otherwise.
  void close_tab_until_ended() {
    ASSERT_TRUE(click(*viewer_, "main", "[data-tab-close]").contains("ok"));
    auto ended = wait_for(*host_, "main", R"(
      const r = JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(
          JSON.stringify({ cmd: 'list_connections', args: {} })));
      return !!r.ok && r.ok.length === 0;
    )", 40);
    ASSERT_EQ(ended.value("ok", nlohmann::json()), true) << ended.dump() << logs();
  }

  // A host in guest mode whose guest panel set `password` (typed with blanks around) as the
  // default password; its grouped id in host_id_.
  void start_guest_host(const std::string& password) {
    host_ = app("host", R"("guest": true)");
    ASSERT_TRUE(host_->start()) << slurp(host_->output());
    auto id = wait_for(*host_, "main", R"(
      const id = document.querySelector('[data-guest-id]')?.textContent.trim() ?? '';
      return /^\d{3} \d{3} \d{3}$/.test(id) ? id : null;
    )");
    ASSERT_TRUE(id.contains("ok")) << id.dump() << logs();
    host_id_ = id["ok"].get<std::string>();
    ASSERT_TRUE(click(*host_, "main", "[data-default-pw-set]").contains("ok"));
    auto saved = wait_for(*host_, "main", std::string(R"(
      const field = document.querySelector('[data-default-pw-input]');
      if (field) {
        field.value = '  )") + password + R"(  ';
        field.dispatchEvent(new Event('input', { bubbles: true }));
        const save = document.querySelector('[data-default-pw-form] [type="submit"]');
        if (!save.disabled) save.click();
      }
      return !!document.querySelector('[data-default-pw-value]');
    )", 40);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump() << logs();
  }

  // host_id_ without its blanks.
  std::string host_digits() const {
    std::string digits;
    for (char c : host_id_)
      if (c != ' ') digits += c;
    return digits;
  }
  // The one-time password the host's page shows once it has one; empty (and a failure) without one.
  std::string one_time_password() {
    auto shown = wait_for(*host_, "main", R"(
      const p = document.querySelector('[data-password]')?.textContent.trim() ?? '';
      return p && p !== '—' ? p : null;
    )");
    if (!shown.contains("ok") || !shown["ok"].is_string()) {
      ADD_FAILURE() << shown.dump() << logs();
      return {};
    }
    return shown["ok"].get<std::string>();
  }
  // The host's recording of an incoming session, as host_recordings lists it, in `out` once it
  // writes its file; fails the test otherwise.
  void wait_for_host_recording(nlohmann::json& out) {
    auto writing = wait_for(*host_, "main", R"(
      const raw = await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'host_recordings', args: {} }));
      const list = (typeof raw === 'string' ? JSON.parse(raw) : raw).ok;
      return list.length === 1 && list[0].host && list[0].file ? list[0] : null;
    )", 40);
    ASSERT_TRUE(writing.contains("ok") && writing["ok"].is_object()) << writing.dump() << logs();
    out = writing["ok"];
  }
  // The state folder of the app named `name`.
  std::filesystem::path state_dir(const std::string& name) const {
    return tmp_.path() / name / "home" / ".config" / "dev.quillory.app";
  }
  // Gives app `name` the identity of `seed` before it starts; its public key in hex.
  std::string give_identity(const std::string& name, std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(seed);
    std::filesystem::create_directories(state_dir(name));
    std::ofstream(state_dir(name) / "identity.key", std::ios::binary)
        .write(reinterpret_cast<const char*>(secret.data()), secret.size());
    std::filesystem::permissions(state_dir(name) / "identity.key", std::filesystem::perms::owner_read |
                                                                       std::filesystem::perms::owner_write);
    const auto id = quillory_core::crypto::Identity::from_secret_bytes(secret);
    return quillory_base::text::hex_encode(id.public_key);
  }

  // The home folder of the app named `name`.
  std::filesystem::path home(const std::string& name) const { return tmp_.path() / name / "home"; }

  // The host's first incoming session once it lists one; fails the test without one.
  void incoming_sid(std::uint64_t& sid) {
    auto rows = wait_for(*host_, "main", R"(
      const r = JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(
          JSON.stringify({ cmd: 'list_connections', args: {} })));
      return r.ok && r.ok.length ? r.ok : null;
    )");
    ASSERT_TRUE(rows.contains("ok")) << rows.dump() << logs();
    sid = rows["ok"][0]["sid"];
  }

  // Puts the host's file `path` into the share box of its session `sid` (the picker is a desktop
  // portal, so the path goes in directly); the command's answer.
  nlohmann::json host_box_add(std::uint64_t sid, const std::filesystem::path& path) {
    return host_->script("main",
                         "return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage("
                         "JSON.stringify({ cmd: 'box_add', args: { host: true, id: " +
                             std::to_string(sid) + ", paths: [" + nlohmann::json(path.string()).dump() + "] } })));");
  }

  // Both apps' output, for failure messages.
  std::string logs() const {
    std::string out;
    if (viewer_) out += "\n---- viewer\n" + slurp(viewer_->output());
    if (host_) out += "\n---- host\n" + slurp(host_->output());
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<Xvfb> host_xvfb_;
  std::unique_ptr<relay::RelayDouble> relay_;
  std::unique_ptr<account::AccountDouble> account_;
  std::shared_ptr<account::RelayRoutes> routes_;
  std::unique_ptr<AppDriver> host_, viewer_;
  std::string host_id_;
};

}  // namespace quillory_testing
