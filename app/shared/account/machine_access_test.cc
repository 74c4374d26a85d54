// Access before sign-in against the real quillory-service --daemon, in
// private mount and network namespaces where this test program (root) is the
// app of the seat's user, and the account double with its proof checker.
#include "app/shared/account/machine_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "app/shared/machine/service.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/daemon.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/account_app.h"
#include "testing/account/enrolment_routes.h"
#include "testing/log_capture.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace {

namespace account = quillory::account;
namespace client = quillory_desktop_helper::unix::client;
using namespace quillory_base::short_names;
namespace protocol = quillory_desktop_helper::protocol;
using namespace quillory_desktop_helper::testing;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::EnrolmentRoutes;
using quillory_testing::account::Reply;

constexpr const char* kMachineToken = "qlm_Mt7Xw2Rk";
constexpr const char* kEmail = "ann@example.com";

json::Value short_status() {
  return json::Value{{"available", false}, {"service", false}, {"macService", "unsupported"}};
}

json::Value full_status(bool enrolled, std::uint64_t tunnels, json::Value user, bool identity = true) {
  return json::Value{{"available", true}, {"service", true},   {"enrolled", enrolled},
                     {"tunnels", tunnels}, {"user", user},       {"hosting", false},
                     {"machineIdentity", identity},            {"macService", "unsupported"}};
}

class MachineAccess : public testing::Test {
 protected:
  void SetUp() override {
    // The namespace first: the app's threads are made in it.
    auto r = enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    app_.emplace();
    machines_ = quillory_testing::account::install_enrolment_routes(
        *app_->server, {.session_token = kSessionToken, .proofs = app_->proofs, .device = app_->device});
    app_->state.machine.set_backend(quillory::machine::service::client_backend());
    sign_in();
  }
  void TearDown() override { app_.reset(); }

  void start_service() { ASSERT_TRUE(daemon_.start()) << "no \"service: ready\""; }
  void sign_in() {
    app_->set_signed_in(R"("user": {"id": "u1", "email": ")" + std::string(kEmail) + "\"}");
  }

  template <class A>
  auto run(A awaitable) {
    return app_->runtime->block_on(std::move(awaitable));
  }
  json::Value status() { return run(account::machine_access_status(app_->state)); }
  std::expected<json::Value, account::CmdError> set(bool on) {
    return run(account::set_machine_access(app_->account, app_->state, on));
  }
  std::expected<void, account::CmdError> enroll(bool host) {
    return run(account::enroll_machine(app_->account, app_->state, host));
  }
  std::expected<void, account::CmdError> end() {
    return run(account::end_machine(app_->account, app_->state));
  }
  std::size_t asked(const char* method, const char* path) const { return app_->server->count(method, path); }
  std::vector<std::string> messages() {
    auto lines = logs_->take();
    return lines;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

  SecretWatch watch_{{kSessionToken, kMachineToken}};
  Daemon daemon_;
  std::optional<AccountApp> app_;
  std::shared_ptr<EnrolmentRoutes> machines_;
  std::shared_ptr<quillory_testing::LogCapture> logs_ = quillory_testing::capture_logs("quillory_app::account");
};

TEST_F(MachineAccess, WithoutTheServiceTheShortStatusAndTheNotRunningTextBothWays) {
  EXPECT_EQ(status(), short_status());
  for (const bool on : {true, false}) {
    auto got = set(on);
    ASSERT_FALSE(got) << on;
    EXPECT_EQ(got.error().to_json(), account::CmdError::local(std::string(account::kServiceMissing)).to_json());
  }
  EXPECT_TRUE(app_->server->requests().empty());
}

TEST_F(MachineAccess, GuestModeAndNoSessionEnrolNothing) {
  start_service();
  for (const char* members : {R"("guest": true)", R"("user": {"id": "u1", "email": "ann@example.com"})"}) {
    SCOPED_TRACE(members);
    app_->set_account(members);
    auto got = set(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().detail, account::kSignInFirst);
    EXPECT_FALSE(got.error().status);
  }
  EXPECT_TRUE(app_->server->requests().empty());
  EXPECT_FALSE(daemon_.has_line("enrolled by the app"));
}

TEST_F(MachineAccess, WithoutTheLeaseTheRestartTextAndNothingSent) {
  start_service();
  app_->state.machine.set_backend(nullptr);  // the app keeps its own identity
  auto got = enroll(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, account::kRestartForIdentity);
  EXPECT_TRUE(app_->server->requests().empty());
  EXPECT_EQ(status(), full_status(false, 0, nullptr, /*identity=*/false));
}

TEST_F(MachineAccess, SwitchingOnEnrolsWithTheMachinesProofAndOffEndsIt) {
  start_service();
  auto on = set(true);
  ASSERT_TRUE(on) << on.error().detail;
  EXPECT_EQ(*on, full_status(true, 0, kEmail));
  EXPECT_EQ(machines_->enrolments(), (std::vector<bool>{true}));
  EXPECT_EQ(app_->device->puts().size(), 1u) << "a forced report first";
  EXPECT_TRUE(daemon_.wait_for_line("service: enrolled by the app uid=0 host=true"));
  EXPECT_TRUE(has(messages(), "account: access before sign-in is on"));

  auto off = set(false);
  ASSERT_TRUE(off) << off.error().detail;
  EXPECT_EQ(*off, full_status(false, 0, nullptr));
  EXPECT_EQ(machines_->ends(), 1u);
  EXPECT_TRUE(has(messages(), "account: access before sign-in is off"));
  for (const auto& line : daemon_.lines()) EXPECT_EQ(line.find(kMachineToken), std::string::npos) << line;
}

TEST_F(MachineAccess, AnEnrolmentWithTunnelsIsKeptAndOnlyItsHostSwitchMoves) {
  start_service();
  ASSERT_TRUE(enroll(/*host=*/false));
  const protocol::TunnelTarget target{"123e4567-e89b-12d3-a456-426614174000", "127.0.0.1", 8080, false};
  auto one_target = [target] { return client::set_tunnels({target}); };
  ASSERT_TRUE(run(account::service_call(std::move(one_target))));
  EXPECT_EQ(status(), full_status(false, 1, kEmail)) << "host off reads as off";

  auto on = set(true);
  ASSERT_TRUE(on) << on.error().detail;
  EXPECT_EQ(*on, full_status(true, 1, kEmail));
  EXPECT_EQ(asked("POST", "/v1/machines"), 1u) << "only the host switch was sent";
  EXPECT_TRUE(has(messages(), "account: access before sign-in is on"));

  auto off = set(false);
  ASSERT_TRUE(off) << off.error().detail;
  EXPECT_EQ(*off, full_status(false, 1, kEmail));
  EXPECT_EQ(asked("DELETE", "/v1/machines/current"), 0u);
  EXPECT_TRUE(has(messages(), "account: access before sign-in is off; the service keeps the tunnels"));

  // Without tunnels a switch on enrols again.
  auto no_targets = [] { return client::set_tunnels({}); };
  ASSERT_TRUE(run(account::service_call(std::move(no_targets))));
  ASSERT_TRUE(set(true));
  EXPECT_EQ(asked("POST", "/v1/machines"), 2u);
}

TEST_F(MachineAccess, TheTokenAnswerDecidesWhatReachesTheService) {
  start_service();
  struct Case {
    const char* name;
    std::optional<Reply> proof_failure;
    std::optional<Reply> answer;
    std::string detail;  // a prefix
  } cases[] = {
      {"no proof", Reply::error(503, "maintenance"), std::nullopt, std::string(account::kNoMachineProof)},
      {"a token that is no text", std::nullopt, Reply::json({{"token", 7}}), std::string(account::kNoMachineToken)},
      {"a refused enrolment", std::nullopt, Reply::error(409, "too many machines"), "too many machines"},
      // An empty token is the service's to judge: it does not take it.
      {"an empty token", std::nullopt, Reply::json({{"token", ""}}), std::string(account::kServiceRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->proofs->set_failure(c.proof_failure);
    machines_->set_answer(c.answer);
    auto got = enroll(true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().detail.starts_with(c.detail)) << got.error().detail;
  }
  EXPECT_EQ(machines_->enrolments().size(), 3u) << "no POST without a proof";
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=a bad request"));
  EXPECT_FALSE(daemon_.has_line("enrolled by the app"));
}

TEST_F(MachineAccess, SignedOutTheEndSkipsTheServerAndStillUnenrols) {
  start_service();
  ASSERT_TRUE(set(true));
  app_->set_account(R"("user": {"id": "u1", "email": "ann@example.com"})");
  ASSERT_TRUE(end());
  EXPECT_EQ(asked("DELETE", "/v1/machines/current"), 0u);
  EXPECT_EQ(status(), full_status(false, 0, nullptr));
}

TEST_F(MachineAccess, AFailedTokenEndIsOnlyLogged) {
  start_service();
  ASSERT_TRUE(set(true));
  app_->server->route("DELETE", "/v1/machines/current",
                      [](const quillory_testing::account::Request&) { return Reply::error(502, "bad gateway"); });
  ASSERT_TRUE(set(false));
  EXPECT_TRUE(has(messages(), "account: cannot end the machine token (error: bad gateway)"));
  EXPECT_EQ(status()["enrolled"], false);
}

TEST_F(MachineAccess, AServiceThatIsGoneRefusesWithItsError) {
  start_service();
  ASSERT_TRUE(set(true));
  app_->state.machine.set_backend(nullptr);
  daemon_.kill();  // its socket stays behind
  EXPECT_EQ(status(), short_status());
  auto got = end();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, std::string(account::kServiceRefused) + "Connection refused");
  EXPECT_EQ(got.error().to_json(), account::CmdError::local(got.error().detail).to_json());
  auto off = set(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().detail, got.error().detail);
}

// The service is a privilege boundary: another local user at the screen who
// is no administrator may not enrol the machine or switch its hosting. Ending
// an enrolment is open to every admitted user of the screen (the service's
// rule: taking access away is never refused to the person at the computer).
TEST_F(MachineAccess, ALocalUserWhoIsNoAdministratorCannotEnrol) {
  start_service();
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  const std::string server = app_->server->url();
  const auto as_user = [&](std::vector<gid_t> groups) {
    return run_as(kUser, groups, [&] {
      quillory_base::rt::Runtime runtime{{.worker_threads = 1}};
      std::string out;
      const auto said = [&](const std::expected<void, account::CmdError>& r) {
        out += (r ? std::string("ok") : r.error().detail) + "\n";
      };
      auto enrol = [&] { return client::enroll(server, kMachineToken, kEmail, true); };
      auto host_on = [] { return client::set_host(true); };
      auto unenrol = [] { return client::unenroll(); };
      said(runtime.block_on(account::service_call(std::move(enrol))));
      said(runtime.block_on(account::service_call(std::move(host_on))));
      said(runtime.block_on(account::service_call(std::move(unenrol))));
      return out;
    });
  };
  const std::string refused = std::string(account::kServiceRefused) + quillory_desktop_helper::unix::daemon::kNotAdmin;
  EXPECT_EQ(as_user({100}), refused + "\n" + refused + "\nok\n");
  EXPECT_FALSE(daemon_.has_line("enrolled by the app"));
  EXPECT_EQ(as_user({100, kWheel}), "ok\nok\nok\n") << "an administrator may";
  EXPECT_TRUE(daemon_.wait_for_line("service: enrolled by the app uid=1000 host=true"));
}

}  // namespace
QUILLORY_GCC12_COROUTINE_FRAMES_END
