// Restarts asked for by viewers over real sessions: a host node runs the
// incoming-session loop with the data handlers, whose restart plan names stub
// programs in a temporary folder (never the system's busctl or systemctl);
// the restart's delay, rate limit and release run on a manual clock.

#include "app/host/host_restart/host_restart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/connections/connections.h"
#include "app/host/host_restart/commands.h"
#include "app/host/hosting/admission.h"
#include "app/host/hosting/handlers/data_handlers.h"
#include "app/viewer/auth/viewer.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/host_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory::host_restart {
namespace {

namespace svc = quillory_core::service;
namespace data = wire::data;
using namespace std::chrono_literals;
using quillory_core::connection::test_support::Harness;
using quillory_testing::host_env::FakeHostEnv;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 20s, 1ms); }

TEST(RestartPlan, LinuxOnlyWithTheGivenPrograms) {
  EXPECT_FALSE(plan("windows"));
  EXPECT_FALSE(plan(""));
  auto p = plan("linux", {.busctl = "/opt/b", .systemctl = "/opt/s"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->restart.program, "/opt/s");
  EXPECT_EQ(p->restart.args, std::vector<std::string>{"reboot"});
  EXPECT_EQ(p->check.program, "/opt/b");
  EXPECT_EQ(p->check.args, (std::vector<std::string>{"call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "CanReboot"}));
  EXPECT_EQ(p->expected, "\"yes\"");
  EXPECT_EQ(p->delay, 5s);
  const auto system = plan(kOs);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->restart.program, "/usr/bin/systemctl");
  EXPECT_EQ(system->check.program, "/usr/bin/busctl");
}

TEST(RestartTexts, FailureAndRefusal) {
  struct Case {
    std::string out, err;
    int raw;  // wait status
    std::string want;
  };
  const Case cases[] = {
      {"", "first\n  last one \t\n\n", 1 << 8, "last one"},
      {"out line\n", " \n", 1 << 8, "out line"},
      {"", "", 1 << 8, "exit status 1"},
      {"", "", 9, "the command stopped"},
      {"\n", "", 3 << 8, "exit status 3"},
  };
  for (const auto& c : cases) {
    process::Captured got{.out = c.out, .err = c.err, .status = {.raw = c.raw}};
    EXPECT_EQ(failure_text(got), c.want) << c.err;
  }
  EXPECT_EQ(refused_text("s \"challenge\"\n"), kPolkit);
  EXPECT_EQ(refused_text("s \"no\"\n"), kLogindRefused);
  EXPECT_EQ(refused_text("s \"na\"\n"), kLogindRefused);
}

// "ok <json>" or "err <json>".
std::string shown(const commands::Result& r) { return r ? "ok " + r->text : "err " + r.error().text; }

TEST(RestartCommand, UnknownPlayAndClosedChannel) {
  rt::Runtime runtime({.worker_threads = 1, .name = "restart"});
  state::AppState state;
  EXPECT_EQ(shown(runtime.block_on(request(state, 4))), "err \"session not found\"");
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  {
    std::lock_guard lock(state.plays_mu);
    state.plays.emplace(4, state::PlaySession{
                               .data_tx = tx,
                               .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }
  EXPECT_EQ(shown(runtime.block_on(request(state, 4))), "ok null");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<data::RestartHost>(*got));
  rx = {};  // the play's loop is gone
  EXPECT_EQ(shown(runtime.block_on(request(state, 4))), "err \"channel closed\"");
}

struct Viewer : quillory_testing::host_env::Viewer {
  std::uint64_t sid = 0;
  std::string peer;
};

class RestartSession : public ::testing::Test {
 protected:
  void SetUp() override {
    stub("busctl", "echo 's \"yes\"'");
    stub("systemctl", "exit 0");
    env.app_state.one_time_password.set("ab12-cd34");
    env.on_window = [this](std::uint64_t id) { env.respond(id, {.allowed = true}); };
    host_node = h.bind({}, false);
    host::IncomingEnv ie{.state = &env.app_state,
                         .runtime = &h.runtime,
                         .device_name = "host",
                         .relay_ip = {},
                         .make_on_stream = host::no_stream,
                         .clock = &env.manual,
                         .host_env = &env,
                         .inject_input = {},
                         .make_data_handlers = [this](const host::SessionWiring& w) {
                           // The restart's time is this test's own clock; the session's
                           // silence and policy ticks stay on env.manual.
                           host::SessionWiring mine = w;
                           mine.clock = &clock;
                           host::handlers::DataServices s;
                           s.emit = [this](std::string_view name, std::string payload) {
                             std::lock_guard lock(mu);
                             events.emplace_back(std::string(name), std::move(payload));
                           };
                           s.restart_plan = plan(kOs, {.busctl = (bin.path() / "busctl").string(),
                                                       .systemctl = (bin.path() / "systemctl").string()});
                           return host::handlers::make_data_handlers(mine, std::move(s));
                         }};
    loop = rt::spawn(h.runtime, host::incoming_loop(host_node, std::move(ie)), "incoming");
  }
  void TearDown() override {
    quillory_testing::host_env::stop_incoming(h.runtime, loop, env.app_state);
  }

  // A stub program that notes its arguments in "<name>.ran", then runs `body`.
  void stub(const std::string& name, const std::string& body) {
    const auto path = bin.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << (bin.path() / (name + ".ran")).string() << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> ran(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(bin.path() / (name + ".ran"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::unique_ptr<Viewer> connect() {
    auto v = std::make_unique<Viewer>();
    (void)quillory_testing::host_env::connect_viewer(h, *host_node, *v, "ab12-cd34");
    const std::size_t before = sessions_seen;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(env.app_state.connections_mu);
      if (env.app_state.connections.size() <= before) return false;
      v->sid = env.app_state.connections.rbegin()->first;
      v->peer = env.app_state.connections.rbegin()->second.peer;
      return true;
    }));
    ++sessions_seen;
    return v;
  }
  void ask(Viewer& v) {
    wire::DataMsg m = data::RestartHost{};
    ASSERT_TRUE(h.runtime.block_on(v.t->send(svc::into_frame(svc::msg::Data{std::move(m)}))));
  }
  // The next RestartAck the viewer gets.
  data::RestartAck ack(Viewer& v) {
    for (;;) {
      auto got = h.runtime.block_on(rt::timeout(20s, v.session->recv()));
      if (!got || !*got) {
        ADD_FAILURE() << "no RestartAck";
        return {.error = "none", .delay_s = 99};
      }
      auto m = svc::dec(**got);
      if (!m) continue;
      if (auto* d = std::get_if<svc::msg::Data>(&*m))
        if (auto* a = std::get_if<data::RestartAck>(&d->data)) return *a;
    }
  }
  // The "session" events of kind "restart", as JSON text.
  std::vector<std::string> restart_events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name == "session" && payload.find("\"kind\":\"restart\"") != std::string::npos) out.push_back(payload);
    return out;
  }
  void view_only(Viewer& v) {
    ASSERT_TRUE(connections::set_view_only(env.app_state, env.preauth(), v.sid, true));
  }
  // Lets the delayed restart, already asleep, run its command.
  void pass_delay() {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(kDelay);
  }

  // The restart's busy mark, the host state's.
  std::atomic<bool>& busy() { return env.app_state.restart_busy; }

  static data::RestartAck accepted() { return {.error = "", .delay_s = 5}; }
  static data::RestartAck refused(std::string_view text) { return {.error = std::string(text), .delay_s = 0}; }

  // Before the runtime: the delayed restart and the release sleep on it
  // until the runtime's end cancels them.
  rt::ManualClock clock;
  Harness h;
  FakeHostEnv env{h.runtime};
  quillory_testing::TempDir bin;
  std::shared_ptr<quillory_core::connection::node::Node> host_node;
  rt::Task<void> loop;
  std::size_t sessions_seen = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
};

TEST_F(RestartSession, AcceptedRestartRunsTheCommandAfterTheDelayAndIsReleasedLater) {
  auto logs = quillory_testing::capture_logs("quillory_app::host_restart");
  logs->take();
  auto v = connect();
  ask(*v);
  EXPECT_EQ(ack(*v), accepted());
  EXPECT_TRUE(busy().load());
  EXPECT_EQ(ran("busctl"), (std::vector<std::string>{
                               "call org.freedesktop.login1 /org/freedesktop/login1 "
                               "org.freedesktop.login1.Manager CanReboot"}));
  EXPECT_TRUE(ran("systemctl").empty());
  const std::string event = "{\"kind\":\"restart\",\"peer\":\"" + v->peer +
                            "\",\"sid\":" + std::to_string(v->sid) + ",\"detail\":\"\"}";
  EXPECT_EQ(restart_events(), std::vector<std::string>{event});
  pass_delay();
  ASSERT_TRUE(eventually([&] { return ran("systemctl") == std::vector<std::string>{"reboot"}; }));
  // The command returned and the computer is still here: free again after kRelease.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kRelease - 1s);
  EXPECT_TRUE(busy().load());
  clock.advance(1s);
  EXPECT_TRUE(eventually([this] { return !busy().load(); }));
  const auto lines = logs->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "host restart: the computer restarts (who: " +
                                                       v->peer + ", delay: 5)"),
            lines.end());
}

TEST_F(RestartSession, ASecondRequestWithinTenSecondsIsTooSoonAndTouchesNothing) {
  stub("busctl", "echo 's \"no\"'");
  auto v = connect();
  ask(*v);
  EXPECT_EQ(ack(*v), refused(kLogindRefused));
  EXPECT_FALSE(busy().load());
  clock.advance(3s);
  busy().store(true);  // whatever it is, the early request leaves it so
  ask(*v);
  EXPECT_EQ(ack(*v), refused(kTooSoon));
  EXPECT_TRUE(busy().load());
  busy().store(false);
  EXPECT_EQ(ran("busctl").size(), 1u);
  clock.advance(7s);  // ten whole seconds since the first
  ask(*v);
  EXPECT_EQ(ack(*v), refused(kLogindRefused));
  EXPECT_EQ(ran("busctl").size(), 2u);
}

TEST_F(RestartSession, ViewOnlyIsRefusedBeforeTheBusyFlag) {
  auto v = connect();
  view_only(*v);
  busy().store(true);
  ask(*v);
  EXPECT_EQ(ack(*v), refused(kViewOnly));
  EXPECT_TRUE(busy().load());
  busy().store(false);
  clock.advance(10s);
  ask(*v);
  EXPECT_EQ(ack(*v), refused(kViewOnly));
  EXPECT_FALSE(busy().load());  // a view-only session never blocks a later restart
  EXPECT_TRUE(ran("busctl").empty());
}

TEST_F(RestartSession, PermissionCheckAnswers) {
  struct Case {
    std::string busctl;  // the stub's body; empty: no busctl at all
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"", std::nullopt},  // systemctl asks polkit itself
      {"echo 's \"challenge\"'", std::string(kPolkit)},
      {"echo 's \"na\"'", std::string(kLogindRefused)},
      {"echo 'Call failed: Access denied' >&2; exit 1", "Call failed: Access denied"},
  };
  auto v = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busctl);
    if (c.busctl.empty())
      fs::remove(bin.path() / "busctl");
    else
      stub("busctl", c.busctl);
    ask(*v);
    if (!c.refusal) {
      EXPECT_EQ(ack(*v), accepted());
      EXPECT_TRUE(busy().load());
      pass_delay();
      EXPECT_TRUE(eventually([&] { return ran("systemctl") == std::vector<std::string>{"reboot"}; }));
      ASSERT_TRUE(clock.wait_for_timers(1));
      clock.advance(kRelease);
      ASSERT_TRUE(eventually([this] { return !busy().load(); }));
    } else {
      EXPECT_EQ(ack(*v), refused(*c.refusal));
      EXPECT_FALSE(busy().load());  // clear again at once
    }
    clock.advance(kRateLimit);
  }
}

TEST_F(RestartSession, AFailedRestartCommandGivesASecondAnswer) {
  struct Case {
    std::string systemctl;
    std::string error;
  };
  const Case cases[] = {
      {"echo 'Failed to reboot' >&2; echo '  Interactive authentication required.  ' >&2; exit 1",
       "Interactive authentication required."},
      {"exit 1", "exit status 1"},
  };
  auto v = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemctl);
    stub("systemctl", c.systemctl);
    ask(*v);
    EXPECT_EQ(ack(*v), accepted());
    pass_delay();
    EXPECT_EQ(ack(*v), refused(c.error));
    EXPECT_FALSE(busy().load());
    // Shown to the UI every time, whatever was shown before.
    EXPECT_NE(restart_events().back().find("\"detail\":\"" + c.error + "\""), std::string::npos);
    clock.advance(kRateLimit);
  }
}

TEST_F(RestartSession, TwoSessionsAtOnceOneIsAccepted) {
  auto a = connect();
  auto b = connect();
  ask(*a);
  ask(*b);
  std::vector<data::RestartAck> got{ack(*a), ack(*b)};
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.error < y.error; });
  EXPECT_EQ(got, (std::vector<data::RestartAck>{accepted(), refused(kInProgress)}));
  EXPECT_EQ(ran("busctl").size(), 1u);
}

TEST_F(RestartSession, AnotherStateKeepsItsOwnBusyMark) {
  auto v = connect();
  ask(*v);
  EXPECT_EQ(ack(*v), accepted());
  EXPECT_TRUE(busy().load());
  state::AppState other;
  const Runner runner{.plan = plan(kOs, {.busctl = (bin.path() / "busctl").string(),
                                         .systemctl = (bin.path() / "systemctl").string()}),
                      .clock = &clock,
                      .executor = h.runtime.executor(),
                      .busy = &other.restart_busy};
  EXPECT_EQ(h.runtime.block_on(start(runner, "another host", {})), Outcome(5));
  EXPECT_TRUE(other.restart_busy.load());
  // Both restarts run their command, and each mark is released.
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(kDelay);
  ASSERT_TRUE(eventually([&] { return ran("systemctl") == std::vector<std::string>{"reboot", "reboot"}; }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(kRelease);
  EXPECT_TRUE(eventually([&] { return !busy().load() && !other.restart_busy.load(); }));
}

TEST_F(RestartSession, ARefusedSessionIsShownToTheUiOnce) {
  auto v = connect();
  view_only(*v);
  for (int i = 0; i < 3; ++i) {
    ask(*v);
    EXPECT_EQ(ack(*v), refused(kViewOnly)) << i;
    clock.advance(10s);
  }
  const auto shown = restart_events();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(std::string("\"detail\":\"") + std::string(kViewOnly) + "\""), std::string::npos);
}

}  // namespace
}  // namespace quillory::host_restart
