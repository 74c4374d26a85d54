// The service's tunnel carrier in the test's own network namespace: the
// tunnel task on a manual clock against the account double over HTTPS (its
// /v1/tunnel relayed to a tunnel server that opens streams as the account
// server does), real local targets, and the supervisor's decisions on a
// real machine store.
#include "desktop_helper/unix/tunnels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/compiler_bugs.h"
#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/across_veth.h"
#include "testing/account/test_ca.h"
#include "testing/account/tunnel_routes.h"
#include "testing/account/tunnel_targets.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace {

namespace tunnels = quillory_desktop_helper::unix::tunnels;
namespace unix = quillory_desktop_helper::unix;
namespace protocol = quillory_desktop_helper::protocol;
using namespace quillory_base::short_names;
namespace reset_code = quillory_proto::tunnel::reset_code;
using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::closed_port;
using quillory_testing::account::Issued;
using quillory_testing::account::Reply;
using quillory_testing::account::SignatureFlipper;
using quillory_testing::account::TargetServer;
using quillory_testing::account::TunnelSession;

constexpr char kMachineToken[] = "qlm_Hx4tunnelRq";
constexpr const char* kRequest = "GET /status HTTP/1.1\r\nHost: nas.example\r\n\r\n";

quillory_proto::tunnel::TargetId id_of(std::uint8_t n) {
  quillory_proto::tunnel::TargetId id{};
  id[0] = 0x5e;
  id[6] = 0x40;
  id[15] = n;
  return id;
}

protocol::TunnelTarget target(std::uint8_t n, std::string host, std::uint16_t port, bool tls = false) {
  return {tunnels::id_text(id_of(n)), std::move(host), port, tls};
}

class Tunnels : public testing::Test {
 protected:
  void SetUp() override {
    logs->take();  // lines of the tests before
    auto started = AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    account = std::move(*started);
    routes = quillory_testing::account::install_tunnel_routes(*account, {.session_token = kMachineToken});
    auto server_started = quillory_testing::account::TunnelServer::start();
    ASSERT_TRUE(server_started) << server_started.error();
    server = std::move(*server_started);
    routes->set_socket_port(server->port());
    auto opened = unix::Machine::open(dir.path());
    ASSERT_TRUE(opened);
    machine = std::move(*opened);
    ASSERT_TRUE(machine->enroll(account->url() + "//", kMachineToken, "ann", false));
  }
  void TearDown() override {
    task.reset();
    tunnels::ONLINE = false;
  }

  void carry_to(std::vector<protocol::TunnelTarget> targets) { ASSERT_TRUE(machine->set_tunnels(std::move(targets))); }
  void start(std::chrono::milliseconds open_limit = tunnels::kOpenLimit) {
    task.emplace(rt::spawn(runtime, tunnels::run(machine, {.clock = &clock, .open_limit = open_limit}), "run"));
  }
  std::shared_ptr<TunnelSession> online() {
    start();
    auto session = server->next_session();
    EXPECT_TRUE(session);
    EXPECT_TRUE(eventually([&] { return tunnels::ONLINE.load(); }));
    return session;
  }
  // The task's one timer is its wait before the next attempt: how long it is.
  std::optional<rt::Clock::duration> waiting() {
    return quillory_testing::sole_timer_left(clock, [] { return !tunnels::ONLINE.load(); });
  }
  bool logged(std::string_view text) { return logs->contains(text); }

  quillory_testing::SecretWatch watch{{kMachineToken}};
  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_desktop_helper::unix::tunnels", spdlog::level::debug);
  quillory_testing::TempDir dir;
  rt::ManualClock clock;
  std::unique_ptr<AccountDouble> account;
  std::shared_ptr<quillory_testing::account::TunnelRoutes> routes;
  std::unique_ptr<quillory_testing::account::TunnelServer> server;
  std::shared_ptr<unix::Machine> machine;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::optional<rt::Task<void>> task;
};

TEST(TunnelTarget, TheStreamsIdMatchesAStoredIdInEitherCase) {
  std::string upper = tunnels::id_text(id_of(2));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::vector<protocol::TunnelTarget> targets = {target(1, "a", 1), {upper, "b", 2, false}, target(2, "c", 3)};
  EXPECT_EQ(tunnels::id_text(id_of(2)), "5e000000-0000-4000-0000-000000000002");
  EXPECT_EQ(tunnels::target_of(targets, id_of(2)), (protocol::TunnelTarget{upper, "b", 2, false}));  // the first
  EXPECT_EQ(tunnels::target_of(targets, id_of(9)), std::nullopt);
  const std::vector<protocol::TunnelTarget> longer = {{tunnels::id_text(id_of(9)) + " ", "d", 4, false}};
  EXPECT_EQ(tunnels::target_of(longer, id_of(9)), std::nullopt);
}

TEST_F(Tunnels, AnHttpRequestReachesTheLocalTargetAndItsAnswerComesBack) {
  TargetServer web(TargetServer::Mode::Http);
  carry_to({target(1, "127.0.0.1", web.port())});
  auto session = online();
  ASSERT_TRUE(session);
  EXPECT_TRUE(logged("tunnels: the tunnel socket is online"));
  auto s = session->open(1, id_of(1));
  ASSERT_TRUE(session->send(*s, kRequest));
  // The target answers and closes first: its answer and the end both arrive.
  const std::string answer = session->read_all(*s);
  EXPECT_EQ(s->reset_code.load(), -1);  // ended by Close, not reset
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("target saw: GET /status HTTP/1.1")) << answer;
  EXPECT_EQ(account->requests().back().bearer(), kMachineToken);
  EXPECT_EQ(account->requests().back().path, "/v1/tunnel");
}

TEST_F(Tunnels, StreamsWithoutAReachableTargetAreRefused) {
  TargetServer silent(TargetServer::Mode::Silent);
  carry_to({target(1, "127.0.0.1", closed_port()), target(2, "127.0.0.1", silent.port(), /*tls=*/true)});
  auto session = online();
  ASSERT_TRUE(session);
  // No target: refused with 1, no connection tried.
  auto unknown = session->open(1, id_of(9));
  EXPECT_EQ(session->reset_code(*unknown), reset_code::kNoTarget);
  // Nothing listens: 2.
  auto closed = session->open(3, id_of(1));
  EXPECT_EQ(session->reset_code(*closed), reset_code::kTargetFailed);
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the target did not accept the connection host=127.0.0.1 port="); }));
  // A host that never answers the handshake: 2 after 8 s.
  ASSERT_TRUE(clock.wait_for_timers(1));  // the silence watch
  auto mute = session->open(5, id_of(2));
  // The hello arrived: the connect's limit is over and the handshake's runs.
  ASSERT_TRUE(eventually([&] { return silent.received() > 0 && clock.pending_timers() == 2; }));
  clock.advance(quillory_core::tunnel::carry::kHandshakeLimit - 1ms);
  EXPECT_EQ(mute->reset_code.load(), -1);
  clock.advance(1ms);
  EXPECT_EQ(session->reset_code(*mute), reset_code::kTargetFailed);
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the TLS handshake with the target failed host=127.0.0.1"); }));
  EXPECT_TRUE(tunnels::ONLINE.load());
}

TEST_F(Tunnels, TlsTargetsConnectWhateverCertificateTheyShowButNotWithAnAlteredSignature) {
  auto ca = quillory_testing::account::trust_process_ca();
  ASSERT_TRUE(ca) << ca.error();
  auto self_signed = quillory_testing::account::TestCa::self_signed("nas.local");
  auto expired = (*ca)->issue_expired({"localhost"}, {"127.0.0.1"});
  auto misnamed = (*ca)->issue({"other.example"}, {});
  ASSERT_TRUE(self_signed && expired && misnamed);
  TargetServer a(TargetServer::Mode::Http, *self_signed);
  TargetServer b(TargetServer::Mode::Http, *expired);
  TargetServer c(TargetServer::Mode::Http, *misnamed);
  TargetServer tls12(TargetServer::Mode::Http, *self_signed, /*tls12_only=*/true);
  SignatureFlipper altered(tls12.port(), /*flip=*/true);
  carry_to({target(1, "localhost", a.port(), true), target(2, "127.0.0.1", b.port(), true),
            target(3, "localhost", c.port(), true), target(4, "127.0.0.1", altered.port(), true)});
  auto session = online();
  ASSERT_TRUE(session);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto s = session->open(n, id_of(n));
    ASSERT_TRUE(session->send(*s, kRequest));
    EXPECT_TRUE(session->read_all(*s).ends_with("target saw: GET /status HTTP/1.1"));
  }
  auto s = session->open(4, id_of(4));
  EXPECT_EQ(session->reset_code(*s), reset_code::kTargetFailed);
  EXPECT_TRUE(altered.flipped());
}

TEST_F(Tunnels, FailedAttemptsWaitLongerAndLongerUpToAMinute) {
  carry_to({target(1, "127.0.0.1", closed_port())});
  routes->script(std::vector<Reply>(9, Reply::error(502, "busy")));
  start();
  std::size_t tries = 1;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
    auto left = waiting();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, wait);
    clock.advance(*left);
    ++tries;
  }
  EXPECT_TRUE(logged("tunnels: no tunnel socket error=the server answered 502 backoff=16s"));
}

TEST_F(Tunnels, ASessionThatEndedIsFollowedAfterASecond) {
  carry_to({target(1, "127.0.0.1", closed_port())});
  routes->script({Reply::error(500, "x"), Reply::error(500, "x")});
  start();
  for (std::size_t tries = 1; tries <= 2; ++tries) {
    ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
    auto left = waiting();
    ASSERT_TRUE(left);
    clock.advance(*left);
  }
  auto session = server->next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return tunnels::ONLINE.load(); }));
  session->hang_up();
  ASSERT_TRUE(eventually([&] { return logged("tunnels: the tunnel socket closed end=the server closed it"); }));
  auto left = waiting();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1s);
  EXPECT_FALSE(tunnels::ONLINE.load());
}

TEST_F(Tunnels, A404WaitsAMinuteAndA401UnenrolsOnce) {
  carry_to({target(1, "127.0.0.1", closed_port())});
  routes->script({Reply::error(404, "no tunnels"), Reply::error(404, "no tunnels"), Reply::error(401, "who")});
  start();
  for (std::size_t tries = 1; tries <= 2; ++tries) {
    ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
    auto left = waiting();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 60s);
    clock.advance(*left);
  }
  ASSERT_TRUE(eventually([&] { return task->is_finished(); }));
  EXPECT_TRUE(logged("tunnels: the account server has no public tunnels"));
  EXPECT_TRUE(logged("tunnels: the account does not know this machine; enrollment ended"));
  EXPECT_EQ(routes->upgrades(), 3u);
  EXPECT_FALSE(machine->enrollment());
  EXPECT_TRUE(machine->tunnels().empty());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(Tunnels, ASlowHeadOrABadAcceptKeyFailsTheAttempt) {
  carry_to({target(1, "127.0.0.1", closed_port())});
  // The open limit is real time (the HTTP layer's); a short one stands in for 20 s.
  routes->script({Reply::error(500, "late").delayed(2s), Reply::wrong_accept()});
  start(/*open_limit=*/300ms);
  ASSERT_TRUE(eventually([&] { return logged("tunnels: no tunnel socket error=the request timed out backoff=1s"); }));
  auto left = waiting();
  ASSERT_TRUE(left);
  clock.advance(*left);
  EXPECT_TRUE(eventually(
      [&] { return logged("tunnels: no tunnel socket error=the server sent a bad WebSocket accept key backoff=2s"); }));
}

TEST_F(Tunnels, SeventySecondsOfSilenceEndTheSession) {
  carry_to({target(1, "127.0.0.1", closed_port())});
  auto session = online();
  ASSERT_TRUE(session);
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The server's traffic every 60 s keeps the session: a ping, and an open
  // whose refusal shows that the device has read up to it.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    clock.advance(60s);
    session->ping();
    auto probe = session->open(2 * i + 1, id_of(200));
    ASSERT_EQ(session->reset_code(*probe), reset_code::kNoTarget);
  }
  EXPECT_TRUE(tunnels::ONLINE.load());
  EXPECT_FALSE(logged("no frame from the server"));
  clock.advance(69s);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the tunnel socket closed end=no frame from the server for 70 s"); }));
  EXPECT_TRUE(eventually([&] { return session->ended(); }));
  EXPECT_FALSE(tunnels::ONLINE.load());
}

TEST_F(Tunnels, StoppingTheTaskEndsItsStreamsAtOnce) {
  TargetServer silent(TargetServer::Mode::Silent);
  carry_to({target(1, "127.0.0.1", silent.port())});
  auto session = online();
  ASSERT_TRUE(session);
  auto s = session->open(1, id_of(1));
  ASSERT_TRUE(eventually([&] { return s->accepted.load(); }));
  task.reset();
  EXPECT_TRUE(eventually([&] { return session->ended() || s->reset_code.load() != -1; }));
}

TEST_F(Tunnels, AMessageAboveTheLimitEndsTheSession) {
  carry_to({target(1, "127.0.0.1", closed_port())});
  auto session = online();
  ASSERT_TRUE(session);
  auto sender = session->peer().sender();
  (void)session->runtime().block_on(sender.send(std::vector<std::uint8_t>(tunnels::kMaxMessage + 1, 3)));
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the tunnel socket closed end="); }));
  EXPECT_TRUE(eventually([&] { return session->ended(); }));
  EXPECT_FALSE(tunnels::ONLINE.load());
}

TEST(TunnelsBeyondLoopback, PlainHttpIsRefusedBeforeAnyPacket) {
  QUILLORY_REQUIRE(::geteuid() == 0, "the veth pair needs root");
  quillory_testing::account::AcrossVeth far;
  auto runtime = far.caller_runtime();
  auto opened = runtime->block_on(tunnels::open(far.plain->url(), kMachineToken));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "cannot reach the account server (the account server must use https)");
  EXPECT_EQ(far.arrived(), 0u);
}

// ---- the supervisor's decisions, on a real store

class TunnelSupervisor : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = unix::Machine::open(dir.path());
    ASSERT_TRUE(opened);
    machine = std::move(*opened);
    logs->take();  // lines of the tests before
  }
  void TearDown() override { tunnels::ONLINE = false; }

  std::unique_ptr<tunnels::Supervisor> make() {
    return std::make_unique<tunnels::Supervisor>(
        runtime, machine,
        [this](std::shared_ptr<unix::Machine>) -> boost::asio::awaitable<void> {
          ++starts;
          tunnels::ONLINE = true;
          co_await rt::sleep_for(clock, 24h);  // runs until stopped
        },
        [this](std::chrono::milliseconds w) {
          waits.push_back(w);
          if (between) between();
        });
  }
  std::vector<std::chrono::milliseconds> take_waits() { return std::exchange(waits, {}); }
  bool logged(std::string_view text) { return logs->contains(text); }

  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_desktop_helper::unix::tunnels");
  quillory_testing::TempDir dir;
  rt::ManualClock clock;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<unix::Machine> machine;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> between;
  std::atomic<int> starts{0};
};

TEST_F(TunnelSupervisor, StartsOnlyWhenEnrolledWithTargetsAndNoLease) {
  auto sup = make();
  const std::vector<protocol::TunnelTarget> one = {target(1, "127.0.0.1", 80)};
  // Targets but not enrolled, then enrolled without targets: nothing starts.
  sup->step();
  ASSERT_TRUE(machine->enroll("https://127.0.0.1:1", kMachineToken, "ann", false));
  sup->step();
  EXPECT_FALSE(sup->running());
  EXPECT_EQ(take_waits(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  // Both: a start after the 3 s wait.
  ASSERT_TRUE(machine->set_tunnels(one));
  sup->step();
  EXPECT_TRUE(sup->running());
  EXPECT_EQ(take_waits(), (std::vector<std::chrono::milliseconds>{3s}));
  EXPECT_TRUE(logged("tunnels: start (no app holds the machine identity)"));
  EXPECT_TRUE(eventually([&] { return starts.load() == 1; }));
  // A changed list that is not empty keeps it running.
  ASSERT_TRUE(machine->set_tunnels({target(2, "127.0.0.1", 81)}));
  sup->step();
  EXPECT_TRUE(sup->running());
  EXPECT_EQ(starts.load(), 1);
}

TEST_F(TunnelSupervisor, ALeaseAnEmptyListOrUnenrolmentStopsItAtOnce) {
  ASSERT_TRUE(machine->enroll("https://127.0.0.1:1", kMachineToken, "ann", false));
  struct Case {
    const char* name;
    std::function<void(unix::Machine&)> change;
    std::function<void(unix::Machine&)> undo;
  } cases[] = {
      {"a lease", [](unix::Machine& m) { ASSERT_TRUE(m.lease(std::nullopt)); }, [](unix::Machine& m) { m.end_lease(); }},
      {"an empty list", [](unix::Machine& m) { ASSERT_TRUE(m.set_tunnels({})); },
       [](unix::Machine& m) { ASSERT_TRUE(m.set_tunnels({target(1, "127.0.0.1", 80)})); }},
  };
  auto sup = make();
  ASSERT_TRUE(machine->set_tunnels({target(1, "127.0.0.1", 80)}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup->step();
    ASSERT_TRUE(sup->running());
    ASSERT_TRUE(eventually([&] { return tunnels::ONLINE.load(); }));
    logs->take();
    c.change(*machine);
    sup->step();
    EXPECT_FALSE(sup->running());
    EXPECT_FALSE(tunnels::ONLINE.load());  // at once, not at the next pass
    EXPECT_TRUE(logged("tunnels: stop"));
    c.undo(*machine);
  }
  sup->step();
  ASSERT_TRUE(sup->running());
  ASSERT_TRUE(machine->unenroll());
  sup->step();
  EXPECT_FALSE(sup->running());
  EXPECT_FALSE(tunnels::ONLINE.load());
}

TEST_F(TunnelSupervisor, ALeaseDuringTheWaitBeforeAStartPreventsIt) {
  ASSERT_TRUE(machine->enroll("https://127.0.0.1:1", kMachineToken, "ann", false));
  ASSERT_TRUE(machine->set_tunnels({target(1, "127.0.0.1", 80)}));
  auto sup = make();
  between = [this] { (void)machine->lease(std::nullopt); };
  sup->step();
  EXPECT_FALSE(sup->running());
  EXPECT_EQ(take_waits(), (std::vector<std::chrono::milliseconds>{3s}));
  EXPECT_FALSE(logged("tunnels: start"));
}

}  // namespace
QUILLORY_GCC12_COROUTINE_FRAMES_END
