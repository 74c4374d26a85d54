// Two whole apps: a signed-in viewer links a guest machine for its
// account's AI agents. The claim token goes over a real session; the guest
// machine answers it, refusing while its person keeps AI agent control off
// and redeeming it with the account double once it is on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/shared/i18n/i18n.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/account/guest_routes.h"
#include "testing/account/trust_routes.h"

namespace {

using nlohmann::json;
using quillory_testing::call;
using quillory_testing::slurp;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

std::string t(std::string_view key) { return std::string(quillory::i18n::t(key)); }


class GuestLinkApps : public quillory_testing::TwoApps {
 protected:
  void SetUp() override {
    TwoApps::SetUp();
    if (HasFatalFailure()) return;
    guest_ = quillory_testing::account::install_guest_routes(*account_, {});
    account_->route("POST", "/v1/guest-machines/token", [](const Request& r) {
      if (!r.bears("tok")) return Reply::error(401, "Sign in again.");
      return Reply::json({{"token", "claim-7"}});
    });
    account_->route("POST", "/v1/guest/claims", [this](const Request& r) {
      const auto body = r.json().value_or(json());
      {
        std::lock_guard lock(mu_);
        claims_.push_back(body);
      }
      if (body.value("token", "") != "claim-7") return Reply::error(404, "No such claim.");
      return Reply::json({{"account", {{"email", "ann@example.test"}}},
                          {"guest", {{"allow_agent", true}, {"allow_shell", false},
                                     {"accounts", json::array({{{"id", "u1"}, {"email", "ann@example.test"}}})}}}});
    });
  }
  std::vector<json> claims() {
    std::lock_guard lock(mu_);
    return claims_;
  }
  // Saves `password` as the viewer's for the host `digits`, then starts the
  // viewer signed in to the account double.
  void start_viewer_knowing(const std::string& digits, const std::string& password) {
    const auto viewer_state = state_dir("viewer");
    std::filesystem::create_directories(viewer_state);
    std::ofstream(viewer_state / "peer_passwords.json") << json{{digits, password}}.dump();
    ASSERT_NO_FATAL_FAILURE(start_viewer({.account = R"("token": "tok", "user": {"id": "u1"})"}));
  }

  std::shared_ptr<quillory_testing::account::GuestRoutes> guest_;
  std::mutex mu_;
  std::vector<json> claims_;
};

TEST_F(GuestLinkApps, TheGuestRefusesWhileAgentsAreOffAndIsLinkedOnceTheyAreOn) {
  constexpr const char* kPassword = "guest link 5Rw";
  ASSERT_NO_FATAL_FAILURE(start_guest_host(kPassword));
  const std::string digits = host_digits();
  ASSERT_NO_FATAL_FAILURE(start_viewer_knowing(digits, kPassword));

  // AI agent control is off on the guest: its refusal is the command's text.
  auto off = call(*viewer_, "account_link_guest", {{"id", host_id_}});
  EXPECT_EQ(off, (json{{"err", {{"status", nullptr}, {"detail", t("guest.aiOff")}}}})) << off.dump() << logs();
  EXPECT_TRUE(claims().empty());

  // Switched on at the guest: the token is redeemed and the guest shows the account.
  auto on = call(*host_, "account_set_allow_agent", {{"allow", true}});
  ASSERT_TRUE(on.contains("ok")) << on.dump() << logs();
  auto linked = call(*viewer_, "account_link_guest", {{"id", digits}});
  EXPECT_EQ(linked, (json{{"ok", {{"already", false}, {"linked", true}}}})) << linked.dump() << logs();
  const std::vector<json> want{json{{"token", "claim-7"}}};
  EXPECT_EQ(claims(), want);
  auto status = call(*host_, "account_status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["guest_agent"]["accounts"][0]["email"], "ann@example.test") << status.dump();
  EXPECT_NE(slurp(host_->output()).find("account: an account linked this guest machine (email: ann@example.test)"),
            std::string::npos)
      << logs();
  EXPECT_NE(slurp(viewer_->output()).find("account: linked a guest machine for AI agents"), std::string::npos);
  EXPECT_EQ(logs().find(kPassword), std::string::npos);
}

TEST_F(GuestLinkApps, AComputerNotInGuestModeRefusesToBeLinked) {
  // An ordinary host, reached with its one-time password saved on the viewer.
  ASSERT_NO_FATAL_FAILURE(start_host());
  const std::string password = one_time_password();
  ASSERT_FALSE(password.empty());
  const std::string digits = host_digits();
  ASSERT_NO_FATAL_FAILURE(start_viewer_knowing(digits, password));

  auto refused = call(*viewer_, "account_link_guest", {{"id", digits}});
  EXPECT_EQ(refused, (json{{"err", {{"status", nullptr}, {"detail", t("guest.aiNotGuest")}}}})) << refused.dump() << logs();
  EXPECT_TRUE(claims().empty());
}

TEST_F(GuestLinkApps, AViewOnlySessionCannotLink) {
  // A signed-in host with unattended access that admits the viewer as an
  // organisation member with view-only access.
  const std::string viewer_key = give_identity("viewer", 0x52);
  auto trust = quillory_testing::account::install_trust_routes(*account_);
  trust->set(viewer_key, Reply::json({{"trusted", true}, {"kind", "member"}, {"view_only", true}}));
  ASSERT_NO_FATAL_FAILURE(start_host({.account = R"("token": "tok-host", "user": {"id": "u2"})",
                                      .config = R"("unattended_access": true)"}));
  const std::string digits = host_digits();
  ASSERT_NO_FATAL_FAILURE(start_viewer_knowing(digits, "not asked 3Jd"));

  auto refused = call(*viewer_, "account_link_guest", {{"id", digits}});
  EXPECT_EQ(refused, (json{{"err", {{"status", nullptr}, {"detail", t("guest.aiViewOnly")}}}})) << refused.dump() << logs();
  EXPECT_TRUE(claims().empty());
}

}  // namespace
