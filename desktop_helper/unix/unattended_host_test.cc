// The unattended host inside quillory-service --daemon: with an enrolled
// machine and no app it goes online at the relay double under the machine
// identity (relay key from the account double), reports `hosting`, and a
// lease of the identity takes it offline until the lease ends. Private mount
// and network namespaces; this test program (root) is the seat's user.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_double.h"
#include "testing/account/machine_hosting.h"
#include "testing/account/proof_routes.h"
#include "testing/account/tunnel_routes.h"
#include "testing/account/tunnel_targets.h"
#include "testing/eventually.h"
#include "testing/relay/relay_double.h"

namespace {

namespace unix = quillory_desktop_helper::unix;
namespace client = quillory_desktop_helper::unix::client;
namespace account = quillory_testing::account;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;

bool hosting_now() {
  auto info = client::machine_info();
  return info && info->hosting;
}

std::size_t count_lines(Daemon& daemon, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : daemon.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// The daemon's account calls go over HTTPS (the test CA is the one trusted
// root); the machine token is a credential that no line of the daemon shows.
constexpr char kMachineToken[] = "qlm_Vb8sKq2Ze";

TEST(UnattendedHost, GoesOnlineWithoutAnAppAndStaysOffWhileAnAppHoldsTheIdentity) {
  ASSERT_TRUE(enter_service_namespace(0));
  auto doubles = account::MachineHosting::start(kMachineToken, "relay-key-1");
  ASSERT_TRUE(doubles) << doubles.error();
  auto& routes = doubles->routes;
  {
    auto machine = unix::Machine::open(unix::kStateDir);
    ASSERT_TRUE(machine);
    routes->set_machine_key((*machine)->public_hex());
    ASSERT_TRUE((*machine)->enroll(doubles->account->url(), kMachineToken, "ann", true));
  }

  Daemon daemon;
  ASSERT_TRUE(daemon.start());
  EXPECT_FALSE(hosting_now());
  // The warm-up is 20 s of the daemon's own clock.
  ASSERT_TRUE(daemon.wait_for_line("info host: start (no app holds the machine identity)", 40s));
  ASSERT_TRUE(daemon.wait_for_line("info host: online with the machine identity id=", 20s));
  EXPECT_TRUE(hosting_now());
  EXPECT_EQ(routes->relay_proofs(), (std::vector<bool>{true}));

  auto lease = client::MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(daemon.wait_for_line("info host: stop"));
  EXPECT_TRUE(daemon.wait_for_line("info host: offline"));
  EXPECT_TRUE(quillory_testing::eventually([] { return !hosting_now(); }));

  lease = std::unexpected(unix::IoError::make(unix::ErrorKind::Other, "dropped"));
  EXPECT_TRUE(quillory_testing::eventually(
      [&] { return count_lines(daemon, "info host: online with the machine identity id=") == 2; }, 20s));
  EXPECT_TRUE(hosting_now());
  EXPECT_EQ(count_lines(daemon, "info host: start (no app holds the machine identity)"), 2u);

  // The account forgets the machine: the next life of the host is told so
  // (401) and the enrolment ends.
  lease = client::MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(quillory_testing::eventually([] { return !hosting_now(); }));
  routes->revoke();
  lease = std::unexpected(unix::IoError::make(unix::ErrorKind::Other, "dropped"));
  EXPECT_TRUE(daemon.wait_for_line("host: the account removed this machine; the enrollment ends", 30s));
  EXPECT_TRUE(quillory_testing::eventually([] {
    auto info = client::machine_info();
    return info && !info->enrolled;
  }));
  EXPECT_EQ(count_lines(daemon, kMachineToken), 0u);
}

// The daemon carries the account's tunnels while no app holds the identity:
// a visitor's HTTP request reaches a local server through the tunnel socket,
// and a lease stops the carrier at once.
TEST(ServiceTunnels, CarriesARequestToALocalServerUntilAnAppTakesOver) {
  ASSERT_TRUE(enter_service_namespace(0));
  auto acct = account::AccountDouble::start({.https = true});
  ASSERT_TRUE(acct) << acct.error();
  auto routes = account::install_tunnel_routes(**acct, {.session_token = kMachineToken});
  auto server = account::TunnelServer::start();
  ASSERT_TRUE(server) << server.error();
  routes->set_socket_port((*server)->port());
  account::TargetServer web(account::TargetServer::Mode::Http);
  quillory_proto::tunnel::TargetId id{};
  id[0] = 0x7a;
  id[15] = 1;
  {
    auto machine = unix::Machine::open(unix::kStateDir);
    ASSERT_TRUE(machine);
    ASSERT_TRUE((*machine)->enroll((*acct)->url(), kMachineToken, "ann", false));
    ASSERT_TRUE((*machine)->set_tunnels({{quillory_proto::tunnel::id_text(id), "127.0.0.1", web.port(), false}}));
  }

  Daemon daemon;
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_for_line("info tunnels: start (no app holds the machine identity)", 20s));
  auto session = (*server)->next_session(20s);
  ASSERT_TRUE(session);
  ASSERT_TRUE(daemon.wait_for_line("info tunnels: the tunnel socket is online"));
  EXPECT_TRUE(quillory_testing::eventually([] {
    auto info = client::machine_info();
    return info && info->tunnels_online;
  }));
  auto s = session->open(1, id);
  ASSERT_TRUE(session->send(*s, "GET /index HTTP/1.1\r\nHost: nas\r\n\r\n"));
  EXPECT_TRUE(session->read_all(*s).ends_with("target saw: GET /index HTTP/1.1"));

  auto lease = client::MachineLease::take(std::nullopt);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(daemon.wait_for_line("info tunnels: stop"));
  EXPECT_TRUE(quillory_testing::eventually([] {
    auto info = client::machine_info();
    return info && !info->tunnels_online;
  }));
  EXPECT_TRUE(quillory_testing::eventually([&] { return session->ended(); }));
  EXPECT_EQ(count_lines(daemon, kMachineToken), 0u);
}


}  // namespace
