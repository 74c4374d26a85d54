// The sign-in commands against the account double: the server choice, the
// bodies as sent, the second step, refusals, sign-out and renaming.
#include "app/shared/account/sign_in.h"

#include <mutex>

#include <gtest/gtest.h>

#include "app/shared/account/session.h"
#include "testing/account/account_app.h"
#include "testing/account/auth_routes.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
using namespace quillory_base::short_names;
using quillory_testing::ScopedEnv;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::AuthRoutes;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;

constexpr const char* kPassword = " pass word ";  // spaces are part of it
constexpr const char* kEmail = "ada@example.test";

class SignIn : public testing::Test {
 protected:
  SignIn() { auth = quillory_testing::account::install_auth_routes(*app.server, {.session_token = kSessionToken}); }

  std::expected<account::Status, account::CmdError> login(std::string server, std::string email,
                                                          std::string password = kPassword) {
    return app.runtime->block_on(account::login(app.account, app.state, std::move(server), std::move(email),
                                                account::Secret(std::move(password))));
  }
  std::expected<account::Status, account::CmdError> code(std::string mfa_token, std::string typed) {
    return app.runtime->block_on(account::login_code(app.account, app.state, app.server->url(),
                                                     account::Secret(std::move(mfa_token)), std::move(typed),
                                                     account::Secret(kPassword)));
  }
  account::Status logout() { return app.runtime->block_on(account::logout(app.account)); }

  SecretWatch watch{{kSessionToken, "pass word", AuthRoutes::kMfaToken, "123 4-56"}};
  AccountApp app;
  std::shared_ptr<AuthRoutes> auth;
};

TEST_F(SignIn, TheServerIsTheGivenOneElseTheVariableElseTheBuiltIn) {
  const std::string url = app.server->url();
  const struct {
    std::string given;
    std::optional<std::string> env;
    std::string used;
  } cases[] = {
      {"", url, url},
      {"  " + url + "///  ", std::nullopt, url},
      {url, "http://127.0.0.1:1", url},
      {"", "  " + url + "/ ", url},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUILLORY_ACCOUNT_SERVER", c.env);
    auto got = login(c.given, kEmail);
    ASSERT_TRUE(got) << c.given << ": " << got.error().detail;
    EXPECT_EQ(got->server, c.used);
    EXPECT_EQ(account::snapshot(app.account).server, c.used);
  }
  EXPECT_EQ(auth->bodies("/v1/auth/login").size(), std::size(cases));
  EXPECT_EQ(account::effective_server("127.0.0.1:9/"), "https://127.0.0.1:9");
  ScopedEnv unset("QUILLORY_ACCOUNT_SERVER", std::nullopt);
  EXPECT_EQ(account::effective_server(" "), account::kDefaultServer);
}

TEST_F(SignIn, TheEmailIsTrimmedAndThePasswordSentAsTyped) {
  auto got = login(app.server->url(), "  ada@example.test \t");
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(auth->bodies("/v1/auth/login").at(0), json::Value({{"email", kEmail}, {"password", kPassword}}));
  EXPECT_TRUE(got->signed_in);
  EXPECT_EQ(got->user->name, "Ada");
  EXPECT_EQ(account::snapshot(app.account).token, account::Secret(kSessionToken));
}

TEST_F(SignIn, ASecondStepIsPassedToTheUiAndNothingStored) {
  auth->set_mfa_code("123 4-56");
  app.forget_events();
  auto got = login(app.server->url(), kEmail);
  ASSERT_FALSE(got);
  EXPECT_EQ(json::write(got.error()), R"({"status":401,"detail":"Enter the code of your authenticator.",)"
                                      R"("error":"mfa_required","mfa_token":"mfa-Tq81Zx"})");
  EXPECT_FALSE(account::snapshot(app.account).token);
  EXPECT_TRUE(app.events().empty());

  // The code step: the code trimmed, its inner spaces and dashes kept.
  auto wrong = code(AuthRoutes::kMfaToken, "999999");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error, "mfa_code");
  auto right = code(AuthRoutes::kMfaToken, "  123 4-56 ");
  ASSERT_TRUE(right) << right.error().detail;
  EXPECT_TRUE(right->signed_in);
  EXPECT_EQ(auth->bodies("/v1/auth/login/mfa").back(),
            json::Value({{"mfa_token", AuthRoutes::kMfaToken}, {"code", "123 4-56"}}));
  auto expired = code(AuthRoutes::kMfaToken, "123 4-56");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().error, "mfa_expired");
}

TEST_F(SignIn, OnlyAnAcceptedSignInHandsThePasswordToTheVault) {
  std::mutex mu;
  std::vector<std::string> opened;
  app.account.set_hook(
      &account::Hooks::vault_unlock,
      std::function<boost::asio::awaitable<std::expected<void, account::CmdError>>(account::Secret, bool)>(
          [&](account::Secret password,
              bool) -> boost::asio::awaitable<std::expected<void, account::CmdError>> {
            {
              std::lock_guard lock(mu);
              opened.push_back(password.reveal());
            }
            co_return std::expected<void, account::CmdError>{};
          }));
  ASSERT_FALSE(login(app.server->url(), kEmail, "wrong"));
  auth->set_mfa_code("1");
  ASSERT_FALSE(login(app.server->url(), kEmail));
  ASSERT_TRUE(code(AuthRoutes::kMfaToken, "1"));
  app.lent->settle();
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{kPassword}));
}

TEST_F(SignIn, TooManyWrongCodesEndTheStepWith429) {
  auth->set_mfa_code("1");
  ASSERT_FALSE(login(app.server->url(), kEmail));
  std::optional<std::uint16_t> last;
  for (int i = 0; i <= AuthRoutes::kCodeTries; ++i) last = code(AuthRoutes::kMfaToken, "2").error().status;
  EXPECT_EQ(last, 429);
}

TEST_F(SignIn, AnAnswerWithoutTokenLeavesThePreviousSession) {
  app.set_signed_in(R"("user": {"id": "old"})");
  app.server->route("POST", "/v1/auth/login", [](const auto&) { return Reply::json({{"user", {{"id", "x"}}}}); });
  app.forget_events();
  auto got = login(app.server->url(), kEmail);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, "The account server sent no session token.");
  EXPECT_EQ(got.error().status, std::nullopt);
  EXPECT_EQ(account::snapshot(app.account).user->id, "old");
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SignIn, WithoutUserTheStatusHasNullAndTheConsentsAreOff) {
  app.set_account(R"("allow_agent": true, "allow_shell": true)");
  app.server->route("POST", "/v1/auth/login",
                    [](const auto&) { return Reply::json({{"token", kSessionToken}}); });
  auto got = login(app.server->url(), kEmail);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->user, std::nullopt);
  EXPECT_FALSE(got->allow_agent);
  EXPECT_FALSE(got->allow_shell);
  EXPECT_EQ(json::to_value(*got)["user"], json::Value());
}

TEST_F(SignIn, SignupSendsANameOnlyWhenOneIsTyped) {
  for (const char* name : {"   ", "  Ada L. "}) {
    auto got = app.runtime->block_on(
        account::signup(app.account, app.state, app.server->url(), " ada@example.test", account::Secret(kPassword),
                        name));
    ASSERT_TRUE(got) << got.error().detail;
  }
  const auto bodies = auth->bodies("/v1/auth/signup");
  EXPECT_EQ(bodies.at(0), json::Value({{"email", kEmail}, {"password", kPassword}}));
  EXPECT_EQ(bodies.at(1), json::Value({{"email", kEmail}, {"password", kPassword}, {"name", "Ada L."}}));
}

// A plain-http server beyond loopback is refused here, before a byte is
// sent: no status, as for a server that cannot be reached, but with its own
// code; a server that does not answer has none.
TEST_F(SignIn, APlainHttpServerBeyondLoopbackIsRefusedWithItsOwnCode) {
  auto gone = quillory_testing::account::AccountDouble::start();
  ASSERT_TRUE(gone) << gone.error();
  const std::string dead = (*gone)->url();
  gone->reset();  // nothing listens there any more
  const std::string refused =
      R"({"status":null,"detail":"Cannot reach the account server (the account server must use https).",)"
      R"("error":"https_required"})";
  const auto signup = [&](std::string server) {
    return app.runtime->block_on(
        account::signup(app.account, app.state, std::move(server), kEmail, account::Secret(kPassword), ""));
  };
  const struct {
    std::string server;
    bool create;
    std::optional<std::string> error;
  } cases[] = {
      {"http://192.0.2.10", false, "https_required"},
      {"  http://acc.example/ ", false, "https_required"},
      {"http://192.0.2.10:8080", true, "https_required"},
      {dead, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.create ? signup(c.server) : login(c.server, kEmail);
    ASSERT_FALSE(got) << c.server;
    EXPECT_EQ(got.error().status, std::nullopt) << c.server;
    EXPECT_EQ(got.error().error, c.error) << c.server;
    if (c.error) {
      EXPECT_EQ(json::write(got.error()), refused) << c.server;
    } else {
      EXPECT_TRUE(got.error().detail.starts_with("Cannot reach the account server (")) << got.error().detail;
    }
  }
  EXPECT_TRUE(app.server->requests().empty());
  EXPECT_FALSE(account::snapshot(app.account).token);
}

TEST_F(SignIn, SignOutWhileSignedOutMakesNoRequest) {
  auto logs = quillory_testing::capture_logs("quillory_app::account");
  logs->take();
  const auto status = logout();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(app.server->count("POST", "/v1/auth/logout"), 0u);
  const auto lines = logs->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "account: signed out"), lines.end());
}

TEST_F(SignIn, SignOutTellsTheServerThenForgetsTheSession) {
  app.set_signed_in();
  const auto status = logout();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(app.server->count("POST", "/v1/auth/logout"), 1u);
  EXPECT_EQ(app.server->requests().back().headers.at("authorization"), std::string("Bearer ") + kSessionToken);
  EXPECT_FALSE(account::snapshot(app.account).token);
}

TEST_F(SignIn, SignOutWithTheServerDownEndsSignedOutKeepingTheServer) {
  app.set_signed_in();
  const std::string url = app.server->url();
  app.server.reset();  // nothing listens there any more
  const auto status = logout();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.server, url);
  EXPECT_EQ(account::snapshot(app.account).server, url);
}

TEST_F(SignIn, RenameSendsTheTrimmedNameAndEmitsEvenWithoutUser) {
  app.set_signed_in(R"("user": {"id": "u-1", "name": "Old"})");
  auto renamed = app.runtime->block_on(account::set_name(app.account, "  Ada  "));
  ASSERT_TRUE(renamed) << renamed.error().detail;
  EXPECT_EQ(renamed->user->name, "Ada");
  auto blank = app.runtime->block_on(account::set_name(app.account, "  "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(auth->bodies("/v1/me").back(), json::Value({{"name", ""}}));

  app.server->route("PATCH", "/v1/me", [](const auto&) { return Reply::json({{"ok", true}}); });
  app.forget_events();
  auto without = app.runtime->block_on(account::set_name(app.account, "New"));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->user->name, "");
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"account"}));
}

TEST_F(SignIn, RenameWhileSignedOutIsRefusedWithoutRequest) {
  auto got = app.runtime->block_on(account::set_name(app.account, "Ada"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(got.error().detail, "You are signed out. Sign in again.");
  EXPECT_EQ(app.server->count("PATCH", "/v1/me"), 0u);
}

}  // namespace
