// The whole app as a host: it goes online through the relay double (guest access from the
// account double) and its Connect view shows the grouped device id and the one-time password.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "testing/account/account_double.h"
#include "testing/account/relay_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/relay/relay_double.h"
#include "testing/temp_dir.h"

namespace {

namespace relay_double = quillory_testing::relay;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

class ConnectView : public quillory_testing::DesktopSuite {
 protected:
  void SetUp() override {
    auto relay = relay_double::RelayDouble::start();
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    auto account = quillory_testing::account::AccountDouble::start();
    ASSERT_TRUE(account) << account.error();
    account_ = std::move(*account);
    routes_ = quillory_testing::account::install_relay_routes(
        *account_, {.address = "127.0.0.1:" + std::to_string(relay_->addr().port())});
  }

  // An app whose account file says `members` (guest mode or a session) with the double's server.
  std::unique_ptr<AppDriver> app(const std::string& name, const std::string& members) {
    const auto dir = tmp_.path() / name;
    const auto state = dir / "home" / ".config" / "dev.quillory.app";
    std::filesystem::create_directories(state);
    std::ofstream(state / "account.json") << R"({"server": ")" << account_->url() << "\", " << members << "}";
    std::ofstream(state / "config.json") << R"({"port_mapping": false, "device_name": ")" << name << "\"}";
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE,
        .display = xvfb_->display(),
        .bus = bus_->address(),
        .dir = dir,
        .env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR, std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES},
        .args = {}});
  }

  quillory_testing::TempDir tmp_;
  std::unique_ptr<relay_double::RelayDouble> relay_;
  std::unique_ptr<quillory_testing::account::AccountDouble> account_;
  std::shared_ptr<quillory_testing::account::RelayRoutes> routes_;
};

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

// Polls `body` in window `label` of `a` until it answers {"ok": true-ish value}; the last answer.
nlohmann::json wait_for(AppDriver& a, const std::string& label, const std::string& body, int tries = 120) {
  nlohmann::json answer;
  for (int i = 0; i < tries; i++) {
    answer = a.script(label, body);
    if (answer.contains("ok") && !answer["ok"].is_null() && answer["ok"] != false) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return answer;
}

// The label of the approval window that `host` has open, or empty.
std::string approval_window(AppDriver& host) {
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

class ConnectEndToEnd : public ConnectView {
 protected:
  // The host online, its id; the viewer started on top of it.
  void start_both() {
    host_ = app("host", R"("guest": true)");
    ASSERT_TRUE(host_->start()) << slurp(host_->output());
    auto shown = wait_for(*host_, "main", R"(
      return document.querySelector('[data-host-status="online"]') ? document.querySelector('[data-identity]').textContent.trim() : null;
    )");
    ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(host_->output());
    host_id_ = shown["ok"].get<std::string>();
    viewer_ = app("viewer", R"("token": "tok")");
    ASSERT_TRUE(viewer_->start()) << slurp(viewer_->output());
    auto online = wait_for(*viewer_, "main", "return !!document.querySelector('[data-host-status=\"online\"]');");
    ASSERT_TRUE(online.contains("ok")) << online.dump() << slurp(viewer_->output());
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
                                << slurp(viewer_->output()) << "\n---- host\n" << slurp(host_->output());
    auto pressed = wait_for(*host_, label,
                            "const w = document.querySelector('[data-window=\"approval\"][data-armed=\"true\"]');"
                            "if (!w) return null; const b = w.querySelector('[data-" + button + "]');"
                            "if (!b) return null; setTimeout(() => b.click(), 0); return true;",
                            20);
    ASSERT_TRUE(pressed.contains("ok")) << pressed.dump() << "\n---- viewer\n" << slurp(viewer_->output())
                                        << "\n---- host\n" << slurp(host_->output());
  }

  std::unique_ptr<AppDriver> host_, viewer_;
  std::string host_id_;
};

TEST_F(ConnectEndToEnd, AllowOnTheHostMakesTheViewersTabActive) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto active = wait_for(*viewer_, "main", "return !!document.querySelector('[data-tab][data-phase=\"active\"]');");
  EXPECT_TRUE(active.contains("ok")) << active.dump() << slurp(viewer_->output()) << slurp(host_->output());
}

TEST_F(ConnectEndToEnd, DenyOnTheHostLeavesTheViewerAtConnectionDenied) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("deny"));
  auto flash = wait_for(*viewer_, "main", "return document.querySelector('[data-flash] .flash-text')?.textContent.trim() ?? null;");
  ASSERT_TRUE(flash.contains("ok")) << flash.dump() << slurp(viewer_->output());
  EXPECT_EQ(flash["ok"], "Connection denied.");
}

// Clicks the first element matching `selector` in window `label` after the script has answered
// (a click can close the window that runs the script).
nlohmann::json click(AppDriver& a, const std::string& label, const std::string& selector) {
  return wait_for(a, label,
                  "const el = document.querySelector(" + nlohmann::json(selector).dump() +
                      "); if (!el || el.disabled) return null; setTimeout(() => el.click(), 0); return true;",
                  40);
}

TEST_F(ConnectEndToEnd, MoveToNewWindowAndReturnToMain) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto play = wait_for(*viewer_, "main", R"(
    const v = document.querySelector('[data-layer] [data-session-view]');
    return v && document.querySelector('[data-tab-detach]') ? Number(v.dataset.playId) : null;
  )");
  ASSERT_TRUE(play.contains("ok")) << play.dump() << slurp(viewer_->output());
  const auto label = "session-" + std::to_string(play["ok"].get<int>());

  ASSERT_TRUE(click(*viewer_, "main", "[data-tab-detach]").contains("ok"));
  auto shown = wait_for(*viewer_, label, R"(
    const v = document.querySelector('[data-window="session"] [data-session-view]');
    return v ? { id: v.dataset.playId, path: v.dataset.path, title: document.querySelector('[data-session-title]')?.textContent } : null;
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(viewer_->output());
  EXPECT_EQ(shown["ok"]["id"], std::to_string(play["ok"].get<int>()));
  auto detached = wait_for(*viewer_, "main", "return !!document.querySelector('[data-tab][data-detached]');");
  EXPECT_TRUE(detached.contains("ok")) << detached.dump();
  EXPECT_GT(viewer_->screenshot(label).size(), 100u);

  ASSERT_TRUE(click(*viewer_, label, "[data-return-main]").contains("ok"));
  auto back = wait_for(*viewer_, "main", R"(
    const t = document.querySelector('[data-tab]:not([data-tab="home"])');
    return t && !t.hasAttribute('data-detached') && t.querySelector('[role="tab"]').getAttribute('aria-selected') === 'true' &&
           !!document.querySelector('[data-layer]:not([hidden]) [data-session-view]');
  )");
  EXPECT_TRUE(back.contains("ok")) << back.dump() << slurp(viewer_->output());
}

TEST_F(ConnectEndToEnd, TheHostsConnectionsViewListsTheViewerSetsViewOnlyAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto active = wait_for(*viewer_, "main", "return !!document.querySelector('[data-layer] [data-session-view]');");
  ASSERT_TRUE(active.contains("ok")) << active.dump() << slurp(viewer_->output());

  ASSERT_TRUE(click(*host_, "main", "[data-nav=\"connections\"]").contains("ok"));
  auto line = wait_for(*host_, "main", "return document.querySelector('[data-incoming] [data-row-line]')?.textContent.trim() ?? null;");
  ASSERT_TRUE(line.contains("ok")) << line.dump() << slurp(host_->output());
  EXPECT_TRUE(std::regex_match(line["ok"].get<std::string>(), std::regex(R"(.+ · \d+(s|m))"))) << line.dump();

  ASSERT_TRUE(click(*host_, "main", "[data-incoming] [data-view-only-toggle]").contains("ok"));
  auto view_only = wait_for(*viewer_, "main", "return !!document.querySelector('[data-session-view][data-host-view-only]');");
  EXPECT_TRUE(view_only.contains("ok")) << view_only.dump() << slurp(viewer_->output()) << slurp(host_->output());

  ASSERT_TRUE(click(*host_, "main", "[data-incoming] [data-disconnect]").contains("ok"));
  auto ended = wait_for(*viewer_, "main", "return !document.querySelector('[data-tab][data-phase]');");
  EXPECT_TRUE(ended.contains("ok")) << ended.dump() << slurp(viewer_->output());
  auto gone = wait_for(*host_, "main", "return !document.querySelector('[data-incoming]');");
  EXPECT_TRUE(gone.contains("ok")) << gone.dump();
}

}  // namespace
