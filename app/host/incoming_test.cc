// The incoming-session loop end to end: a host node running incoming_loop
// with a test HostEnv, viewers built from the peer node, the password step
// (authenticate_once) and the viewer's session helpers.

#include "app/host/incoming.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/auth/viewer.h"
#include "app/connections/connections.h"
#include "app/host/admission.h"
#include "core/service/frame.h"
#include "core/connection/test_support.h"
#include "core/service/client_session.h"
#include "core/service/dec.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/host_env.h"

namespace quillory::host {
namespace {

namespace asio = boost::asio;
namespace rt = quillory_base::rt;
namespace svc = quillory_core::service;
namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_core::connection::session::Session;
using quillory_core::connection::test_support::Harness;
using quillory_core::connection::test_support::loopback;
using quillory_testing::host_env::FakeHostEnv;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 20s, 1ms); }

struct Viewer {
  std::shared_ptr<quillory_core::connection::node::Node> node;
  std::optional<Session> session;
  std::optional<svc::NodeTransport> t;
};

class IncomingLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app_state.one_time_password.set("ab12-cd34");
    // The host user answers each approval window at once.
    env.on_window = [this](std::uint64_t id) { env.respond(id, {.allowed = allow.load()}); };
    PENDING_AUTH.store(0);
    host_node = h.bind({}, false);
    IncomingEnv ie{.state = &env.app_state, .runtime = &h.runtime, .device_name = "host", .relay_ip = {}, .make_on_stream = no_stream, .clock = &env.manual,
                   .host_env = &env};
    ie.inject_input = [this](std::uint64_t, const wire::InputEvent&) { ++injected; };
    loop = rt::spawn(h.runtime, incoming_loop(host_node, std::move(ie)), "incoming");
  }
  void TearDown() override {
    (void)h.runtime.block_on(loop.stop());
    std::vector<state::OwnedTask> tasks;
    {
      std::lock_guard lock(env.app_state.owned_tasks_mu);
      tasks.swap(env.app_state.owned_tasks);
    }
    for (auto& t : tasks) (void)h.runtime.block_on(t.stop());
  }

  // A viewer that connects and gives `password`; the outcome of the step.
  std::unique_ptr<Viewer> connect(const std::string& password, auth::OnceOutcome* outcome = nullptr,
                                  std::shared_ptr<quillory_core::connection::node::Node> from = nullptr) {
    auto v = std::make_unique<Viewer>();
    v->node = from ? from : h.bind({}, false);
    auto s = h.runtime.block_on(v->node->connect_direct_with(loopback(host_node->local_addr()->port()), {}, true));
    if (!s) throw std::runtime_error("connect failed");
    v->session.emplace(std::move(*s));
    v->t.emplace(*v->session);
    auto result = h.runtime.block_on(auth::authenticate_once(*v->t, {.protocol = 6}, {password, false}));
    if (outcome) *outcome = result;
    return v;
  }
  // The next message of `kind` the viewer gets (others are skipped).
  template <class T>
  std::optional<svc::Message> next(Viewer& v) {
    for (;;) {
      auto got = h.runtime.block_on(rt::timeout(20s, v.session->recv()));
      if (!got || !*got) return std::nullopt;
      auto m = svc::dec(**got);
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
  int disconnected() {
    int n = 0;
    for (const auto& e : env.sessions()) n += e.kind == "disconnected" ? 1 : 0;
    return n;
  }

  Harness h;
  FakeHostEnv env{h.runtime};
  std::shared_ptr<quillory_core::connection::node::Node> host_node;
  rt::Task<void> loop;
  std::atomic<int> injected{0};
  std::atomic<bool> allow{true};
};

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

  // The policy right after a change, then every 2 s.
  ASSERT_TRUE(connections::set_view_only(nullptr, env.app_state, 2, true));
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
  {
    std::lock_guard lock(env.app_state.peer_profiles_mu);
    EXPECT_TRUE(env.app_state.peer_profiles.contains(same));
  }
  send(*b, svc::msg::Bye{});
  ASSERT_TRUE(eventually([&] { return disconnected() == 2; }));
  std::lock_guard lock(env.app_state.peer_profiles_mu);
  EXPECT_FALSE(env.app_state.peer_profiles.contains(same));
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

}  // namespace
}  // namespace quillory::host
