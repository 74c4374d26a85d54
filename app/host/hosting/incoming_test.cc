// The incoming-session loop end to end: a host node running incoming_loop
// with a test HostEnv, viewers built from the peer node, the password step
// (authenticate_once) and the viewer's session helpers.

#include "app/host/hosting/incoming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/host/auth/throttle.h"
#include "app/host/connections/connections.h"
#include "app/host/hosting/admission.h"
#include "app/host/hosting/handlers/linux_capture_state.h"
#include "app/host/hosting/policy.h"
#include "app/host/recording/host_side.h"
#include "app/shared/account/audit.h"
#include "app/viewer/auth/viewer.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/crypto/secret.h"
#include "core/crypto/session.h"
#include "core/service/auth.h"
#include "core/service/client_session.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/node_transport.h"
#include "testing/account/account_app.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/fake_wayland_capture.h"
#include "testing/host_env.h"
#include "testing/log_capture.h"
#include "testing/xvfb.h"

namespace quillory::host {
namespace {

namespace svc = quillory_core::service;
namespace svc_host = quillory_core::service::host;
namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_core::connection::session::Session;
using quillory_core::connection::test_support::Harness;
using quillory_core::connection::test_support::loopback;
using quillory_testing::host_env::FakeHostEnv;
using quillory_testing::host_env::Viewer;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 20s, 1ms); }

// The stream handler of every session the fixture's loop admits: records
// each request's viewer address and, while `hold` is set, waits for `gate`
// before it returns (a stream start that runs long).
struct StreamProbe {
  std::mutex mu;
  std::vector<svc_host::Endpoint> peers;  // guarded by mu
  std::atomic<int> entered{0};
  std::atomic<bool> hold{false};
  rt::Notify gate;
  // Each session's Linux capture state, in the order of the sessions.
  std::vector<std::shared_ptr<handlers::linux_capture_state::LinuxCaptureState>> captures;  // guarded by mu

  std::vector<svc_host::Endpoint> seen() {
    std::lock_guard lock(mu);
    return peers;
  }
  static MakeOnStream factory(std::shared_ptr<StreamProbe> probe) {
    return [probe](handlers::StreamContext ctx) -> StreamHandler {
      {
        std::lock_guard lock(probe->mu);
        probe->captures.push_back(ctx.linux_capture);
      }
      return [probe](wire::StreamReq, svc_host::Endpoint peer) -> asio::awaitable<void> {
        ++probe->entered;
        if (probe->hold.load()) co_await probe->gate.notified();
        std::lock_guard lock(probe->mu);
        probe->peers.push_back(peer);
      };
    };
  }
};

// This process's desktop as an X11 session, without Wayland, on a private
// X server while the value lives.
struct X11Desktop {
  explicit X11Desktop(quillory_testing::Xvfb x) : xvfb(std::move(x)) {}
  quillory_testing::Xvfb xvfb;
  quillory_testing::ScopedEnv display{"DISPLAY", xvfb.display()};
  quillory_testing::ScopedEnv type{"XDG_SESSION_TYPE", "x11"};
  quillory_testing::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

class IncomingLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app_state.one_time_password.set("ab12-cd34");
    // The host user answers each approval window at once.
    env.on_window = [this](std::uint64_t id) { env.respond(id, {.allowed = allow.load()}); };
    host_node = h.bind({}, false);
    IncomingEnv ie{.state = &env.app_state, .runtime = &h.runtime, .device_name = "host", .relay_ip = {}, .make_on_stream = StreamProbe::factory(probe), .clock = &env.manual,
                   .host_env = &env};
    ie.inject_input = [this](std::uint64_t sid, const wire::InputEvent&) {
      ++injected;
      std::lock_guard lock(env.app_state.connections_mu);
      if (auto it = env.app_state.connections.find(sid); it == env.app_state.connections.end() || it->second.view_only)
        ++injected_without_control;
    };
    ie.peer_device = [this](std::array<std::uint8_t, 32> key) -> asio::awaitable<std::optional<std::uint32_t>> {
      std::lock_guard lock(answers_mu);
      asked_device.push_back(key);
      co_return account_device;
    };
    ie.peer_claim = [this](const std::array<std::uint8_t, 32>& key) {
      std::lock_guard lock(answers_mu);
      asked_claim.push_back(key);
      return lan_claim;
    };
    loop = rt::spawn(h.runtime, incoming_loop(host_node, std::move(ie)), "incoming");
  }
  void TearDown() override {
    quillory_testing::host_env::stop_incoming(h.runtime, loop, env.app_state);
  }

  // A viewer that connects and gives `password`; the outcome of the step.
  std::unique_ptr<Viewer> connect(const std::string& password, auth::OnceOutcome* outcome = nullptr,
                                  std::shared_ptr<quillory_core::connection::node::Node> from = nullptr) {
    auto v = std::make_unique<Viewer>();
    v->node = std::move(from);
    auto result = quillory_testing::host_env::connect_viewer(h, *host_node, *v, password);
    if (outcome) *outcome = result;
    return v;
  }
  // The next message of `kind` the viewer gets (others are skipped).
  template <class T>
  std::optional<svc::Message> next(Viewer& v) {
    for (;;) {
      // What is queued already is read without a trip through the runtime.
      auto queued = v.session->try_recv();
      std::optional<std::vector<std::uint8_t>> payload;
      if (queued) {
        payload = std::move(*queued);
      } else {
        auto got = h.runtime.block_on(rt::timeout(20s, v.session->recv()));
        if (!got || !*got) return std::nullopt;
        payload = std::move(**got);
      }
      auto m = svc::dec(*payload);
      if (m && std::holds_alternative<T>(*m)) return m;
    }
  }
  std::optional<wire::data::SessionPolicy> next_policy(Viewer& v) {
    for (;;) {
      auto m = next<svc::msg::Data>(v);
      if (!m) return std::nullopt;
      if (auto* p = std::get_if<wire::data::SessionPolicy>(&std::get<svc::msg::Data>(*m).data)) return *p;
    }
  }
  void send(Viewer& v, svc::Message m) { ASSERT_TRUE(h.runtime.block_on(v.t->send(svc::into_frame(std::move(m))))); }
  // The owned task at `index` (the session tasks in the order of their offers), taken out of the list.
  state::OwnedTask take_task(std::size_t index) {
    std::lock_guard lock(env.app_state.owned_tasks_mu);
    auto task = std::move(env.app_state.owned_tasks.at(index));
    env.app_state.owned_tasks.erase(env.app_state.owned_tasks.begin() + static_cast<std::ptrdiff_t>(index));
    return task;
  }
  bool registered(std::uint64_t sid) {
    std::lock_guard lock(env.app_state.connections_mu);
    return env.app_state.connections.contains(sid);
  }
  // Everything the viewer's queue holds now, decoded; never waits.
  std::vector<svc::Message> drain(Viewer& v) {
    std::vector<svc::Message> out;
    while (auto got = v.session->try_recv()) {
      if (auto m = svc::dec(*got)) out.push_back(std::move(*m));
    }
    return out;
  }
  int disconnected() {
    int n = 0;
    for (const auto& e : env.sessions()) n += e.kind == "disconnected" ? 1 : 0;
    return n;
  }
  // Makes this host's desktop a 1280x720 X11 session until the test ends.
  void x11_desktop() {
    auto x = quillory_testing::Xvfb::start("1280x720x24");
    ASSERT_TRUE(x) << x.error();
    x11_.emplace(std::move(*x));
  }

  Harness h;
  FakeHostEnv env{h.runtime};
  std::shared_ptr<quillory_core::connection::node::Node> host_node;
  rt::Task<void> loop;
  std::atomic<int> injected{0};
  std::atomic<int> injected_without_control{0};  // while the entry said view-only (or was gone)
  std::atomic<bool> allow{true};
  std::shared_ptr<StreamProbe> probe = std::make_shared<StreamProbe>();
  // What the loop's peer_device and peer_claim answer, and the keys they were asked about.
  std::mutex answers_mu;
  std::optional<std::uint32_t> account_device;           // guarded by answers_mu
  std::optional<auth::ViewerClaim> lan_claim;            // guarded by answers_mu
  std::vector<std::array<std::uint8_t, 32>> asked_device;  // guarded by answers_mu
  std::vector<std::array<std::uint8_t, 32>> asked_claim;   // guarded by answers_mu
  std::optional<X11Desktop> x11_;
};

wire::StreamReq stream_request(std::uint32_t display) {
  wire::StreamReq req{.port = 5000, .codec = "h264", .encoder = "auto"};
  req.display_idx = display;
  return req;
}

template <class T>
bool holds(const std::vector<svc::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const svc::Message& m) { return std::holds_alternative<T>(m); });
}

TEST_F(IncomingLoop, SidsCountEveryOfferAndAnAdmittedSessionIsServed) {
  allow = false;
  auto first = connect("wrong-pass");
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : env.sessions())
      if (e.kind == "rejected" && e.sid == 1) return true;
    return false;
  }));
  allow = true;
  auto second = connect("ab12-cd34");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(env.app_state.connections_mu);
    return env.app_state.connections.contains(2);
  }));
  {
    std::lock_guard lock(env.app_state.connections_mu);
    EXPECT_EQ(env.app_state.connections.at(2).peer, "127.0.0.1:" + std::to_string(second->node->local_addr()->port()));
  }
  // The policy at once, Pong, no windows, Ok for a stream request without a stream start.
  auto policy = next_policy(*second);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->revision, 1u);
  send(*second, svc::msg::Ping{});
  EXPECT_TRUE(next<svc::msg::Pong>(*second));
  send(*second, svc::msg::QueryWindows{});
  auto windows = next<svc::msg::Windows>(*second);
  ASSERT_TRUE(windows);
  EXPECT_TRUE(std::get<svc::msg::Windows>(*windows).windows.empty());
  send(*second, svc::msg::StartStream{wire::StreamReq{.port = 5000, .codec = "h264", .encoder = "auto"}});
  EXPECT_TRUE(next<svc::msg::Ok>(*second));
  EXPECT_EQ(probe->seen(), std::vector<svc_host::Endpoint>{loopback(second->node->local_addr()->port())});

  // The policy right after a change, then every 2 s.
  ASSERT_TRUE(connections::set_view_only(env.app_state, env.preauth(), 2, true));
  policy = next_policy(*second);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->view_only);
  EXPECT_EQ(policy->revision, 2u);
  ASSERT_TRUE(env.manual.wait_for_timers(1));
  env.manual.advance(kPolicyInterval);
  EXPECT_TRUE(next_policy(*second));

  // Input after the flip never gets through.
  const int before = injected.load();
  for (int i = 0; i < 50; ++i) send(*second, svc::msg::Input{wire::InputEvent{wire::event::Key{1, true}}});
  send(*second, svc::msg::Ping{});
  EXPECT_TRUE(next<svc::msg::Pong>(*second));
  EXPECT_EQ(injected.load(), before);
}

TEST_F(IncomingLoop, DisconnectSendsByeAndTheEndIsAnnouncedOnce) {
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  std::optional<state::SessionStop> stop;
  {
    std::lock_guard lock(env.app_state.disconnects_mu);
    auto node = env.app_state.disconnects.extract(1);
    ASSERT_FALSE(node.empty());
    stop = std::move(node.mapped());
  }
  (void)stop->stop.send(std::monostate{});
  EXPECT_TRUE(next<svc::msg::Bye>(*v));
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  std::lock_guard lock(env.app_state.connections_mu);
  EXPECT_TRUE(env.app_state.connections.empty());
}

// A Wayland or KMS capture ends with its session: stopped in order on a
// normal end, in the background when the session task is dropped; a start
// still in flight at the end is refused its capture.
TEST_F(IncomingLoop, TheSessionsEndStopsItsLinuxCapture) {
  namespace lcs = handlers::linux_capture_state;
  // Each session makes its capture state when it is wired, before its first
  // policy; b connects only after a's policy, so states[0] is a's.
  auto a = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*a));
  auto b = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*b));
  std::vector<std::shared_ptr<lcs::LinuxCaptureState>> states;
  {
    std::lock_guard lock(probe->mu);
    states = probe->captures;
  }
  ASSERT_EQ(states.size(), 2u);
  ASSERT_TRUE(states[0] && states[1] && states[0] != states[1]) << "one capture state per session";
  auto log_a = std::make_shared<quillory_testing::FakeCaptureLog>();
  auto log_b = std::make_shared<quillory_testing::FakeCaptureLog>();
  ASSERT_FALSE(states[0]->publish(states[0]->begin(stream_request(0)),
                                  linux_capture::LinuxCapture(quillory_testing::fake_capture(log_a))));
  ASSERT_FALSE(states[1]->publish(states[1]->begin(stream_request(0)),
                                  linux_capture::LinuxCapture(quillory_testing::fake_capture(log_b))));
  const auto in_flight = states[0]->begin(stream_request(1));

  send(*a, svc::msg::Bye{});  // the orderly end
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  EXPECT_EQ(log_a->stops(), 1);
  EXPECT_FALSE(states[0]->running());
  auto late = std::make_shared<quillory_testing::FakeCaptureLog>();
  EXPECT_TRUE(states[0]->publish(in_flight, linux_capture::LinuxCapture(quillory_testing::fake_capture(late))))
      << "a start in flight at the session's end installed its capture";

  auto task = take_task(1);  // the second session's task is dropped
  (void)h.runtime.block_on(task.stop());
  EXPECT_TRUE(eventually([&] { return log_b->stops() == 1; }));
  EXPECT_FALSE(states[1]->running());
  EXPECT_EQ(log_a->drops() + log_b->drops(), 0);
}

TEST_F(IncomingLoop, ViewersByeEndsTheSessionAndTheLastOfAPeerDropsItsProfile) {
  auto a = connect("ab12-cd34");
  auto b = connect("ab12-cd34", nullptr, a->node);  // a second session of the same viewer: the same label
  ASSERT_TRUE(next_policy(*a));
  ASSERT_TRUE(next_policy(*b));
  const std::string same = "127.0.0.1:" + std::to_string(a->node->local_addr()->port());
  {
    std::lock_guard lock(env.app_state.peer_profiles_mu);
    env.app_state.peer_profiles[same] = {.name = "Ann"};
  }
  send(*a, svc::msg::Bye{});
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  // No Bye back: both sessions share one socket of each node, whose datagrams
  // arrive in order, so once b's Pong is in, anything sent to a before it is too.
  send(*b, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*b));
  EXPECT_FALSE(holds<svc::msg::Bye>(drain(*a)));
  {
    std::lock_guard lock(env.app_state.peer_profiles_mu);
    EXPECT_TRUE(env.app_state.peer_profiles.contains(same));
  }
  send(*b, svc::msg::Bye{});
  ASSERT_TRUE(eventually([&] { return disconnected() == 2; }));
  std::lock_guard lock(env.app_state.peer_profiles_mu);
  EXPECT_FALSE(env.app_state.peer_profiles.contains(same));
}

// A viewer's recording marks reach the host's UI for its own session only,
// never make the host record, and the session's end takes an "on" back.
TEST_F(IncomingLoop, AViewersRecordingMarkIsShownForItsSessionUntilTheSessionEnds) {
  namespace host_side = recording::host_side;
  // The host's recordings are the env's; their watchdog runs on env.recordings_clock.
  auto taken = [&] { return env.take_recording_events(); };
  auto a = connect("ab12-cd34");
  auto b = connect("ab12-cd34", nullptr, a->node);
  ASSERT_TRUE(next_policy(*a));
  ASSERT_TRUE(next_policy(*b));
  const std::string peer = "127.0.0.1:" + std::to_string(a->node->local_addr()->port());

  send(*a, svc::msg::Data{wire::DataMsg(wire::data::Recording{true})});
  send(*a, svc::msg::Data{wire::DataMsg(wire::data::Recording{true})});
  send(*a, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*a));
  EXPECT_EQ(env.recordings().host_recordings(),
            (std::vector<host_side::HostRecState>{{.sid = 1, .client = true, .host = false, .file = ""}}));
  auto seen = taken();
  ASSERT_EQ(seen.size(), 2u) << "a repeated mark changes nothing";
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{
                         "peer-recording", R"({"sid":1,"peer":")" + peer + R"(","on":true})"}));

  send(*a, svc::msg::Bye{});
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  ASSERT_TRUE(eventually([&] { return env.recordings().host_recordings().empty(); }));
  // The two events of the end follow the record's removal.
  seen.clear();
  ASSERT_TRUE(eventually([&] {
    for (auto& e : taken()) seen.push_back(std::move(e));
    return seen.size() >= 2;
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, R"({"sid":1,"peer":")" + peer + R"(","on":false})");
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{
                         "host-recording", R"({"sid":1,"client":false,"host":false,"file":""})"}));
  send(*b, svc::msg::Bye{});
  ASSERT_TRUE(eventually([&] { return disconnected() == 2; }));
  EXPECT_TRUE(taken().empty()) << "the unmarked session ends without a word";
}

// A hostile viewer toggling its recording mark as fast as it can send: the
// UI follows every change, while the audit trail gets the first change and
// then one record a minute of the state the changes left, so the bounded
// audit queue keeps what the session recorded before.
TEST_F(IncomingLoop, AViewerTogglingItsRecordingMarkGetsOneAuditRecordAMinute) {
  namespace host_side = recording::host_side;
  quillory_testing::account::AccountApp account_app;  // signed in: the audit trail records
  account_app.set_signed_in(R"("user": {"id": "u-1", "email": "a@example.test"})");
  quillory::account::load(env.app_account, account_app.account_file());  // the host's account, signed in too
  // The UI events that show the mark, counted from the env's recordings,
  // whose watchdog and audit bound run on env.recordings_clock.
  int shown_so_far = 0;
  auto shown = [&] {
    for (const auto& [name, payload] : env.take_recording_events()) shown_so_far += name == "peer-recording" ? 1 : 0;
    return shown_so_far;
  };
  rt::ManualClock& marks_clock = env.recordings_clock;
  auto a = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*a));
  // The peer's marks as the audit trail has them, oldest first.
  auto recorded = [&] {
    std::vector<std::string> kinds;
    for (const auto& e : env.audit_watch.audit_queue().queued()) {
      if (e.detail == json::Value{{"by", "peer"}}) kinds.push_back(e.kind);
    }
    return kinds;
  };
  // `times` marks, on first, then the Pong after them: each was handled.
  auto toggle = [&](int times) {
    for (int i = 0; i < times; ++i) send(*a, svc::msg::Data{wire::DataMsg(wire::data::Recording{i % 2 == 0})});
    send(*a, svc::msg::Ping{});
    return next<svc::msg::Pong>(*a).has_value();
  };

  ASSERT_TRUE(toggle(1000));  // on, off, …, off
  EXPECT_EQ(shown(), 1000);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"recording_on"}));

  // A minute after the first record, the watchdog's round writes the state
  // the 999 changes since left: one record.
  for (auto waited = 0s; waited < host_side::kMarkRecordGap; waited += host_side::kWatchdogInterval) {
    ASSERT_TRUE(marks_clock.wait_for_timers(1));
    EXPECT_EQ(recorded().size(), 1u) << "folded until a minute has passed";
    marks_clock.advance(host_side::kWatchdogInterval);
  }
  ASSERT_TRUE(eventually([&] { return recorded().size() == 2; }));
  EXPECT_EQ(recorded().back(), "recording_off");

  // The next thousand changes within the minute after are folded again; the
  // session's end writes the state they leave at once.
  ASSERT_TRUE(toggle(999));  // on, off, …, on
  EXPECT_EQ(shown(), 1999);
  EXPECT_EQ(recorded().size(), 2u);
  send(*a, svc::msg::Bye{});
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  ASSERT_TRUE(eventually([&] { return recorded().size() == 3; }));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"recording_on", "recording_off", "recording_off"}));
  EXPECT_EQ(shown(), 2000) << "the end's change shown too";
  EXPECT_TRUE(env.recordings().host_recordings().empty());
}

TEST_F(IncomingLoop, AbortingThreeSessionsGivesThreeEventsAndARemovedEntryNone) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.push_back(connect("ab12-cd34"));
    ASSERT_TRUE(next_policy(*viewers.back()));
  }
  {
    std::lock_guard lock(env.app_state.connections_mu);
    env.app_state.connections.erase(4);  // removed by someone else earlier
  }
  std::vector<state::OwnedTask> tasks;
  {
    std::lock_guard lock(env.app_state.owned_tasks_mu);
    tasks.swap(env.app_state.owned_tasks);
  }
  for (auto& t : tasks) (void)h.runtime.block_on(t.stop());
  EXPECT_EQ(disconnected(), 3);
}

TEST_F(IncomingLoop, SilenceOfSixSecondsEndsTheSession) {
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  for (int i = 0; i < 3; ++i) {
    env.manual.advance(5900ms);
    send(*v, svc::msg::Ping{});
    ASSERT_TRUE(next<svc::msg::Pong>(*v));
  }
  EXPECT_EQ(disconnected(), 0);
  // Small steps so each policy tick re-arms on the way.
  for (int i = 0; i < 13 && disconnected() == 0; ++i) {
    env.manual.advance(500ms);
    (void)eventually([&] { return disconnected() == 1 || env.manual.pending_timers() >= 2; });
  }
  EXPECT_TRUE(eventually([&] { return disconnected() == 1; }));
}

TEST_F(IncomingLoop, AStreamStartBlockingEightSecondsDoesNotEndASessionThatKeepsSending) {
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  probe->hold = true;
  send(*v, svc::msg::StartStream{wire::StreamReq{.port = 5000, .codec = "h264", .encoder = "auto"}});
  ASSERT_TRUE(eventually([&] { return probe->entered.load() == 1; }));
  for (int i = 0; i < 4; ++i) {  // 8 s in the stream start, the viewer's keep-alive every 2 s
    env.manual.advance(2s);
    send(*v, svc::msg::Ping{});
  }
  // The last keep-alive is in the host's queue once a second session of the
  // same viewer node has its answer (one socket, datagrams in order).
  auto marker = connect("", nullptr, v->node);  // pre-authorised by the first
  send(*marker, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*marker));
  probe->gate.notify_one();
  EXPECT_TRUE(next<svc::msg::Ok>(*v));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(next<svc::msg::Pong>(*v));
  EXPECT_TRUE(registered(1));
  EXPECT_EQ(disconnected(), 0);
  EXPECT_EQ(probe->seen(), std::vector<svc_host::Endpoint>{loopback(v->node->local_addr()->port())});
}

// The node keeps a path for every session it holds, so a session is without
// a peer address once its entry has been taken over under its id (as a new
// handshake under the same id does). Its queue still holds what arrived.
TEST_F(IncomingLoop, StartStreamWithoutAPeerAddressStartsNoStreamAndCannotReachTheViewer) {
  auto logs = quillory_testing::capture_logs("quillory_core::service::host");
  auto v = connect("ab12-cd34");
  auto marker = connect("", nullptr, v->node);  // a second session of the same viewer node
  ASSERT_TRUE(next_policy(*v));
  ASSERT_TRUE(next_policy(*marker));
  probe->hold = true;
  send(*v, svc::msg::StartStream{stream_request(0)});
  ASSERT_TRUE(eventually([&] { return probe->entered.load() == 1; }));
  send(*v, svc::msg::StartStream{stream_request(1)});
  send(*marker, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*marker));  // the second StartStream waits in the host's queue now

  quillory_core::crypto::NoiseKeys keys;
  quillory_core::crypto::random_bytes(keys.k1.span());
  quillory_core::crypto::random_bytes(keys.k2.span());
  auto takeover = Session::open(
      host_node, v->session->session_id(),
      quillory_core::connection::types::SessionState(loopback(9), quillory_core::crypto::Session::from_noise(
                                                                      keys, quillory_core::crypto::Direction::Responder),
                                                     {}, 0, false),
      0, 0, false);
  probe->gate.notify_one();

  // The host reads the second request, starts nothing for it, and the session
  // ends once its queue is drained: one "disconnected", the entry gone.
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; }));
  EXPECT_FALSE(registered(1));
  EXPECT_TRUE(registered(2));
  EXPECT_EQ(probe->entered.load(), 1);
  const auto lines = logs->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "host received StartStream (display_idx: 1)"), lines.end());
  // The viewer got no Ok for either request: without a path nothing reaches it.
  send(*marker, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*marker));
  const auto got = drain(*v);
  EXPECT_FALSE(holds<svc::msg::Ok>(got));
  EXPECT_FALSE(holds<svc::msg::Bye>(got));
}

// A password admission records the viewer's key with its session; a second
// session of that viewer comes in without a password. Each membership is
// left at its session's end, whichever way it ends, so once the approval has
// aged out the key is a stranger again.
TEST_F(IncomingLoop, PreauthorisedMembershipsAreReleasedOnANormalEndAndOnAnAbort) {
  struct Case {
    const char* name;
    bool first_aborted;  // else the second is
    bool host_ends;      // the other ends by the host's stop signal, else by the viewer's Bye
  };
  for (const Case c : {Case{"first aborted, second says Bye", true, false},
                       Case{"first says Bye, second aborted", false, false},
                       Case{"first disconnected by the host, second aborted", false, true}}) {
    SCOPED_TRACE(c.name);
    const int before = disconnected();
    env.app_state.one_time_password.set("ab23-cd45");  // spent by the first admission
    auth::OnceOutcome outcome;
    auto first = connect("ab23-cd45", &outcome);
    EXPECT_TRUE(std::holds_alternative<auth::Authenticated>(outcome));
    ASSERT_TRUE(next_policy(*first));
    auto second = connect("", &outcome, first->node);  // no password: pre-authorised
    EXPECT_TRUE(std::holds_alternative<auth::Authenticated>(outcome));
    ASSERT_TRUE(next_policy(*second));
    const auth::preauth::PeerKey key = first->node->identity().public_key;
    EXPECT_TRUE(env.preauth().check(key, env.app_state));

    Viewer& normal = c.first_aborted ? *second : *first;
    {
      auto task = take_task(c.first_aborted ? 0 : 1);
      (void)h.runtime.block_on(task.stop());
    }
    if (c.host_ends) {
      std::optional<state::SessionStop> stop;  // the one session still registered
      {
        std::lock_guard lock(env.app_state.disconnects_mu);
        ASSERT_EQ(env.app_state.disconnects.size(), 1u);
        stop = std::move(env.app_state.disconnects.begin()->second);
        env.app_state.disconnects.clear();
      }
      (void)stop->stop.send(std::monostate{});
      EXPECT_TRUE(next<svc::msg::Bye>(normal));
    } else {
      send(normal, svc::msg::Bye{});
    }
    ASSERT_TRUE(eventually([&] { return disconnected() == before + 2; }));
    env.manual.advance(auth::preauth::kApprovalLifetime);
    EXPECT_FALSE(env.preauth().check(key, env.app_state));
    std::vector<state::OwnedTask> ended;  // the next round's tasks start at index 0
    {
      std::lock_guard lock(env.app_state.owned_tasks_mu);
      ended.swap(env.app_state.owned_tasks);
    }
    for (auto& t : ended) (void)h.runtime.block_on(t.stop());
  }
}

TEST_F(IncomingLoop, AFullOutboxStillLetsTheSessionBeServed) {
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  rt::Sender<wire::DataMsg> outbox;
  {
    std::lock_guard lock(env.app_state.session_senders_mu);
    outbox = env.app_state.session_senders.at(1).tx;
  }
  std::atomic<bool> stop{false};
  auto producer = rt::spawn(h.runtime, [](rt::Sender<wire::DataMsg> tx, std::atomic<bool>* stop) -> asio::awaitable<void> {
    while (!stop->load()) {
      wire::DataMsg item = wire::data::Chat{"flood"};
      const auto sent = co_await tx.send(std::move(item));
      if (!sent) co_return;
    }
    wire::DataMsg last = wire::data::Chat{"last"};
    const auto sent = co_await tx.send(std::move(last));
    (void)sent;
  }(outbox, &stop), "outbox-flood");
  ASSERT_TRUE(eventually([&] { return !outbox.try_send(wire::data::Chat{"probe"}); }));  // full

  for (int i = 0; i < 100; ++i) send(*v, svc::msg::Input{wire::InputEvent{wire::event::Key{std::uint32_t(i), true}}});
  send(*v, svc::msg::Ping{});
  EXPECT_TRUE(next<svc::msg::Pong>(*v));
  EXPECT_EQ(injected.load(), 100);
  // The view-only switch does not wait for the full outbox; its policy
  // message is dropped there and the next tick of the policy watch brings it.
  ASSERT_TRUE(connections::set_view_only(env.app_state, env.preauth(), 1, true));
  send(*v, svc::msg::Input{wire::InputEvent{wire::event::Key{1, false}}});
  send(*v, svc::msg::Ping{});
  EXPECT_TRUE(next<svc::msg::Pong>(*v));
  EXPECT_EQ(injected.load(), 100);

  stop = true;
  ASSERT_TRUE(h.runtime.block_on(producer.join()));
  for (;;) {  // the outbox is empty once the producer's last item has arrived
    auto m = next<svc::msg::Data>(*v);
    ASSERT_TRUE(m);
    auto* chat = std::get_if<wire::data::Chat>(&std::get<svc::msg::Data>(*m).data);
    if (chat && chat->text == "last") break;
  }
  ASSERT_TRUE(env.manual.wait_for_timers(2));  // the silence deadline and the policy tick
  env.manual.advance(kPolicyInterval);
  auto policy = next_policy(*v);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->view_only);
  EXPECT_EQ(policy->revision, 2u);
}

TEST_F(IncomingLoop, UndecodableDatagramsAndALoneFiveAreIgnoredButHeard) {
  auto v = connect("ab12-cd34");
  auto marker = connect("", nullptr, v->node);  // pre-authorised; shares v's sockets
  ASSERT_TRUE(next_policy(*v));
  ASSERT_TRUE(next_policy(*marker));
  const std::vector<std::vector<std::uint8_t>> cases = {{0x05}, {'{', 'x'}, {6, 1, 2}, {0xff}};
  for (const auto& payload : cases) {
    env.manual.advance(5900ms);  // only these payloads are heard in between
    ASSERT_TRUE(h.runtime.block_on(v->session->send_owned(payload)));
    send(*marker, svc::msg::Ping{});  // v's payload is in the host's queue once this is answered
    ASSERT_TRUE(next<svc::msg::Pong>(*marker));
  }
  send(*v, svc::msg::Ping{});
  EXPECT_TRUE(next<svc::msg::Pong>(*v));
  EXPECT_TRUE(registered(1));
  EXPECT_EQ(disconnected(), 0);
}

// The viewer's capability query is answered from the start-up probe's record,
// the host's X displays and the session features.
TEST_F(IncomingLoop, StreamCapsCarryTheHostsDisplaysEncodersCodecsAndFeatures) {
  ASSERT_NO_FATAL_FAILURE(x11_desktop());
  {
    std::lock_guard lock(env.app_state.caps_mu);
    env.app_state.caps = state::LocalCaps{.encoders = {{"vaapi", "ffmpeg", {"h264", "h265"}},
                                                      {"software", "ffmpeg", {"h264", "h265", "av1"}}}};
  }
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  send(*v, svc::msg::QueryStreamCaps{});
  auto m = next<svc::msg::StreamCaps>(*v);
  ASSERT_TRUE(m);
  const auto& caps = std::get<svc::msg::StreamCaps>(*m).caps;
  // This host's settings let a viewer open its terminal, which adds the feature.
  auto features = media_features();
  features.emplace_back("terminal");
  EXPECT_EQ(caps.features, features);
  EXPECT_EQ(caps.encoders, (std::vector<std::string>{"vaapi", "software"}));
  EXPECT_EQ(caps.codecs, (std::vector<std::string>{"h265", "h264"}));  // software never adds a codec
  ASSERT_EQ(caps.displays.size(), 1u);
  EXPECT_EQ(caps.displays[0].idx, 0u);
  EXPECT_EQ(caps.displays[0].width, 1280u);
  EXPECT_EQ(caps.displays[0].height, 720u);
}

// On an X11 host a viewer is offered drops and drags out of the host, and a
// session whose record loses the files right is offered neither any more.
TEST_F(IncomingLoop, StreamCapsOfferDropAndDragOutOnX11OnlyWithTheFilesRight) {
  ASSERT_NO_FATAL_FAILURE(x11_desktop());
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  auto features = [&] {
    send(*v, svc::msg::QueryStreamCaps{});
    auto m = next<svc::msg::StreamCaps>(*v);
    return m ? std::get<svc::msg::StreamCaps>(*m).caps.features : std::vector<std::string>{"<no answer>"};
  };
  auto has = [](const std::vector<std::string>& list, std::string_view f) { return std::ranges::find(list, f) != list.end(); };
  const auto with_files = features();
  EXPECT_TRUE(has(with_files, "drop"));
  EXPECT_TRUE(has(with_files, "drag-out"));
  {
    std::lock_guard lock(env.app_state.connections_mu);
    ASSERT_EQ(env.app_state.connections.size(), 1u);
    env.app_state.connections.begin()->second.no_files = true;
  }
  const auto without = features();
  EXPECT_FALSE(has(without, "drop"));
  EXPECT_FALSE(has(without, "drag-out"));
  EXPECT_TRUE(has(without, "clip"));
}

TEST_F(IncomingLoop, ViewOnlyFlippedDuringAnInputFloodLetsNothingThroughAfterwards) {
  auto v = connect("ab12-cd34");
  ASSERT_TRUE(next_policy(*v));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  auto flood = rt::spawn(h.runtime, [](svc::NodeTransport* t, std::atomic<bool>* stop, std::atomic<int>* sent) -> asio::awaitable<void> {
    for (std::uint32_t i = 0; !stop->load(); ++i) {
      svc::Message m = svc::msg::Input{wire::InputEvent{wire::event::Key{i, true}}};
      auto frame = svc::into_frame(std::move(m));
      if (!co_await t->send(std::move(frame))) co_return;
      ++*sent;
    }
  }(&*v->t, &stop, &sent), "input-flood");
  ASSERT_TRUE(eventually([&] { return injected.load() >= 50; }));
  ASSERT_TRUE(connections::set_view_only(env.app_state, env.preauth(), 1, true));
  const int sent_at_flip = sent.load();
  send(*v, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*v));
  const int at_flip = injected.load();  // what the host took before the flip (and the one it had checked)
  ASSERT_TRUE(eventually([&] { return sent.load() >= sent_at_flip + 500; }));
  stop = true;
  ASSERT_TRUE(h.runtime.block_on(flood.join()));
  send(*v, svc::msg::Ping{});
  ASSERT_TRUE(next<svc::msg::Pong>(*v));
  EXPECT_EQ(injected.load(), at_flip);
  // Each event is checked against the live entry: only the one whose check
  // ran at the instant of the flip may land after it.
  EXPECT_LE(injected_without_control.load(), 1);
}

TEST_F(IncomingLoop, AViewerComingThroughTheRelayIsLabelledByItsGroupedId) {
  env.app_state.one_time_password.set("ab23-cd45");
  ASSERT_TRUE(h.register_node(host_node));  // 100 000 001
  auto v = std::make_unique<Viewer>();
  v->node = h.bind({}, false);
  auto viewer_id = h.register_node(v->node);
  ASSERT_TRUE(viewer_id);
  EXPECT_EQ(viewer_id->grouped(), "100 000 002");
  auto s = h.runtime.block_on(v->node->connect_with(*host_node->self_id(), std::nullopt, true));
  ASSERT_TRUE(s) << quillory_core::connection::to_string(s.error());
  v->session.emplace(std::move(*s));
  v->t.emplace(*v->session);
  const std::uint8_t version = v->session->protocol_version();
  auto result = h.runtime.block_on(auth::authenticate_once(*v->t, {.protocol = version}, {"ab23-cd45", false}));
  ASSERT_TRUE(std::holds_alternative<auth::Authenticated>(result)) << result.index() << " protocol " << int(version);
  ASSERT_TRUE(eventually([&] { return registered(1); }));
  std::lock_guard lock(env.app_state.connections_mu);
  EXPECT_EQ(env.app_state.connections.at(1).peer, "100 000 002");
}

// A direct viewer whose key is no account device keeps its address as its
// label; what it announces of itself on the LAN under the key it proved goes
// to its approval window as its claim, and nowhere else. A viewer the
// account names goes by its device id, with no claim asked for.
TEST_F(IncomingLoop, ADirectViewerOutsideTheAccountBringsItsLanClaimToTheApprovalWindow) {
  struct Case {
    std::optional<std::uint32_t> device;
    std::optional<auth::ViewerClaim> lan;
    bool by_address;
    std::optional<auth::ViewerClaim> shown;
  };
  const Case cases[] = {
      {std::nullopt, auth::ViewerClaim{.name = "vm", .device = "123 456 789"}, true,
       auth::ViewerClaim{.name = "vm", .device = "123 456 789"}},
      {std::nullopt, std::nullopt, true, std::nullopt},
      {222'222'222, auth::ViewerClaim{.name = "vm", .device = "123 456 789"}, false, std::nullopt},
  };
  std::mutex seen_mu;
  std::vector<quillory_testing::host_env::Window> seen;
  env.on_window = [&](std::uint64_t id) {
    {
      std::lock_guard lock(seen_mu);
      seen.push_back(env.windows().at(id));
    }
    env.respond(id, {.allowed = true});
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(answers_mu);
      account_device = c.device;
      lan_claim = c.lan;
      asked_device.clear();
      asked_claim.clear();
    }
    {
      std::lock_guard lock(seen_mu);
      seen.clear();
    }
    auto v = connect("not the password");
    ASSERT_TRUE(next_policy(*v));
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u);
    const std::string address = "127.0.0.1:" + std::to_string(v->node->local_addr()->port());
    EXPECT_EQ(seen[0].peer, c.by_address ? address : "222 222 222");
    EXPECT_EQ(seen[0].claim, c.shown);
    std::lock_guard answers(answers_mu);
    ASSERT_EQ(asked_device.size(), 1u);
    if (c.by_address) {
      ASSERT_EQ(asked_claim.size(), 1u);
      EXPECT_EQ(asked_claim[0], asked_device[0]) << "the claim is looked up by the key the viewer proved";
    } else {
      EXPECT_TRUE(asked_claim.empty());
    }
  }
}

// A guesser behind the relay that registers a new key for every guess: each
// guess comes under a relay id of its own, so the per-peer lock never sees
// one twice. The host still checks no more than its budget a minute.
TEST_F(IncomingLoop, AGuesserRenewingItsRelayIdIsCheckedAtMostThirtyTimesAMinute) {
  namespace svc_auth = quillory_core::service::auth;
  auto logs = quillory_testing::capture_logs("quillory::auth::throttle");
  logs->take();
  allow = false;  // the host's user refuses every approval window
  ASSERT_TRUE(h.register_node(host_node));
  // One guess of the one-time password by key exchange from a fresh node:
  // true when the host admits it, false when it ends up refusing it.
  auto guess = [&](std::string password) -> std::optional<bool> {
    auto node = h.bind({}, false);
    if (!h.register_node(node)) return std::nullopt;
    auto s = h.runtime.block_on(node->connect_with(*host_node->self_id(), std::nullopt, true));
    if (!s) return std::nullopt;
    Session session = std::move(*s);
    svc::NodeTransport t(session);
    auto exchange = [](svc::Transport& t, std::string password) -> asio::awaitable<std::optional<bool>> {
      auto proven =
          co_await quillory_testing::host_env::viewer_pake(t, auth::SecretKind::Otp, std::move(password));
      if (!proven) co_return std::nullopt;
      for (;;) {  // the host's verdict, after its request for another secret
        auto next = co_await svc_auth::recv_host_auth(t);
        if (std::holds_alternative<svc_auth::Ok>(next)) co_return *proven;
        if (!std::holds_alternative<svc_auth::NeedSecret>(next)) co_return false;
      }
    };
    return h.runtime.block_on(exchange(t, std::move(password)));
  };
  for (std::uint32_t i = 0; i < auth::throttle::kGuessesPerWindow; ++i)
    ASSERT_EQ(guess("zz99-zz99"), false) << i;
  // The budget is spent: the right password is refused without a check, and
  // the refusals are told once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(guess(env.app_state.one_time_password.get()), false) << i;
  EXPECT_EQ(logs->take(),
            (std::vector<std::string>{
                "auth throttle: global wrong-guess limit \u2014 rotating one-time password",
                "auth throttle: host-wide guess limit reached \u2014 refusing guesses unchecked refused=1"}));
  auto rejected_labels = [&] {
    std::set<std::string> labels;
    for (const auto& e : env.sessions())
      if (e.kind == "rejected") labels.insert(e.peer);
    return labels.size();
  };
  EXPECT_TRUE(eventually([&] { return rejected_labels() == auth::throttle::kGuessesPerWindow + 2; }))
      << "every guess came under a relay id of its own: " << rejected_labels();
  // A minute later the host checks guesses again.
  env.manual.advance(auth::throttle::kGuessWindow + 1ms);
  EXPECT_EQ(guess(env.app_state.one_time_password.get()), true);
}

TEST(PeerLabel, GroupedIdElseAddressElseDirect) {
  Harness h;
  auto node = h.bind({}, false);
  auto open = [&](std::uint64_t id, svc_host::Endpoint at) {
    quillory_core::crypto::NoiseKeys keys;
    quillory_core::crypto::random_bytes(keys.k1.span());
    quillory_core::crypto::random_bytes(keys.k2.span());
    return Session::open(node, id,
                         quillory_core::connection::types::SessionState(
                             at, quillory_core::crypto::Session::from_noise(keys, quillory_core::crypto::Direction::Responder),
                             {}, 0, false),
                         0, 0, false);
  };
  auto v4 = open(1, svc_host::Endpoint(asio::ip::make_address("192.168.1.20"), 50000));
  auto v6 = open(2, svc_host::Endpoint(asio::ip::make_address("::1"), 7));
  auto gone = open(3, loopback(5));
  gone.binding().retire();
  ASSERT_TRUE(eventually([&] { return !gone.peer_addr(); }));
  const struct {
    std::uint32_t id;
    const Session* session;
    const char* label;
  } cases[] = {
      {123456789, &v4, "123 456 789"}, {100004007, &v4, "100 004 007"}, {999999999, &gone, "999 999 999"},
      {4000000000u, &v4, "4000000000"},  // a longer id: plain digits
      {99999999, &v4, "192.168.1.20:50000"}, {0, &v6, "[::1]:7"}, {0, &gone, "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_label(c.id, *c.session), c.label) << c.id;
}

}  // namespace
}  // namespace quillory::host
