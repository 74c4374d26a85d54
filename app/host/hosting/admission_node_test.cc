// The admission end to end: two peer nodes on loopback with a direct
// protocol-6 session, the password step through NodeTransport on both ends,
// and the account double answering the trust check and the link calls.

#include "app/host/hosting/admission.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/host/session_links/session_links.h"
#include "app/shared/account/account.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/test_support.h"
#include "core/service/auth.h"
#include "core/service/node_transport.h"
#include "testing/account/account_double.h"
#include "testing/account/link_routes.h"
#include "testing/account/trust_routes.h"
#include "testing/host_env.h"
#include "testing/temp_dir.h"

namespace quillory::host {
namespace {

namespace svc = quillory_core::service;
namespace svc_auth = quillory_core::service::auth;
using quillory_core::connection::session::Session;
using quillory_core::connection::test_support::Harness;
using quillory_core::connection::test_support::loopback;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::host_env::FakeHostEnv;
using auth::SecretKind;

class AdmissionOverNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = AccountDouble::start();
    ASSERT_TRUE(d.has_value()) << d.error();
    server = std::move(*d);
    trust = quillory_testing::account::install_trust_routes(*server);
    links = quillory_testing::account::install_link_routes(*server);
    std::ofstream(dir.path() / "account.json") << R"({"server": ")" << server->url() << R"(", "token": "tok"})";
    account::load(env->app_account, dir.path() / "account.json");
    env->real_account = true;
    env->app_state.one_time_password.set("ab12-cd34");

    host_node = h.bind({}, false);
    viewer_node = h.bind({}, false);
    auto connected =
        h.runtime.block_on(viewer_node->connect_direct_with(loopback(host_node->local_addr()->port()), {}, true));
    ASSERT_TRUE(connected.has_value());
    viewer_session.emplace(std::move(*connected));
    auto offer = h.runtime.block_on(host_node->next_incoming());
    ASSERT_TRUE(offer.has_value());
    auto accepted = std::move(*offer).accept();
    ASSERT_TRUE(accepted.has_value());
    host_session.emplace(std::move(*accepted));
    host_t.emplace(*host_session);
    viewer_t.emplace(*viewer_session);
  }
  void TearDown() override {
    if (host_task) host_task.cancel();
    account::load(env->app_account, dir.path() / "none.json");
  }

  rt::Task<Admission> admit() {
    Incoming in{.peer = "127.0.0.1:1", .sid = 1, .key = host_session->peer_pubkey()};
    return rt::spawn(h.runtime, admit_session(*env, *host_t, std::move(in)), "admit");
  }
  std::optional<bool> pake(SecretKind kind, std::string secret, std::string link = "") {
    return h.runtime.block_on(
        quillory_testing::host_env::viewer_pake(*viewer_t, kind, std::move(secret), std::move(link)));
  }
  svc_auth::HostAuth recv() { return h.runtime.block_on(svc_auth::recv_host_auth(*viewer_t)); }

  Harness h;
  std::unique_ptr<FakeHostEnv> env = std::make_unique<FakeHostEnv>(h.runtime);
  quillory_testing::TempDir dir;
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::TrustRoutes> trust;
  std::shared_ptr<quillory_testing::account::LinkRoutes> links;
  std::shared_ptr<quillory_core::connection::node::Node> host_node, viewer_node;
  std::optional<Session> host_session, viewer_session;
  std::optional<svc::NodeTransport> host_t, viewer_t;
  rt::Task<Admission> host_task;
};

TEST_F(AdmissionOverNodes, OneTimePasswordByKeyExchangeIsAdmitted) {
  host_task = admit();
  EXPECT_EQ(pake(SecretKind::Otp, "AB12-CD34"), true);
  EXPECT_TRUE(std::holds_alternative<svc_auth::Ok>(recv()));  // sealed under the new keys
  EXPECT_TRUE(std::holds_alternative<Admitted>(host_task.block()));
  EXPECT_EQ(trust->asked(), 0u);  // unattended access is off
}

TEST_F(AdmissionOverNodes, TrustedMemberOfTheAccountIsAdmittedWithoutFiles) {
  {
    std::lock_guard lock(env->app_state.config_mu);
    env->app_state.config.unattended_access = true;
  }
  trust->set(quillory_base::text::hex_encode(*host_session->peer_pubkey()),
             Reply::json({{"trusted", true}, {"kind", "member"}, {"view_only", false}}));
  host_task = admit();
  h.runtime.block_on(svc_auth::send_pake_skip(*viewer_t));
  EXPECT_TRUE(std::holds_alternative<svc_auth::Ok>(recv()));
  auto out = host_task.block();
  ASSERT_TRUE(std::holds_alternative<Admitted>(out));
  EXPECT_FALSE(std::get<Admitted>(out).view_only);
  EXPECT_TRUE(std::get<Admitted>(out).files_blocked);
  EXPECT_EQ(trust->asked(), 1u);
  EXPECT_TRUE(env->windows().empty());
}

TEST_F(AdmissionOverNodes, ACreatedLinkAdmitsByKeyExchangeAndIsSpentAtTheServer) {
  auto made = h.runtime.block_on(session_links::create(*env, 600, false));
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string secret = made->url->substr(made->url->find('#') + 1);
  host_task = admit();
  EXPECT_EQ(pake(SecretKind::Link, secret, made->id), true);
  EXPECT_TRUE(std::holds_alternative<svc_auth::Ok>(recv()));
  EXPECT_TRUE(std::holds_alternative<Admitted>(host_task.block()));
  EXPECT_TRUE(server->wait_for([](const auto&) { return true; }));
  EXPECT_TRUE(quillory_testing::eventually([&] { return links->used() == std::vector<std::string>{made->id}; }));
}

}  // namespace
}  // namespace quillory::host
