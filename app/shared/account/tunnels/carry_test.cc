// The tunnel socket and its carrier end to end, in the test's own network
// namespace: the app's socket task on a manual clock, the account double's
// /v1/tunnel relayed to a tunnel server that opens streams as the account
// server does, and real local targets (HTTP, TLS with the certificates
// devices show, a closed port, a target that never speaks TLS).
#include "app/shared/account/tunnels/carry.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "app/shared/account/tunnels_test_support.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/test_ca.h"
#include "testing/account/tunnel_routes.h"
#include "testing/account/tunnel_targets.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/veth.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace {

using namespace quillory_base::short_names;
namespace tunnels = quillory::account::tunnels;
namespace reset_code = quillory_proto::tunnel::reset_code;
using namespace std::chrono_literals;
using asio::ip::tcp;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Issued;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;
using quillory_testing::account::TunnelSession;
using quillory_testing::account::SignatureFlipper;
using quillory_testing::account::TargetServer;
using quillory_testing::account::closed_port;

quillory_proto::tunnel::TargetId id_of(std::uint8_t n) {
  quillory_proto::tunnel::TargetId id{};
  id[0] = 0x5e;
  id[6] = 0x40;
  id[15] = n;
  return id;
}

constexpr const char* kRequest = "GET /status HTTP/1.1\r\nHost: nas.example\r\n\r\n";

class Carrier : public testing::Test {
 protected:
  void SetUp() override {
    tunnels::internal::reset(app.account);
    routes = tunnels::test::sign_in(app);
    auto started = quillory_testing::account::TunnelServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    routes->set_socket_port(server->port());
    // The captures are the process's: what earlier tests logged is not this test's.
    logs->take();
    socket_logs->take();
  }
  void TearDown() override { tunnels::internal::reset(app.account); }

  // Tunnel `n` of the user carried to `target`.
  void carry_to(std::uint8_t n, tunnels::Target target, bool enabled = true) {
    tunnels::with_state(app.account, [&](tunnels::TunnelState& st) {
      st.tunnels.push_back({tunnels::uuid_text(id_of(n)), target.host, target.port, target.tls, enabled, "u1"});
    });
  }
  tunnels::SocketState socket() {
    return tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.socket; });
  }
  std::shared_ptr<TunnelSession> online() {
    tunnels::ensure_socket(app.account);
    auto session = server->next_session();
    EXPECT_TRUE(session);
    EXPECT_TRUE(eventually([&] { return socket() == tunnels::SocketState::Online; }));
    return session;
  }
  // The socket task's one timer is its wait before the next attempt: how far it is.
  std::optional<quillory_base::rt::Clock::duration> waiting() {
    return quillory_testing::sole_timer_left(app.clock, [&] { return socket() == tunnels::SocketState::Connecting; });
  }
  bool logged(std::string_view text) { return logs->contains(text); }
  // The pings and pongs of the server the socket has read.
  std::size_t control_frames() { return socket_logs->lines().size(); }

  quillory_testing::SecretWatch watch{{kSessionToken}};
  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_app::account::tunnels::carry", spdlog::level::debug);
  std::shared_ptr<quillory_testing::LogCapture> socket_logs =
      quillory_testing::capture_logs("quillory_core::tunnel::socket", spdlog::level::debug);
  AccountApp app;
  std::shared_ptr<quillory_testing::account::TunnelRoutes> routes;
  std::unique_ptr<quillory_testing::account::TunnelServer> server;
};

TEST_F(Carrier, AnHttpTargetAnswersThroughTheTunnel) {
  TargetServer target(TargetServer::Mode::Http);
  carry_to(1, {"127.0.0.1", target.port(), false});
  auto session = online();
  ASSERT_TRUE(session);
  EXPECT_TRUE(logged("tunnels: the tunnel socket is online"));
  auto s = session->open(1, id_of(1));
  ASSERT_TRUE(session->send(*s, kRequest));
  const std::string answer = session->read_all(*s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("target saw: GET /status HTTP/1.1")) << answer;
  EXPECT_TRUE(s->accepted.load());
  EXPECT_EQ(app.server->requests().back().bearer(), kSessionToken);
}

TEST_F(Carrier, TlsTargetsAreCarriedWhateverCertificateTheyShow) {
  auto ca = quillory_testing::account::trust_process_ca();
  ASSERT_TRUE(ca);
  struct Case {
    const char* name;
    std::expected<Issued, std::string> cert;
    std::string host;
  } cases[] = {
      {"self-signed", quillory_testing::account::TestCa::self_signed("nas.local"), "localhost"},
      {"expired", (*ca)->issue_expired({"localhost"}, {"127.0.0.1"}), "127.0.0.1"},
      {"another name", (*ca)->issue({"other.example"}, {}), "localhost"},
  };
  std::uint8_t n = 0;
  std::vector<std::unique_ptr<TargetServer>> targets;
  for (auto& c : cases) {
    ASSERT_TRUE(c.cert) << c.cert.error();
    targets.push_back(std::make_unique<TargetServer>(TargetServer::Mode::Http, *c.cert));
    carry_to(++n, {c.host, targets.back()->port(), true});
  }
  auto session = online();
  ASSERT_TRUE(session);
  n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session->open(n + 1, id_of(n + 1));
    ++n;
    ASSERT_TRUE(session->send(*s, kRequest));
    EXPECT_TRUE(session->read_all(*s).ends_with("target saw: GET /status HTTP/1.1"));
  }
}

TEST_F(Carrier, ATargetWhoseHandshakeSignatureWasAlteredIsRefused) {
  auto cert = quillory_testing::account::TestCa::self_signed("nas.local");
  ASSERT_TRUE(cert);
  TargetServer target(TargetServer::Mode::Http, *cert, /*tls12_only=*/true);
  SignatureFlipper untouched(target.port(), /*flip=*/false);
  SignatureFlipper altered(target.port(), /*flip=*/true);
  carry_to(1, {"127.0.0.1", untouched.port(), true});
  carry_to(2, {"127.0.0.1", altered.port(), true});

  auto session = online();
  ASSERT_TRUE(session);
  auto fine = session->open(1, id_of(1));
  ASSERT_TRUE(session->send(*fine, kRequest));
  EXPECT_TRUE(session->read_all(*fine).ends_with("target saw: GET /status HTTP/1.1"));
  auto s = session->open(2, id_of(2));
  EXPECT_EQ(session->reset_code(*s), reset_code::kTargetFailed);
  EXPECT_TRUE(altered.flipped());
}

TEST_F(Carrier, AnUnknownOrDisabledTunnelIsRefusedWithOne) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  carry_to(2, {"127.0.0.1", closed_port(), false}, /*enabled=*/false);
  auto session = online();
  ASSERT_TRUE(session);
  auto unknown = session->open(1, id_of(9));
  auto disabled = session->open(2, id_of(2));
  EXPECT_EQ(session->reset_code(*unknown), reset_code::kNoTarget);
  EXPECT_EQ(session->reset_code(*disabled), reset_code::kNoTarget);
}

TEST_F(Carrier, AClosedPortIsRefusedWithTwo) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  auto session = online();
  ASSERT_TRUE(session);
  auto s = session->open(1, id_of(1));
  EXPECT_EQ(session->reset_code(*s), reset_code::kTargetFailed);
  EXPECT_FALSE(s->accepted.load());
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the target did not accept the connection (target: http://127.0.0.1:"); }));
}

TEST_F(Carrier, ATargetThatNeverSpeaksTlsIsRefusedWithTwoAfterEightSeconds) {
  TargetServer target(TargetServer::Mode::Silent);
  carry_to(1, {"127.0.0.1", target.port(), true});
  auto session = online();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 2; }));  // the ping and the read deadline
  auto s = session->open(1, id_of(1));
  // The hello arrived: the connect's limit is over and the handshake's runs.
  ASSERT_TRUE(eventually([&] { return target.received() > 0 && app.clock.pending_timers() == 3; }));
  app.clock.advance(tunnels::carry::kHandshakeLimit - 1ms);
  EXPECT_EQ(s->reset_code.load(), -1);
  app.clock.advance(1ms);
  EXPECT_EQ(session->reset_code(*s), reset_code::kTargetFailed);
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the TLS handshake with the target failed (target: https://127.0.0.1:"); }));
}

TEST_F(Carrier, AVisitorsHalfCloseStillLetsTheAnswerBack) {
  TargetServer target(TargetServer::Mode::AnswerAfterEnd);
  carry_to(1, {"127.0.0.1", target.port(), false});
  auto session = online();
  ASSERT_TRUE(session);
  auto s = session->open(1, id_of(1));
  ASSERT_TRUE(session->send(*s, std::string(20000, 'v')));
  ASSERT_TRUE(session->close(*s));
  EXPECT_EQ(session->read_all(*s), "got 20000 bytes");
}

TEST_F(Carrier, AHostilePeerCannotRedirectOrStopTheCarrier) {
  TargetServer target(TargetServer::Mode::Http);
  carry_to(1, {"127.0.0.1", target.port(), false});
  auto session = online();
  ASSERT_TRUE(session);
  auto sender = session->peer().sender();
  auto send_raw = [&](std::vector<std::uint8_t> frame) { (void)app.runtime->block_on(sender.send(std::move(frame))); };
  send_raw({0x09, 0, 0, 0, 1});                          // an unknown frame type
  send_raw({0x03, 0, 0, 0, 77, 'x'});                    // data for a stream never opened
  send_raw({0x01, 0, 0, 0, 5});                          // an open without its tunnel id
  for (std::uint32_t i = 100; i < 140; ++i) (void)session->open(i, id_of(200));  // unknown tunnels
  auto s = session->open(1, id_of(1));
  ASSERT_TRUE(session->send(*s, kRequest));
  EXPECT_TRUE(session->read_all(*s).ends_with("target saw: GET /status HTTP/1.1"));
  EXPECT_EQ(socket(), tunnels::SocketState::Online);
  EXPECT_FALSE(session->ended());
}

TEST_F(Carrier, A401EndsTheTaskAndA404MarksTheServerAsHavingNone) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  routes->script({Reply::error(401, "who")});
  tunnels::ensure_socket(app.account);
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == 1 && socket() == tunnels::SocketState::Off; }));
  EXPECT_EQ(app.clock.pending_timers(), 0u) << "no retry";

  tunnels::clear(app.account);  // the next start
  routes->script({Reply::error(404, "no tunnels for this account")});
  tunnels::ensure_socket(app.account);
  ASSERT_TRUE(eventually([&] {
    return tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.unavailable; });
  }));
  EXPECT_EQ(socket(), tunnels::SocketState::Off);
  EXPECT_TRUE(logged("tunnels: the account server has no public tunnels"));
  tunnels::ensure_socket(app.account);
  EXPECT_EQ(routes->upgrades(), 2u) << "no attempt while the mark stands";
  EXPECT_EQ(app.clock.pending_timers(), 0u);
}

TEST_F(Carrier, FailedAttemptsWaitLongerAndLongerUpToThirtySeconds) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  routes->script(std::vector<Reply>(9, Reply::error(500, "busy")));
  tunnels::ensure_socket(app.account);
  std::size_t tries = 1;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
    auto left = waiting();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, wait);
    app.clock.advance(*left);
    ++tries;
  }
  EXPECT_TRUE(logged("tunnels: no tunnel socket (error: the server answered 500 to the request of /v1/tunnel, backoff: 16 s)"));
}

TEST_F(Carrier, ANetworkChangeCutsAWaitShortAndEndsAnOpenSocket) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  routes->script(std::vector<Reply>(3, Reply::error(500, "busy")));
  tunnels::ensure_socket(app.account);
  for (std::size_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
    auto left = waiting();
    ASSERT_TRUE(left);
    if (tries < 3) app.clock.advance(*left);
  }
  // Waiting 4 s: an address comes up in this test's namespace.
  quillory_testing::ip({"addr", "add", "10.77.0.1/24", "dev", "lo"});
  auto session = server->next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return socket() == tunnels::SocketState::Online; }));
  // Online: the next change closes the socket, and it comes back after 1 s.
  quillory_testing::ip({"addr", "add", "10.77.0.2/24", "dev", "lo"});
  ASSERT_TRUE(eventually([&] { return logged("tunnels: the tunnel socket closed (end: the network changed)"); }));
  auto left = waiting();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1s);
  // The addresses stay in the namespace of the whole program: off again, and
  // the change seen before the next test (a repeat adds them anew).
  auto seen = app.state.network_watch.subscribe();
  quillory_testing::ip({"addr", "flush", "dev", "lo", "to", "10.77.0.0/24"});
  EXPECT_TRUE(eventually([&] { return seen.has_changed(); }));
}

TEST_F(Carrier, ALostSocketComesBackAfterASecond) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  auto session = online();
  ASSERT_TRUE(session);
  session->hang_up();
  ASSERT_TRUE(eventually([&] { return logged("tunnels: the tunnel socket closed (end: the server closed it)"); }));
  auto left = waiting();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1s);
  app.clock.advance(*left);
  EXPECT_TRUE(server->next_session());
  EXPECT_TRUE(eventually([&] { return socket() == tunnels::SocketState::Online; }));
}

TEST_F(Carrier, TwentyFiveSecondsOfSilenceCloseTheSocket) {
  carry_to(1, {"127.0.0.1", closed_port(), false});
  auto session = online();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 2; }));
  app.clock.advance(20s);
  // Traffic of the server moves the deadline: an open it answers, and the
  // pongs of the pings at 0, 10 and 20 s, all read at 20 s.
  auto s = session->open(1, id_of(9));
  ASSERT_EQ(session->reset_code(*s), reset_code::kNoTarget);
  ASSERT_TRUE(eventually([&] { return control_frames() == 3; }));
  // From here the server hangs: the pings at 30 and 40 s get no answer.
  auto hung = server->freeze();
  app.clock.advance(20s);
  EXPECT_FALSE(logged("no frame from the server"));
  EXPECT_EQ(socket(), tunnels::SocketState::Online);
  app.clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return logged("tunnels: the tunnel socket closed (end: no frame from the server for 25 s)"); }));
  hung.reset();
  EXPECT_TRUE(eventually([&] { return session->ended(); }));
}

}  // namespace

namespace quillory::account::tunnels::carry {
namespace {

// A request through the connection's forwarded end, read until the target closes.
boost::asio::awaitable<std::string> ask_through(std::unique_ptr<quillory_core::forward::Io> io) {
  std::string req(kRequest);
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(req.data()), req.size());
  while (!rest.empty()) {
    const std::size_t n = co_await io->write(rest);
    if (n == 0) co_return "write failed";
    rest = rest.subspan(n);
  }
  std::string got;
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    const std::size_t n = co_await io->read(buf);
    if (n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_return got;
}

TEST(ForwardIo, PlainAndSelfSignedTlsTargetsCarryBytesBothWays) {
  auto cert = quillory_testing::account::TestCa::self_signed("nas.local");
  ASSERT_TRUE(cert) << cert.error();
  struct Case {
    const char* name;
    std::optional<Issued> tls;
  } cases[] = {{"plain", std::nullopt}, {"self-signed TLS", *cert}};
  quillory_base::rt::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetServer target(TargetServer::Mode::Http, c.tls);
    const Target to{"127.0.0.1", target.port(), c.tls.has_value()};
    auto got = runtime.block_on([](Target to) -> boost::asio::awaitable<std::string> {
      auto connecting = connect_forward(to, quillory_base::rt::system_clock());
      auto connected = co_await std::move(connecting);
      if (!connected) co_return "no connection";
      auto io = forward_io(std::move(*connected));
      if (!io) co_return "no io";
      auto asking = ask_through(std::move(io));
      co_return co_await std::move(asking);
    }(to));
    EXPECT_TRUE(got.ends_with("target saw: GET /status HTTP/1.1")) << got;
  }
}

}  // namespace
}  // namespace quillory::account::tunnels::carry
QUILLORY_GCC12_COROUTINE_FRAMES_END
