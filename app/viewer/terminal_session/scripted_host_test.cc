// Terminal-only sessions against a scripted host on a real node, reached by
// the address of a veth device in the test's own network namespace: the
// host's policy revisions arriving out of order, its silence, a stop while
// the host has not answered yet, and this computer moving to another network.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/account.h"
#include "app/viewer/auth/send_msg_test_support.h"
#include "app/viewer/connect/lan_host_test_support.h"
#include "app/viewer/terminal_session/terminal_session.h"
#include "base/compiler_bugs.h"
#include "base/json/json.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::terminal_session {

// States in failure messages as the UI reads them.
void PrintTo(const ConnState& c, std::ostream* os) { *os << quillory_base::json::write(c); }

namespace {

namespace conn = quillory_core::connection;
namespace service = quillory_core::service;
namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
namespace wire = quillory_core::service::wire;
namespace data = quillory_core::service::wire::data;
using namespace std::chrono_literals;
using quillory_testing::eventually;

// The veth pair's addresses: the host is reached at the far one; this
// computer "moves" to another network with the address added later.
constexpr connect::test::Lan kLan{
    .dev = "qt", .near = "10.89.0.1/24", .far = "10.89.0.2", .far_cidr = "10.89.0.2/24", .moved = "10.89.1.1/24"};
// Well beyond the ten seconds of silence the viewer allows.
constexpr auto kSilenceSeen = 40s;
// A slow machine's worth of connecting and authenticating.
constexpr auto kConnected = 20s;

// How the scripted host behaves.
struct Script {
  // Where the host waits for the test's word before it answers.
  enum class Hold { None, Auth, Caps, Bye } hold = Hold::None;
  // Sent right after the capabilities, in this order.
  std::vector<data::SessionPolicy> policies{};
  // False: after the capabilities and policies the host says nothing more.
  bool answers_pings = true;
  std::vector<std::string> features{"terminal"};
};

// What the host saw.
struct Seen {
  std::mutex mu;      // guards everything below
  bool held = false;  // it waits for the test's word
  int pings = 0;
  bool bye = false;
};

using auth::test::send_msg;

// Waits for the test's word, having told it that it waits.
asio::awaitable<void> hold_here(Seen& seen, rt::OneshotReceiver<std::monostate>& go) {
  {
    std::lock_guard lock(seen.mu);
    seen.held = true;
  }
  const auto got = co_await go.recv();
  (void)got;  // sent or dropped: go on
}

asio::awaitable<void> host_session(conn::session::Session s, Script script, std::shared_ptr<Seen> seen,
                                   rt::OneshotReceiver<std::monostate> go) {
  service::NodeTransport t(s);
  // Messages as named values: g++ 12 mishandles braced temporaries inside a co_await.
  const service::Message ok = msg::Ok{}, pong = msg::Pong{}, bye = msg::Bye{};
  wire::StreamCaps caps;
  caps.features = script.features;
  const service::Message caps_msg = msg::StreamCaps{caps};

  // The viewer's first authentication message: accepted.
  auto first = co_await sa::recv_first_auth(t);
  if (!first) co_return;
  if (script.hold == Script::Hold::Auth) co_await hold_here(*seen, go);
  co_await send_msg(t, ok);

  for (;;) {
    auto p = co_await t.recv();
    if (!p) co_return;
    auto m = service::dec(*p);
    if (!m) continue;
    if (std::holds_alternative<msg::QueryStreamCaps>(*m)) {
      if (script.hold == Script::Hold::Caps) co_await hold_here(*seen, go);
      co_await send_msg(t, caps_msg);
      for (const auto& policy : script.policies) {
        const service::Message sent = msg::Data{wire::DataMsg{policy}};
        co_await send_msg(t, sent);
      }
      if (script.hold == Script::Hold::Bye) {
        co_await hold_here(*seen, go);
        co_await send_msg(t, bye);
      }
    } else if (std::holds_alternative<msg::Ping>(*m)) {
      {
        std::lock_guard lock(seen->mu);
        ++seen->pings;
      }
      if (script.answers_pings) co_await send_msg(t, pong);
    } else if (std::holds_alternative<msg::Bye>(*m)) {
      std::lock_guard lock(seen->mu);
      seen->bye = true;
    }
  }
}

// Serves the first session offered with `script`, then waits for the node to end.
asio::awaitable<void> serve_one(std::shared_ptr<conn::node::Node> node, Script script, std::shared_ptr<Seen> seen,
                                rt::OneshotReceiver<std::monostate> go) {
  auto next = co_await node->next_incoming();
  if (!next) co_return;
  auto s = std::move(*next).accept();
  if (!s) co_return;
  co_await host_session(std::move(*s), std::move(script), std::move(seen), std::move(go));
}

// What the sessions emitted, as event name and JSON payload.
struct Events {
  std::mutex mu;  // guards everything below
  std::vector<std::pair<std::string, std::string>> all;
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [n, payload] : all) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }
};

// The veth pair lasts the whole suite: a device that comes and goes is a change of network.
class ScriptedHost : public connect::test::LanSuite<kLan> {
 protected:
  void SetUp() override {
    state_.account = &account_;
    ASSERT_NO_FATAL_FAILURE(lan_.start(state_, env_, dir_.path()));
    sessions_.install(only_);
    env_.emit = [events = events_](std::string_view name, std::string payload) {
      std::lock_guard lock(events->mu);
      events->all.emplace_back(std::string(name), std::move(payload));
    };
  }
  void TearDown() override {
    sessions_.shut_down();
    go_ = std::nullopt;
    serving_ = {};
    connect::test::LanHost::go_offline(state_);
  }

  void serve(Script script) {
    auto [tx, rx] = rt::Oneshot<std::monostate>::make();
    go_.emplace(std::move(tx));
    serving_ = rt::spawn(runtime_, serve_one(lan_.host(), std::move(script), seen_, std::move(rx)), "scripted-host");
  }
  bool held() {
    std::lock_guard lock(seen_->mu);
    return seen_->held;
  }
  bool host_saw_bye() {
    std::lock_guard lock(seen_->mu);
    return seen_->bye;
  }
  void release() {
    if (go_) (void)go_->send(std::monostate{});
    go_ = std::nullopt;
  }
  bool in_state(std::uint64_t id, Phase phase) {
    const auto c = sessions_.conn_state(id);
    return c && c->state == phase;
  }
  // Between the cases of a table: session `id` and its attempt go, and a
  // fresh host waits.
  void next_case(std::uint64_t id) {
    remote_terminal::window_closed(state_, only_, id);
    sessions_.shut_down();
    serving_ = {};
    seen_ = std::make_shared<Seen>();
    {
      std::lock_guard lock(events_->mu);
      events_->all.clear();
    }
    ASSERT_NO_FATAL_FAILURE(lan_.rebind_host());
  }
  std::uint64_t started() {
    auto id = sessions_.start(env_, lan_.target(), "Scripted", std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }
  std::string update(std::uint64_t id, const ConnState& c) {
    return R"({"id":)" + std::to_string(id) + R"(,"conn":)" + quillory_base::json::write(c) + "}";
  }
  ConnState closed_with(std::string_view key) {
    ConnState c = plain(Phase::Closed);
    c.error = t(key);
    return c;
  }

  quillory::account::Account account_;  // signed out, not a guest; outlives the runtime
  rt::Runtime runtime_{{.worker_threads = 2, .name = "term-only"}};
  remote_terminal::TerminalOnlyTable only_;  // what the terminal commands and the window handler are handed
  Sessions sessions_{runtime_.executor()};
  // A clock that never moves, for attempts that must not time out.
  rt::ManualClock still_;
  quillory_testing::TempDir dir_;
  connect::test::LanHost lan_{runtime_, kLan};
  state::AppState state_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::optional<rt::OneshotSender<std::monostate>> go_;
  rt::Task<void> serving_;
  Env env_;
};

TEST_F(ScriptedHost, ALaterPolicyWithALowerRevisionCannotUndoViewOnly) {
  serve({.hold = Script::Hold::Bye, .policies = {{.view_only = true, .revision = 3}, {.view_only = false, .revision = 2}}});
  const auto id = started();
  ASSERT_TRUE(eventually([&] { return held(); }, kConnected)) << ::testing::PrintToString(events_->of("terminal-session"));
  ASSERT_TRUE(eventually([&] {
    const auto c = sessions_.conn_state(id);
    return c && c->state == Phase::Connected && c->view_only;
  }));
  EXPECT_EQ(remote_terminal::client(state_, only_, id).error(), "The host allows viewing only.");

  // The host ends the session after both policies: by then the second has
  // been read, and the session stayed view-only to the end.
  release();
  ASSERT_TRUE(eventually([&] { return in_state(id, Phase::Closed); }, kConnected));
  EXPECT_EQ(sessions_.conn_state(id), closed_with("terminalOnly.hostEnded"));
  EXPECT_EQ(events_->of("play-policy"), std::vector<std::string>{"[" + std::to_string(id) + ",true]"});
  // Connected in full control, then view-only, and never back.
  ConnState up = plain(Phase::Connected);
  up.transport = "direct";
  ConnState viewing = up;
  viewing.view_only = true;
  std::vector<std::string> connected;
  for (const auto& payload : events_->of("terminal-session")) {
    if (payload.find(R"("state":"connected")") != std::string::npos) connected.push_back(payload);
  }
  EXPECT_EQ(connected, (std::vector<std::string>{update(id, up), update(id, viewing)}));
}

// What the host offers decides: no terminal ends the attempt (after a Bye),
// "no-screen" is shown.
TEST_F(ScriptedHost, TheHostsFeaturesDecideTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> features;
    std::optional<std::string> closed;  // the text; none: connected
    bool no_screen = false;
  };
  const Case cases[] = {
      {"a terminal", {"terminal"}, std::nullopt, false},
      {"a terminal and no screen", {"mos", "terminal", "no-screen"}, std::nullopt, true},
      {"no terminal", {"mos", "no-screen"}, t("terminalOnly.noTerminal"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.features = c.features});
    const auto id = started();
    ASSERT_TRUE(eventually([&] { return in_state(id, c.closed ? Phase::Closed : Phase::Connected); }, kConnected))
        << ::testing::PrintToString(events_->of("terminal-session"));
    if (c.closed) {
      EXPECT_EQ(sessions_.conn_state(id)->error, *c.closed);
      EXPECT_TRUE(eventually([&] { return host_saw_bye(); }));
    } else {
      EXPECT_EQ(sessions_.conn_state(id)->no_screen, c.no_screen);
      EXPECT_EQ(sessions_.conn_state(id)->transport, "direct");
    }
    ASSERT_NO_FATAL_FAILURE(next_case(id));
  }
}

TEST_F(ScriptedHost, AHostThatFallsSilentIsLostWhileKeepAlivesGoOut) {
  serve({.answers_pings = false});
  const auto id = started();
  ASSERT_TRUE(eventually([&] { return in_state(id, Phase::Connected); }, kConnected))
      << ::testing::PrintToString(events_->of("terminal-session"));
  ASSERT_TRUE(eventually([&] { return in_state(id, Phase::Closed); }, kSilenceSeen));
  EXPECT_EQ(sessions_.conn_state(id), closed_with("terminalOnly.lost"));
  EXPECT_EQ(sessions_.conn_state(id)->error, "The connection to the other computer stopped.");
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_GE(seen_->pings, 2) << "the keep-alives went on while the host was silent";
  }
  EXPECT_TRUE(eventually([&] { return host_saw_bye(); }));
}

// A stop while the host has not answered: at once "closed" with no text, and
// when the host answers afterwards the attempt ends without a word.
TEST_F(ScriptedHost, AStopBeforeTheHostAnswersIsFinal) {
  struct Case {
    const char* name;
    Script::Hold hold;
  };
  const Case cases[] = {
      {"during the authentication", Script::Hold::Auth},
      // Between the authentication and the main loop the attempt does not
      // watch its cancel: only its number stops it from connecting.
      {"during the capability query", Script::Hold::Caps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing here may time out on its own while the host holds its answer.
    env_.clock = &still_;
    serve({.hold = c.hold});
    const auto id = started();
    ASSERT_TRUE(eventually([&] { return held(); }, kConnected));
    sessions_.stop(env_, id);
    EXPECT_EQ(sessions_.conn_state(id), plain(Phase::Closed));
    release();
    EXPECT_TRUE(eventually([&] { return host_saw_bye(); }, kConnected));
    EXPECT_EQ(sessions_.conn_state(id), plain(Phase::Closed));
    const auto updates = events_->of("terminal-session");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), update(id, plain(Phase::Closed)));
    EXPECT_EQ(std::count_if(updates.begin(), updates.end(),
                            [](const std::string& u) { return u.find(R"("state":"connected")") != std::string::npos; }),
              0);
    env_.clock = &rt::system_clock();
    ASSERT_NO_FATAL_FAILURE(next_case(id));
  }
}

TEST_F(ScriptedHost, AnotherAddressOnThisComputerEndsTheSession) {
  serve({});
  const auto id = started();
  ASSERT_TRUE(eventually([&] { return in_state(id, Phase::Connected); }, kConnected))
      << ::testing::PrintToString(events_->of("terminal-session"));
  lan_.move();
  ASSERT_TRUE(eventually([&] { return in_state(id, Phase::Closed); }, kConnected));
  EXPECT_EQ(sessions_.conn_state(id), closed_with("terminalOnly.network"));
  EXPECT_EQ(sessions_.conn_state(id)->error, "This computer went to another network.");
  EXPECT_TRUE(eventually([&] { return host_saw_bye(); }));
}

}  // namespace
}  // namespace quillory::terminal_session
QUILLORY_GCC12_COROUTINE_FRAMES_END
