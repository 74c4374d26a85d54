// Relay access against the account double with its proof checker: the key
// proofs of both requests, the forced report before an account's request, and
// a sign-out while the account's request is on its way.
#include <gtest/gtest.h>

#include <future>

#include "app/shared/account/account.h"
#include "app/shared/account/session.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/relay_routes.h"
#include "testing/log_capture.h"

namespace {

namespace account = quillory::account;
using namespace quillory_base::short_names;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

class RelayAccessRequests : public testing::Test {
 protected:
  std::expected<account::RelayAccess, std::string> relay_access() {
    return app.runtime->block_on(account::relay_access(app.account, app.state, /*refresh=*/true));
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : app.server->requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  void sign_in() { app.set_signed_in(); }

  SecretWatch watch{{kSessionToken, "relay-key-"}};
  AccountApp app;
  std::shared_ptr<quillory_testing::account::RelayRoutes> relay = quillory_testing::account::install_relay_routes(
      *app.server, {.session_token = kSessionToken, .proofs = app.proofs, .device = app.device});
};

TEST_F(RelayAccessRequests, BothRequestsCarryAProofTheServerAccepts) {
  app.set_account(R"("guest": true)");
  auto guest = relay_access();
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ(relay->bodies().at(0)["proof"]["mac"].get<std::string>().size(), 43u);

  sign_in();
  auto signed_in = relay_access();
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(relay->bodies().at(1).size(), 1u) << "an empty body besides the proof";
  EXPECT_EQ(relay->proofs_ok(), (std::vector<std::optional<bool>>{true, true}));
  EXPECT_EQ(account::snapshot(app.account).relay, *signed_in);
}

TEST_F(RelayAccessRequests, ALowOrderServerKeyGivesNoProofAndTheRequestStillGoes) {
  app.proofs->advertise(std::string(64, '0'));
  for (const char* members : {R"("guest": true)", R"("token": "sess-Kq4mZ8")"}) {
    SCOPED_TRACE(members);
    app.set_account(members);
    auto got = relay_access();
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(relay->bodies().back().contains("proof"));
  }
  EXPECT_EQ(relay->proofs_ok(), (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(relay->issued(), 2u);
}

TEST_F(RelayAccessRequests, AnAccountRequestFollowsAForcedReport) {
  sign_in();
  ASSERT_TRUE(relay_access());
  ASSERT_TRUE(relay_access()) << "an unchanged card is still reported";
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET /v1/proof/challenge", "PUT /v1/devices/current",
                                               "GET /v1/proof/challenge", "POST /v1/relay/key",
                                               "GET /v1/proof/challenge", "PUT /v1/devices/current",
                                               "GET /v1/proof/challenge", "POST /v1/relay/key"}));
  EXPECT_EQ(app.device->puts().size(), 2u);
  EXPECT_EQ(app.device->puts().at(1).proof_ok, true);
}

TEST_F(RelayAccessRequests, AFailedReportFailsWithItsTextAndAsksNoKey) {
  sign_in();
  app.device->set_put_failure(Reply::error(503, "the device list is being rebuilt"));
  auto got = relay_access();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the device list is being rebuilt");
  EXPECT_EQ(app.server->count("POST", "/v1/relay/key"), 0u);
  EXPECT_FALSE(account::snapshot(app.account).relay);
}

TEST_F(RelayAccessRequests, ASignOutWhileTheKeyIsOnItsWayStoresNothing) {
  sign_in();
  std::promise<void> signed_out;
  auto go_on = signed_out.get_future().share();
  app.server->route("POST", "/v1/relay/key", [go_on](const Request&) {
    go_on.wait();
    return Reply::json({{"address", "127.0.0.1:21116"}, {"key", "relay-key-late"}});
  });
  auto task = rt::spawn(*app.runtime, account::relay_access(app.account, app.state, /*refresh=*/true),
                        "relay access");
  ASSERT_TRUE(app.server->wait_for([](const auto& requests) {
    return !requests.empty() && requests.back().path == "/v1/relay/key";
  }));
  account::clear_session(app.account);
  signed_out.set_value();
  auto got = task.block();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "sign in to your Quillory account first");
  EXPECT_FALSE(account::snapshot(app.account).relay);
  EXPECT_FALSE(account::is_signed_in(app.account));
}

}  // namespace
