// The hand-off of the tunnels to the background service, against the real
// quillory-service --daemon in private mount and network namespaces where
// this test program (root) is the app of the seat's user, with the account
// double's machine enrolment and tunnel routes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/shared/account/machine_access.h"
#include "app/shared/account/tunnel_sync.h"
#include "app/shared/machine/service.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_app.h"
#include "testing/account/enrolment_routes.h"
#include "testing/account/tunnel_routes.h"
#include "testing/account/tunnel_targets.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace {

namespace account = quillory::account;
namespace tunnels = quillory::account::tunnels;
namespace client = quillory_desktop_helper::unix::client;
using namespace quillory_base::short_names;
namespace protocol = quillory_desktop_helper::protocol;
using namespace quillory_desktop_helper::testing;
using quillory_testing::eventually;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::EnrolmentRoutes;
using quillory_testing::account::kSessionToken;
using tunnels::Local;

constexpr const char* kUser = R"("user": {"id": "u1", "email": "ann@example.com"})";

// The targets the daemon keeps in its machine store.
std::vector<protocol::TunnelTarget> daemon_targets() {
  std::ifstream in(std::string(quillory_desktop_helper::unix::kStateDir) + "/machine.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto file = json::read<quillory_desktop_helper::unix::MachineFile>(text);
  return file ? file->tunnels : std::vector<protocol::TunnelTarget>{};
}

class TunnelService : public testing::Test {
 protected:
  void SetUp() override {
    // The namespaces first: the app's threads are made in them.
    auto r = enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    app_.emplace();
    tunnels::internal::reset(app_->account);
    machines_ = quillory_testing::account::install_enrolment_routes(
        *app_->server, {.session_token = kSessionToken, .proofs = app_->proofs, .device = app_->device});
    routes_ = quillory_testing::account::install_tunnel_routes(
        *app_->server, {.session_token = kSessionToken, .enrolments = machines_});
    app_->state.machine.set_backend(quillory::machine::service::client_backend());
    sign_in(kUser);
    ASSERT_TRUE(daemon_.start()) << "no \"service: ready\"";
  }
  void TearDown() override {
    if (app_) tunnels::internal::reset(app_->account);
    app_.reset();
  }

  void sign_in(const char* user) { app_->set_signed_in(user); }
  template <class A>
  auto run(A awaitable) {
    return app_->runtime->block_on(std::move(awaitable));
  }
  std::expected<json::Value, account::CmdError> service_set(bool on) {
    return run(tunnels::tunnels_service_set(app_->account, app_->state, on));
  }
  void set_records(std::vector<Local> r) {
    tunnels::with_state(app_->account, [&](tunnels::TunnelState& st) { st.tunnels = std::move(r); });
  }
  protocol::MachineState info() {
    auto got = client::machine_info();
    EXPECT_TRUE(got);
    return got ? *got : protocol::MachineState{};
  }

  SecretWatch watch_{{kSessionToken}};
  std::shared_ptr<quillory_testing::LogCapture> logs_ = quillory_testing::capture_logs("quillory_app::account::tunnels");
  Daemon daemon_;
  std::optional<AccountApp> app_;
  std::shared_ptr<EnrolmentRoutes> machines_;
  std::shared_ptr<quillory_testing::account::TunnelRoutes> routes_;
};

const std::string kA = "00000000-0000-4000-8000-00000000000a";
const std::string kB = "00000000-0000-4000-8000-00000000000b";

TEST_F(TunnelService, OnEnrolsFirstAndHandsOverTheUsersEnabledTargets) {
  routes_->set_listing({{"available", true},
                        {"tunnels", {{{"id", kA}, {"this_device", true}, {"enabled", true}},
                                     {{"id", kB}, {"this_device", true}, {"enabled", false}}}}});
  set_records({{kA, "nas.local", 8123, false, true, "u1"}, {kB, "10.0.0.9", 443, true, false, "u1"},
               {"c", "other", 1, false, true, "u2"}});
  auto on = service_set(true);
  ASSERT_TRUE(on) << on.error().detail;
  EXPECT_EQ(machines_->enrolments().size(), 1u);
  EXPECT_TRUE(info().enrolled);
  EXPECT_FALSE(info().host) << "enrolled for the tunnels only";
  EXPECT_EQ(daemon_targets(), (std::vector<protocol::TunnelTarget>{{kA, "nas.local", 8123, false}}));
  EXPECT_EQ((*on)["service"]["on"], true);
  EXPECT_TRUE(tunnels::load_file(tunnels::file_path()).service);

  // Enrolled now: no second enrolment.
  ASSERT_TRUE(service_set(true));
  EXPECT_EQ(machines_->enrolments().size(), 1u);
}

TEST_F(TunnelService, OffClearsTheListAndEndsTheEnrolmentUnlessTheServiceHosts) {
  set_records({{kA, "nas.local", 8123, false, true, "u1"}});
  ASSERT_TRUE(service_set(true));
  auto off = service_set(false);
  ASSERT_TRUE(off) << off.error().detail;
  EXPECT_TRUE(daemon_targets().empty());
  EXPECT_FALSE(info().enrolled);
  EXPECT_EQ(machines_->ends(), 1u);
  EXPECT_FALSE(tunnels::load_file(tunnels::file_path()).service);

  // An enrolment whose service hosts unattended stays.
  ASSERT_TRUE(run(account::enroll_machine(app_->account, app_->state, /*host=*/true)));
  ASSERT_TRUE(service_set(true));
  ASSERT_TRUE(service_set(false));
  EXPECT_TRUE(info().enrolled);
  EXPECT_EQ(machines_->ends(), 1u);
}

TEST_F(TunnelService, WithoutAUserIdTheServiceGetsAnEmptyList) {
  routes_->set_listing({{"available", true}, {"tunnels", {{{"id", kA}, {"this_device", false}, {"detached", true}}}}});
  set_records({{kA, "nas.local", 8123, false, true, ""}});
  ASSERT_TRUE(service_set(true));
  ASSERT_EQ(daemon_targets().size(), 1u) << "an ownerless record belongs to the user";
  sign_in(R"("user": {"id": "", "email": "ann@example.com"})");
  tunnels::with_state(app_->account, [this](tunnels::TunnelState& st) { tunnels::save_state(app_->account, st); });
  app_->lent->settle();
  EXPECT_TRUE(eventually([] { return daemon_targets().empty(); }));
}

TEST_F(TunnelService, TenQuickChangesLeaveTheDaemonWithTheNewestList) {
  ASSERT_TRUE(service_set(true));
  set_records({{kA, "h", 1, false, true, "u1"}, {kB, "nas.local", 8123, false, true, "u1"}});
  for (std::uint16_t port = 1; port <= 10; ++port) {
    tunnels::with_state(app_->account, [&](tunnels::TunnelState& st) {
      st.tunnels[0].port = port;
      tunnels::save_state(app_->account, st);
    });
  }
  app_->lent->settle();
  EXPECT_EQ(daemon_targets(), (std::vector<protocol::TunnelTarget>{{kA, "h", 10, false}, {kB, "nas.local", 8123, false}}));

  // Disabling one hands over the list without it.
  tunnels::with_state(app_->account, [this](tunnels::TunnelState& st) {
    st.tunnels[0].enabled = false;
    tunnels::save_state(app_->account, st);
  });
  app_->lent->settle();
  EXPECT_EQ(daemon_targets(), (std::vector<protocol::TunnelTarget>{{kB, "nas.local", 8123, false}}));
  EXPECT_FALSE(daemon_.has_line("a bad request"));
}

// The service takes at most protocol::kMaxTunnelTargets: turning it on with
// more is refused before anything is done, and a later change that makes more
// (from elsewhere, through a sync) hands it the first ones of the new list
// instead of leaving it with an old one.
TEST_F(TunnelService, MoreTargetsThanTheServiceTakes) {
  const std::size_t limit = protocol::kMaxTunnelTargets;
  auto id = [](std::size_t i) {
    char last[3];
    std::snprintf(last, sizeof last, "%02zx", i);
    return "00000000-0000-4000-8000-0000000000" + std::string(last);
  };
  json::Value listed = json::Value::array();
  std::vector<Local> records;
  std::vector<protocol::TunnelTarget> targets;
  for (std::size_t i = 0; i <= limit; ++i) {
    listed.push_back({{"id", id(i)}, {"this_device", true}, {"enabled", true}});
    records.push_back({id(i), "nas.local", static_cast<std::uint16_t>(8000 + i), false, true, "u1"});
    targets.push_back({id(i), "nas.local", static_cast<std::uint16_t>(8000 + i), false});
  }
  routes_->set_listing({{"available", true}, {"tunnels", listed}});

  set_records(records);
  auto refused = service_set(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, tunnels::kServiceFullStatus);
  EXPECT_EQ(refused.error().detail, tunnels::service_full_text());
  EXPECT_TRUE(machines_->enrolments().empty());
  EXPECT_FALSE(info().enrolled);
  EXPECT_FALSE(tunnels::with_state(app_->account, [](const tunnels::TunnelState& st) { return st.service; }));

  set_records({records.begin(), records.begin() + static_cast<std::ptrdiff_t>(limit)});
  auto on = service_set(true);
  ASSERT_TRUE(on) << on.error().detail;
  EXPECT_EQ(daemon_targets(),
            (std::vector<protocol::TunnelTarget>(targets.begin(), targets.begin() + limit)));

  // One more, and the first moved: the service gets the first of the new list.
  logs_->take();
  tunnels::with_state(app_->account, [&](tunnels::TunnelState& st) {
    st.tunnels[0].port = 9000;
    st.tunnels.push_back(records[limit]);
    tunnels::save_state(app_->account, st);
  });
  app_->lent->settle();
  auto want = std::vector<protocol::TunnelTarget>(targets.begin(), targets.begin() + limit);
  want[0].port = 9000;
  EXPECT_TRUE(eventually([&] { return daemon_targets() == want; }));
  bool warned = false;
  for (const auto& line : logs_->take()) {
    warned |= line.find("tunnels: the service takes the first targets only (enabled: 9, taken: 8)") !=
              std::string::npos;
    EXPECT_EQ(line.find("did not take the targets"), std::string::npos) << line;
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(daemon_.has_line("a bad request"));
}

// The app hands its targets over and quits: the daemon, under the machine
// token, carries a visitor's request to the local server.
TEST_F(TunnelService, TheDaemonCarriesTheHandedOverTunnelsOnceTheAppIsGone) {
  auto server = quillory_testing::account::TunnelServer::start();
  ASSERT_TRUE(server) << server.error();
  routes_->set_socket_port((*server)->port());
  quillory_testing::account::TargetServer web(quillory_testing::account::TargetServer::Mode::Http);
  routes_->set_listing({{"available", true}, {"tunnels", {{{"id", kA}, {"this_device", true}, {"enabled", true}}}}});
  set_records({{kA, "127.0.0.1", web.port(), false, true, "u1"}});
  ASSERT_TRUE(service_set(true));
  // While the app runs it carries the tunnel itself.
  auto app_session = (*server)->next_session();
  ASSERT_TRUE(app_session);
  // The app quits (its account server stays): its lease of the machine
  // identity ends, its tunnel state goes.
  tunnels::internal::reset(app_->account);
  app_->state.machine.set_backend(nullptr);

  ASSERT_TRUE(daemon_.wait_for_line("info tunnels: the tunnel socket is online", std::chrono::seconds(20)));
  auto session = (*server)->next_session();
  ASSERT_TRUE(session);
  quillory_proto::tunnel::TargetId id{};
  id[6] = 0x40;
  id[8] = 0x80;
  id[15] = 0x0a;
  ASSERT_EQ(quillory_proto::tunnel::id_text(id), kA);
  auto s = session->open(1, id);
  ASSERT_TRUE(session->send(*s, "GET /ha HTTP/1.1\r\nHost: nas\r\n\r\n"));
  EXPECT_TRUE(session->read_all(*s).ends_with("target saw: GET /ha HTTP/1.1"));
  EXPECT_TRUE(info().tunnels_online);
  for (const auto& line : daemon_.lines()) EXPECT_EQ(line.find(machines_->token()), std::string::npos) << line;
}

}  // namespace
QUILLORY_GCC12_COROUTINE_FRAMES_END
