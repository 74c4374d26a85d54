// The whole app as a host: it goes online through the relay double (relay access from the
// account double) and its Connect view shows the grouped device id and the one-time password,
// and its local network's address also where that network has no default route;
// a viewer connecting to it is let in or turned away in the host's approval window. Let in, it
// moves to a window of its own and back, and the host's Connections view lists it, sets it
// view-only, chats with it and disconnects it. A host in guest mode lets a viewer in with the
// default password of its guest panel.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/gateways/router_netns.h"

namespace {

using quillory_testing::AppDriver;
using quillory_testing::click;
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
  auto host = app("host", R"("token": "tok-host")");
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

  // The suite's network has no route for the LAN beacon's group: the LAN section says that the
  // scan is off and why, instead of scanning for ever.
  auto lan = wait_for(*host, "main", "return document.querySelector('[data-lan-off]')?.textContent.trim() ?? null;", 20);
  ASSERT_TRUE(lan.contains("ok")) << lan.dump() << slurp(host->output());
  EXPECT_TRUE(lan["ok"].get<std::string>().starts_with("The network scan is off: LAN discovery could not start"))
      << lan.dump();
  EXPECT_NE(slurp(host->output()).find("LAN discovery failed to start"), std::string::npos);
  EXPECT_EQ(host->script("main", "return document.querySelectorAll('[data-lan-scanning]').length;").value("ok", -1), 0);
}

// A network with an address of its own but no default route: the Connect view shows that
// address with the app's port, and the LAN section still says that the scan is off.
TEST_F(ConnectView, WithoutADefaultRouteTheHostShowsItsLocalNetworksAddress) {
  auto lan = quillory_testing::gateways::add_veth_lan("qlan71", "10.71.4.2/24", "");
  ASSERT_TRUE(lan) << lan.error();
  auto host = app("host", R"("token": "tok-host")");
  ASSERT_TRUE(host->start()) << slurp(host->output());
  auto online = wait_for(*host, "main", "return !!document.querySelector('[data-host-status=\"online\"]');");
  ASSERT_EQ(online.value("ok", nlohmann::json()), true) << online.dump() << slurp(host->output());
  auto address = wait_for(*host, "main", "return document.querySelector('[data-address]')?.textContent.trim() || null;", 20);
  ASSERT_TRUE(address.contains("ok")) << address.dump() << slurp(host->output());
  EXPECT_TRUE(std::regex_match(address["ok"].get<std::string>(), std::regex(R"(10\.71\.4\.2:\d+)"))) << address.dump();
  auto off = wait_for(*host, "main", "return document.querySelector('[data-lan-off]')?.textContent.trim() ?? null;", 20);
  ASSERT_TRUE(off.contains("ok")) << off.dump() << slurp(host->output());
  EXPECT_TRUE(off["ok"].get<std::string>().starts_with("The network scan is off: LAN discovery could not start")) << off.dump();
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
  auto video = wait_for(*viewer_, label, "return !!document.querySelector('[data-window=\"session\"] [data-session-view][data-has-video=\"true\"]');");
  EXPECT_EQ(video.value("ok", nlohmann::json()), true) << video.dump() << logs();
  EXPECT_GT(viewer_->screenshot(label).size(), 100u);

  ASSERT_TRUE(click(*viewer_, label, "[data-return-main]").contains("ok"));
  auto back = wait_for(*viewer_, "main", R"(
    const t = document.querySelector('[data-tab]:not([data-tab="home"])');
    return t && !t.hasAttribute('data-detached') && t.querySelector('[role="tab"]').getAttribute('aria-selected') === 'true' &&
           !!document.querySelector('[data-layer]:not([hidden]) [data-session-view]');
  )");
  EXPECT_TRUE(back.contains("ok")) << back.dump() << slurp(viewer_->output());
}

TEST_F(ConnectEndToEnd, TheHostsConnectionsViewListsTheViewerSetsViewOnlyChatsAndDisconnects) {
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
  auto hint = wait_for(*viewer_, "main", "return document.querySelector('[data-session-view] [data-view-only]')?.textContent.trim() ?? null;");
  EXPECT_EQ(hint.value("ok", nlohmann::json()), "The host allows viewing only.") << hint.dump();

  // A line from the host's chat dialog reaches the viewer's chat panel.
  ASSERT_TRUE(click(*host_, "main", "[data-incoming] [data-chat-open]").contains("ok"));
  auto sent = wait_for(*host_, "main", R"(
    const dialog = document.querySelector('[data-chat-dialog]');
    const input = dialog?.querySelector('[data-chat-input]');
    if (!input) return null;
    input.value = 'hello from the host'; input.dispatchEvent(new Event('input', { bubbles: true }));
    const send = dialog.querySelector('button[type="submit"]');
    if (send.disabled) return null;
    send.click();
    return true;
  )", 20);
  ASSERT_EQ(sent.value("ok", nlohmann::json()), true) << sent.dump();
  auto got = wait_for(*viewer_, "main", R"(
    const lines = [...document.querySelectorAll('[data-chat-line][data-me="false"]')].map((l) => l.textContent);
    if (lines.some((l) => l.includes('hello from the host'))) return lines;
    if (!document.querySelector('[data-chat-input]')) document.querySelector('[data-bar="chat"]')?.click();
    return null;
  )", 40);
  EXPECT_TRUE(got.contains("ok")) << got.dump() << logs();
  ASSERT_TRUE(wait_for(*host_, "main", R"(
    if (!document.querySelector('[data-chat-dialog]')) return true;
    document.querySelector('[data-chat-dialog]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return null;
  )", 20).contains("ok"));

  ASSERT_TRUE(click(*host_, "main", "[data-incoming] [data-disconnect]").contains("ok"));
  auto ended = wait_for(*viewer_, "main", "return !document.querySelector('[data-tab][data-phase]');");
  EXPECT_TRUE(ended.contains("ok")) << ended.dump() << slurp(viewer_->output());
  auto gone = wait_for(*host_, "main", "return !document.querySelector('[data-incoming]');");
  EXPECT_TRUE(gone.contains("ok")) << gone.dump();
}

// A host in guest mode: the default password set in its guest panel (typed with blanks around,
// kept trimmed) lets a viewer started with the host's id and that password in, without a prompt
// and without asking the host.
TEST_F(ConnectEndToEnd, TheDefaultPasswordOfTheGuestPanelLetsAViewerIn) {
  constexpr const char* kDefaultPassword = "helper pass 9Lm";
  ASSERT_NO_FATAL_FAILURE(start_guest_host(kDefaultPassword));
  std::string digits;
  for (char c : host_id_)
    if (c != ' ') digits += c;
  ASSERT_NO_FATAL_FAILURE(start_viewer({.args = {"--connect", digits, "--connect-pw", kDefaultPassword, "--nofullscreen"}}));
  auto active = wait_for(*viewer_, "main", "return !!document.querySelector('[data-tab][data-phase=\"active\"]');");
  EXPECT_EQ(active.value("ok", nlohmann::json()), true) << active.dump() << logs();
  EXPECT_EQ(viewer_->script("main", "return !!document.querySelector('[data-password-prompt]');").value("ok", nlohmann::json()),
            false);
  for (int window = 0; window < 8; window++)
    EXPECT_FALSE(host_->script("approve-" + std::to_string(window), "return true;").contains("ok")) << window;
  EXPECT_EQ(logs().find(kDefaultPassword), std::string::npos);
}

}  // namespace
