// The viewer's terminal: the commands' texts on plays of every kind, the
// input decoding, the commands that never fail, the close of every terminal
// of a play when its window goes, and the window itself on the real shell
// under a private X server (one per id, raised again, any peer name read
// back intact from the page).
#include "app/viewer/remote_terminal/remote_terminal.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/web_view_test_support.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/terminal/host.h"
#include "testing/eventually.h"
#include "testing/webkit_suite.h"
#include "testing/webview.h"

namespace quillory::remote_terminal {
namespace {

namespace data = wire::data;
namespace assets = shell::assets;
using quillory_testing::eventually;
using quillory_testing::spin_until;

// Plays with or without the host's feature, view-only or not, each with a
// real terminal client whose messages to the host the test reads.
class Plays : public testing::Test {
 protected:
  void add_play(std::uint64_t id, bool feature, bool view_only) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(64);
    state::PlaySession play{.sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
    play.host_terminal = feature;
    play.view_only = view_only;
    play.terminal = start_client({}, id, std::move(tx), runtime_.executor());
    std::lock_guard lock(state_.plays_mu);
    state_.plays.insert_or_assign(id, std::move(play));
    to_host_.insert_or_assign(id, std::move(rx));
  }
  // A play whose terminal client talks to a real terminal service running
  // /bin/cat, through the same routing the play's session loop uses.
  void add_linked_play(std::uint64_t id) {
    auto [to_host_tx, to_host_rx] = rt::Channel<wire::DataMsg>::bounded(64);
    auto [to_viewer_tx, to_viewer_rx] = rt::Channel<wire::DataMsg>::bounded(64);
    state::PlaySession play{.sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
    play.host_terminal = true;
    play.terminal = start_client({}, id, std::move(to_host_tx), runtime_.executor());
    {
      std::lock_guard lock(state_.plays_mu);
      state_.plays.insert_or_assign(id, std::move(play));
    }
    quillory_core::terminal::host::HostConfig config;
    config.policy = [] { return std::optional<std::string>(); };
    config.spawn = [](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
      return quillory_core::terminal::pty::PtyProc::spawn({.program = "/bin/cat", .args = {}, .env = {}, .cwd = {}}, cols,
                                                         rows, std::move(wake));
    };
    config.event = [seen = host_seen_](quillory_core::terminal::host::HostEvent e) {
      std::lock_guard lock(seen->mu);
      seen->events.push_back(std::move(e));
    };
    host_.emplace(quillory_core::terminal::host::TerminalHost::start(runtime_.executor(), std::move(config),
                                                                      std::move(to_viewer_tx)));
    pumps_.push_back(rt::spawn(runtime_, pump(std::move(to_host_rx), [this](wire::DataMsg m) { host_->on_msg(std::move(m)); }),
                               "to-host"));
    pumps_.push_back(rt::spawn(runtime_,
                               pump(std::move(to_viewer_rx),
                                    [this, id](wire::DataMsg m) { on_client_msg(state_, id, std::move(m)); }),
                               "to-viewer"));
  }
  static boost::asio::awaitable<void> pump(rt::Receiver<wire::DataMsg> rx, std::function<void(wire::DataMsg)> deliver) {
    while (auto m = co_await rx.recv()) deliver(std::move(*m));
  }
  // How many of the host's events are of kind `E`.
  template <class E>
  std::size_t host_events() {
    std::lock_guard lock(host_seen_->mu);
    return std::count_if(host_seen_->events.begin(), host_seen_->events.end(),
                         [](const auto& e) { return std::holds_alternative<E>(e.event); });
  }

  // The TermClose ids play `id` has sent so far.
  std::set<std::uint32_t> closes(std::uint64_t id) {
    auto& rx = to_host_.at(id);
    while (auto m = rx.try_recv()) {
      if (const auto* c = std::get_if<data::TermClose>(&*m)) closed_[id].insert(c->id);
    }
    return closed_[id];
  }

  rt::Runtime runtime_{{.worker_threads = 1, .name = "term"}};
  state::AppState state_;
  TerminalOnlyTable only_;  // no terminal-only sessions
  std::map<std::uint64_t, rt::Receiver<wire::DataMsg>> to_host_;
  std::map<std::uint64_t, std::set<std::uint32_t>> closed_;
  struct HostSeen {
    std::mutex mu;  // guards events
    std::vector<quillory_core::terminal::host::HostEvent> events;
  };
  std::shared_ptr<HostSeen> host_seen_ = std::make_shared<HostSeen>();
  std::optional<quillory_core::terminal::host::TerminalHost> host_;
  std::vector<rt::Task<void>> pumps_;  // last: they go first
};

TEST_F(Plays, TheSessionErrorsWordForWord) {
  add_play(1, false, true);  // no feature comes before view-only
  add_play(2, true, true);
  add_play(3, true, false);
  struct Row {
    std::uint64_t id;
    std::string want;
  };
  const Row rows[] = {{1, "This computer has no remote terminal."},
                      {2, "The host allows viewing only."},
                      {99, "the session is not connected"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(terminal_open(state_, only_, r.id, 80, 24), std::unexpected(r.want));
    EXPECT_EQ(terminal_input(state_, only_, r.id, 1, "aGk="), std::unexpected(r.want));
    EXPECT_EQ(terminal_resize(state_, only_, r.id, 1, 100, 30), std::unexpected(r.want));
  }
  // The fifth terminal of one session.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(terminal_open(state_, only_, 3, 80, 24));
  EXPECT_EQ(terminal_open(state_, only_, 3, 80, 24), std::unexpected(std::string("This session has 4 terminals open.")));
}

TEST_F(Plays, InputIsStrictCanonicalBase64) {
  add_play(3, true, false);
  const auto term = terminal_open(state_, only_, 3, 80, 24);
  ASSERT_TRUE(term);
  EXPECT_TRUE(terminal_input(state_, only_, 3, *term, ""));
  EXPECT_TRUE(terminal_input(state_, only_, 3, *term, "aGk="));
  for (const char* bad : {"aGk", "aGl=", "a*k=", "aG k=", "===="}) {
    SCOPED_TRACE(bad);
    const auto r = terminal_input(state_, only_, 3, *term, bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
  // Even a session that does not exist hears of bad input first.
  EXPECT_NE(terminal_input(state_, only_, 99, 1, "aGk"), std::unexpected(std::string(kNotConnected)));
}

TEST_F(Plays, ConsumedAndCloseNeverFail) {
  add_play(1, false, true);
  terminal_consumed(state_, only_, 99, 1, 10);
  terminal_close(state_, only_, 99, 1);
  terminal_consumed(state_, only_, 1, 5, 10);
  terminal_close(state_, only_, 1, 5);
  EXPECT_TRUE(closes(1).empty());
}

TEST_F(Plays, ClosingTheWindowClosesEveryTerminalOfThePlayOnTheHost) {
  using HostEvent = quillory_core::terminal::host::HostEvent;
  add_linked_play(3);
  add_play(4, true, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(terminal_open(state_, only_, 3, 80, 24));
  ASSERT_TRUE(terminal_open(state_, only_, 4, 80, 24));
  ASSERT_TRUE(eventually([&] { return host_events<HostEvent::Opened>() == 3; }));
  window_closed(state_, only_, 3);
  EXPECT_TRUE(eventually([&] { return host_events<HostEvent::Closed>() == 3; }));
  {
    std::lock_guard lock(host_seen_->mu);
    for (const auto& e : host_seen_->events)
      if (const auto* c = std::get_if<HostEvent::Closed>(&e.event)) EXPECT_EQ(c->reason, "closed") << c->id;
  }
  EXPECT_TRUE(closes(4).empty());  // the other play's terminal stays
}

// The script is the codec's text: the line separators that would end a
// script line are escaped, everything else is read back by the page below.
TEST(TerminalPlan, LabelTitleAndScriptFromTheCodec) {
  const auto p = plan(12, "Office \"A\" </script>\u2028", true, "Quillory \u2014 Terminal");
  EXPECT_EQ(p.label, "terminal-12");
  EXPECT_EQ(p.title, "Quillory \u2014 Terminal \u2014 Office \"A\" </script>\u2028");
  EXPECT_EQ(p.script.find("\u2028"), std::string::npos);
  EXPECT_TRUE(p.script.starts_with(R"(window.__TERMINAL__={"id":12,"peer":"Office \"A\" )")) << p.script;
  EXPECT_TRUE(p.script.ends_with(R"(,"standalone":true};)")) << p.script;
}

class TerminalWindow : public quillory_testing::WebKitSuite {
 protected:
  void SetUp() override { make_app(app_); }
  void TearDown() override { app_.reset(); }

  WebKitWebView* loaded(const std::string& label) {
    EXPECT_TRUE(spin_until([&] { return app_->has_window(label); })) << label;
    WebKitWebView* view = app_->web_view(label);
    if (view == nullptr) return nullptr;
    EXPECT_TRUE(shell::test::page_loaded(view));
    return view;
  }
  std::size_t terminal_windows() {
    std::size_t n = 0;
    for (const auto& l : app_->labels()) n += l.starts_with("terminal-") ? 1 : 0;
    return n;
  }

  std::unique_ptr<shell::App> app_;
};

TEST_F(TerminalWindow, OneWindowPerIdRaisedOnTheSecondCall) {
  open_window(*app_, 3, "Office", false);
  WebKitWebView* view = loaded("terminal-3");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(app_->url("terminal-3").value_or(""), std::string(assets::kStartUrl) + "index.html");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(app_->gtk_window("terminal-3")), &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(kWidth, kHeight));
  const nlohmann::json first = {{"id", 3}, {"peer", "Office"}, {"standalone", false}};
  EXPECT_EQ(quillory_testing::page_json(view, "return window.__TERMINAL__;"), first);

  ASSERT_TRUE(app_->hide("terminal-3"));
  open_window(*app_, 3, "Elsewhere", true);
  EXPECT_TRUE(spin_until([&] { return app_->is_visible("terminal-3").value_or(false); }));
  EXPECT_EQ(terminal_windows(), 1u);
  EXPECT_EQ(quillory_testing::page_json(view, "return window.__TERMINAL__;"), first);

  close_window(*app_, 3);
  EXPECT_TRUE(spin_until([&] { return !app_->has_window("terminal-3"); }));
}

TEST_F(TerminalWindow, AnyPeerNameReachesThePageIntact) {
  const std::string peers[] = {
      "say \"hi\" \\ there",
      "line\u2028break\u2029end",
      "\";window.__owned=1;//\n</script>",
      "",
  };
  std::uint64_t id = 20;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer);
    open_window(*app_, id, peer, true);
    WebKitWebView* view = loaded(label_of(id));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(quillory_testing::page_json(
                  view, "return [window.__TERMINAL__.peer, window.__TERMINAL__.standalone, window.__owned ?? null];"),
              (nlohmann::json{peer, true, nullptr}));
    ++id;
  }
}

}  // namespace
}  // namespace quillory::remote_terminal
