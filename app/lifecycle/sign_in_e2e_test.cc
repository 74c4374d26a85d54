// Signing in through the main window's form in the whole app, against the
// account double over HTTPS: with a password, through the code step, and in
// the browser, whose part the test plays (an xdg-open stub on PATH records
// the start address).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "testing/account/account_double.h"
#include "testing/account/auth_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory_testing::account;
namespace http = quillory_base::net::http;
using quillory_testing::AppDriver;
using quillory_testing::slurp;

constexpr const char* kToken = "sess-e2e-Hm3";
constexpr const char* kNotAvailable = "is not available yet";

// Waits in the page for a condition (a script prelude).
constexpr const char* kUntil = R"(
  const until = async (f, n = 400) => { for (let i = 0; i < n && !f(); i++) await new Promise((r) => setTimeout(r, 25)); return f(); };
  const type = (sel, value) => {
    const el = document.querySelector(sel);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const signedIn = () => document.querySelector('[data-window="main"]')?.dataset.accountMode === 'account';
)";

class SignInApp : public quillory_testing::DesktopSuite {
 protected:
  void SetUp() override {
    auto started = account::AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auth_ = account::install_auth_routes(*server_, {.session_token = kToken});
    auto proofs = account::install_proof_routes(*server_);
    device_ = account::install_current_device_routes(*server_, {.session_token = kToken, .proofs = proofs});
    std::filesystem::create_directories(bin());
    std::ofstream(bin() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n";
    ::chmod((bin() / "xdg-open").c_str(), 0755);
  }

  std::unique_ptr<AppDriver> app() {
    const char* ca = std::getenv("SSL_CERT_FILE");  // the test CA the double's certificate comes from
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES,
                                    "QUILLORY_ACCOUNT_SERVER=" + server_->url(),
                                    std::string("SSL_CERT_FILE=") + (ca ? ca : ""),
                                    "PATH=" + bin().string() + ":/usr/bin:/bin",
                                    "QUILLORY_LOG=trace"};  // every line is checked for secrets
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = tmp_.path(), .env = env, .args = {}});
  }
  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  std::filesystem::path opened_file() const { return tmp_.path() / "opened"; }
  std::filesystem::path account_file() const {
    return tmp_.path() / "home" / ".config" / "dev.quillory.app" / "account.json";
  }
  // The form filled and sent; the answer of the page once it settled.
  nlohmann::json sign_in(AppDriver& a, const std::string& then) {
    return a.script("main", std::string(kUntil) + R"(
      await until(() => document.querySelector('[data-signin-form]'));
      type('[data-email]', 'ada@example.test');
      type('[data-password-field]', ' pass word ');
      await until(() => !document.querySelector('[data-submit]').disabled);
      document.querySelector('[data-submit]').click();
    )" + then);
  }
  // None of `secrets` in the app's log, which holds every level.
  void expect_unlogged(AppDriver& a, const std::vector<std::string>& secrets) {
    const std::string log = slurp(a.output());
    EXPECT_NE(log.find("account: signed in"), std::string::npos) << log;
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  void expect_signed_in_file() {
    auto saved = nlohmann::json::parse(slurp(account_file()), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << slurp(account_file());
    EXPECT_EQ(saved["token"], kToken);
    EXPECT_EQ(saved["server"], server_->url());
  }

  quillory_testing::TempDir tmp_;
  std::unique_ptr<account::AccountDouble> server_;
  std::shared_ptr<account::AuthRoutes> auth_;
  std::shared_ptr<account::CurrentDevice> device_;
};

TEST_F(SignInApp, APasswordSignsInAndTheSidebarShowsTheAccount) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = sign_in(*a, R"(
    const ok = await until(signedIn);
    await until(() => document.querySelector('.mail'));
    return { ok, mail: document.querySelector('.mail')?.textContent ?? null };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["ok"], true) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["mail"], "ada@example.test") << answer.dump();
  EXPECT_EQ(auth_->bodies("/v1/auth/login").at(0)["password"], " pass word ");
  expect_signed_in_file();
  EXPECT_EQ(slurp(a->output()).find(kNotAvailable), std::string::npos);
  expect_unlogged(*a, {"pass word", kToken});
}

TEST_F(SignInApp, ASecondFactorGoesThroughTheCodeStep) {
  auth_->set_mfa_code("246 810");
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = sign_in(*a, R"(
    const step = await until(() => document.querySelector('[data-code-form]'));
    if (!step) return { step: false };
    type('[data-code]', ' 246 810 ');
    const send = await until(() => document.querySelector('[data-code-form] button[type="submit"]:not([disabled])'));
    if (!send) return { step: true, ok: false };
    send.click();
    return { step: true, ok: await until(signedIn) };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["step"], true) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["ok"], true) << answer.dump() << slurp(a->output());
  EXPECT_EQ(auth_->bodies("/v1/auth/login/mfa").at(0)["code"], "246 810");
  expect_signed_in_file();
  EXPECT_EQ(slurp(a->output()).find(kNotAvailable), std::string::npos);
  expect_unlogged(*a, {"pass word", kToken, account::AuthRoutes::kMfaToken, "246 810"});
}

TEST_F(SignInApp, SigningOutReturnsToTheGate) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = sign_in(*a, R"(
    if (!(await until(signedIn))) return { signedIn: false };
    await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'account_logout', args: {} }));
    const gate = await until(() => document.querySelector('[data-gate] [data-signin-form]'));
    return { signedIn: true, gate: !!gate, mode: document.querySelector('[data-window="main"]').dataset.accountMode };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"], (nlohmann::json{{"signedIn", true}, {"gate", true}, {"mode", "gate"}})) << slurp(a->output());
  EXPECT_EQ(auth_->bodies("/v1/auth/logout").size(), 1u);
  EXPECT_EQ(slurp(account_file()).find(kToken), std::string::npos) << slurp(account_file());
}

TEST_F(SignInApp, SingleSignOnSignsInWhenTheBrowserComesBack) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto clicked = a->script("main", std::string(kUntil) + R"(
    await until(() => document.querySelector('[data-signin-form]'));
    type('[data-email]', 'ada@example.test');
    document.querySelector('[data-sso]').click();
    return !!(await until(() => document.querySelector('[data-sso-wait]')));
  )");
  ASSERT_EQ(clicked, (nlohmann::json{{"ok", true}})) << clicked.dump() << slurp(a->output());
  ASSERT_TRUE(quillory_testing::eventually([&] { return !slurp(opened_file()).empty(); })) << slurp(a->output());
  std::string start = slurp(opened_file());
  start.erase(start.find_last_not_of('\n') + 1);

  // The browser: the start address, then the redirect it is sent to.
  quillory_base::rt::Runtime runtime;
  http::Client client;
  auto started = runtime.block_on(client.send({.url = start}));
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_EQ(started->status, 302) << started->body;
  auto back = runtime.block_on(client.send({.url = std::string(started->header("Location").value_or(""))}));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->status, 200);
  EXPECT_NE(back->body.find("You are signed in to Quillory"), std::string::npos) << back->body;

  auto shown = a->script("main", std::string(kUntil) + "return await until(signedIn);");
  EXPECT_EQ(shown, (nlohmann::json{{"ok", true}})) << shown.dump() << slurp(a->output());
  expect_signed_in_file();
  EXPECT_EQ(slurp(a->output()).find(kNotAvailable), std::string::npos);
  const auto pairs = auth_->starts().at(0);
  const auto exchange = auth_->bodies("/v1/auth/sso/token").at(0);
  expect_unlogged(*a, {kToken, pairs.at(3).second, pairs.at(4).second, exchange["code"].get<std::string>(),
                       exchange["code_verifier"].get<std::string>()});
}

}  // namespace
