// The host's terminal policy and gate, the "terminal" feature, and the
// per-session handler on a real terminal service with a real shell: opens
// reported, a change of rights closing an open terminal with its reason, a
// refusal reaching both the viewer and the UI, and the end of the session.
#include "app/host/terminal_host/terminal_host.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"

namespace quillory::terminal_host {
namespace {

namespace data = quillory_core::service::wire::data;
namespace pty = quillory_core::terminal::pty;
using quillory_testing::eventually;

constexpr std::uint64_t kSid = 7;

struct Case {
  const char* what;
  bool record = true;
  bool view_only = false;
  bool no_files = false;
  bool game = false;
  bool allow_terminal = true;
  bool guest_terminal = false;
  bool guest = false;
  std::optional<std::string> want;
};

void set_up(state::AppState& st, const Case& c) {
  {
    std::lock_guard lock(st.config_mu);
    st.config.allow_terminal = c.allow_terminal;
    st.config.guest_terminal = c.guest_terminal;
  }
  std::lock_guard lock(st.connections_mu);
  st.connections.clear();
  if (!c.record) return;
  auto info = state::ConnInfo::admitted("Ann", c.view_only, c.no_files);
  info.mode = c.game ? state::ConnMode::Game : state::ConnMode::Remote;
  st.connections.insert_or_assign(kSid, std::move(info));
}

TEST(TerminalPolicy, TheFirstMatchingRowGivesTheReason) {
  const Case cases[] = {
      {.what = "allowed", .want = std::nullopt},
      {.what = "no record", .record = false, .view_only = true, .want = "session"},
      {.what = "view-only before game", .view_only = true, .game = true, .want = "view-only"},
      {.what = "view-only before member", .view_only = true, .no_files = true, .want = "view-only"},
      {.what = "member", .no_files = true, .game = true, .want = "not-allowed"},
      {.what = "game", .game = true, .allow_terminal = false, .want = "game"},
      {.what = "off", .allow_terminal = false, .want = "off"},
      {.what = "guest reads guest_terminal only", .allow_terminal = true, .guest_terminal = false, .guest = true,
       .want = "off"},
      {.what = "guest allowed", .allow_terminal = false, .guest_terminal = true, .guest = true, .want = std::nullopt},
      {.what = "guest_terminal alone does not open a signed-in host", .allow_terminal = false, .guest_terminal = true,
       .want = "off"},
  };
  state::AppState st;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_up(st, c);
    EXPECT_EQ(session_policy(st, kSid, c.guest), c.want);
  }
}

TEST(TerminalPolicy, TheFeatureFollowsTheGate) {
  struct Row {
    bool allow_terminal, guest_terminal, guest, listed;
  };
  const Row rows[] = {{true, false, false, true},
                      {false, true, false, false},
                      {true, false, true, false},
                      {false, true, true, true}};
  state::AppState st;
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.allow_terminal << r.guest_terminal << r.guest);
    set_up(st, {.what = "", .allow_terminal = r.allow_terminal, .guest_terminal = r.guest_terminal});
    std::vector<std::string> features{"audio"};
    add_feature(st, r.guest, features);
    const std::vector<std::string> want =
        r.listed ? std::vector<std::string>{"audio", "terminal"} : std::vector<std::string>{"audio"};
    EXPECT_EQ(features, want);
    EXPECT_EQ(allowed(st, r.guest), r.listed ? std::nullopt : std::optional<std::string>("off"));
  }
}

// The UI events one handler raised, as their JSON texts.
struct Events {
  std::mutex mu;  // guards list
  std::vector<std::string> list;
  bool has(const std::string& json) {
    std::lock_guard lock(mu);
    return std::find(list.begin(), list.end(), json) != list.end();
  }
};

std::string access(const char* kind, std::uint32_t term, const char* reason) {
  return std::string(R"({"sid":7,"peer":"Ann","kind":")") + kind + R"(","term":)" + std::to_string(term) +
         R"(,"reason":")" + reason + R"("})";
}

TEST(TerminalHandler, ReportsOpensClosesAndRefusalsOfARealShell) {
  rt::Runtime runtime({.worker_threads = 1, .name = "term-host"});
  state::AppState st;
  set_up(st, {.what = "allowed"});
  auto events = std::make_shared<Events>();
  auto [outbox, to_viewer] = rt::Channel<wire::DataMsg>::bounded(256);
  auto handler = host_handler({.state = &st,
                               .peer = "Ann",
                               .sid = kSid,
                               .outbox = outbox,
                               .executor = runtime.executor(),
                               .emit =
                                   [events](std::string_view name, std::string payload) {
                                     if (name != "terminal-access") return;
                                     std::lock_guard lock(events->mu);
                                     events->list.push_back(std::move(payload));
                                   },
                               .is_guest = [] { return false; },
                               .spawn = [](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
                                 return pty::PtyProc::spawn({.program = "/bin/cat", .args = {}, .env = {}, .cwd = {}},
                                                            cols, rows, std::move(wake));
                               }});

  // An allowed open.
  handler(data::TermOpen{.id = 1, .cols = 80, .rows = 24});
  ASSERT_TRUE(eventually([&] { return events->has(access("open", 1, "")); }));

  // The rights change while it is open: the viewer is told to close it with
  // the new reason.
  {
    std::lock_guard lock(st.connections_mu);
    (void)st.connections.at(kSid).set_view_only(true);
  }
  std::vector<data::TermClose> told;
  const auto closes = [&] {
    while (auto m = to_viewer.try_recv())
      if (const auto* c = std::get_if<data::TermClose>(&*m)) told.push_back(*c);
    return told;
  };
  const auto told_of = [&](std::uint32_t id, const std::string& reason) {
    for (const auto& c : closes())
      if (c.id == id && c.reason == reason) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return told_of(1, "view-only"); }));

  // The record is gone: the next open is refused, to the viewer as well.
  {
    std::lock_guard lock(st.connections_mu);
    st.connections.clear();
  }
  handler(data::TermOpen{.id = 2, .cols = 80, .rows = 24});
  ASSERT_TRUE(eventually([&] { return events->has(access("refused", 2, "session")); }));
  ASSERT_TRUE(eventually([&] { return told_of(2, "session"); }));

  // The session ends: the terminal still present is reported closed.
  handler = nullptr;
  EXPECT_TRUE(eventually([&] { return events->has(access("close", 1, "session")); }));
}

}  // namespace
}  // namespace quillory::terminal_host
