// Signing in through the main window's form in the whole app, against the
// account double over HTTPS: with a password, through the code step, and in
// the browser, whose part the test plays (an xdg-open stub on PATH records
// the start address).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/shared/account/vault/vault.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"
#include "testing/account/account_double.h"
#include "testing/account/auth_routes.h"
#include "testing/account/data_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/guest_routes.h"
#include "testing/account/page_script.h"
#include "testing/account/password_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/account/relay_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/relay/relay_double.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory_testing::account;
using namespace quillory_base::short_names;
using quillory_testing::AppDriver;
using quillory_testing::slurp;
using namespace std::chrono_literals;

constexpr const char* kToken = "sess-e2e-Hm3";
constexpr const char* kNotAvailable = "is not available yet";

// Waits in the page for a condition (a script prelude).
const std::string kUntil = std::string(account::kPageUntil) + R"(
  const type = (sel, value) => {
    const el = document.querySelector(sel);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const signedIn = () => document.querySelector('[data-window="main"]')?.dataset.accountMode === 'account';
)";

// Helpers for the guest panel's steps (a script prelude): the text of an
// element, a press of an enabled button, a field typed into, a switch's state.
constexpr const char* kPanelPrelude = R"(
  const text = (s) => document.querySelector(s)?.textContent.trim() || null;
  const press = (s) => { const el = document.querySelector(s); if (!el || el.disabled) return false; el.click(); return true; };
  const fill = (s, value) => {
    const el = document.querySelector(s);
    if (!el) return false;
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  };
  const checked = (id) => document.querySelector(`[data-switch="${id}"]`)?.getAttribute('aria-checked') === 'true';
  const busy = (id) => document.querySelector(`[data-switch="${id}"]`)?.getAttribute('aria-busy') === 'true';
  const mode = () => document.querySelector('[data-window="main"]')?.dataset.accountMode;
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

  std::unique_ptr<AppDriver> app() { return app_in(tmp_.path()); }
  // An app whose home and state live in `dir` (another device of the account).
  std::unique_ptr<AppDriver> app_in(const std::filesystem::path& dir) {
    // The test CA the double's certificate comes from.
    const auto ca = quillory_base::sys::env("SSL_CERT_FILE");
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES,
                                    "QUILLORY_ACCOUNT_SERVER=" + server_->url(),
                                    std::string("SSL_CERT_FILE=") + std::string(ca.value_or("")),
                                    "PATH=" + bin().string() + ":/usr/bin:/bin",
                                    "QUILLORY_LOG=trace"};  // every line is checked for secrets
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = dir, .env = env, .args = {}});
  }
  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  std::filesystem::path opened_file() const { return tmp_.path() / "opened"; }
  std::filesystem::path account_file(const std::filesystem::path& dir) const {
    return dir / "home" / ".config" / "dev.quillory.app" / "account.json";
  }
  std::filesystem::path account_file() const { return account_file(tmp_.path()); }
  // The form filled and sent; the answer of the page once it settled.
  nlohmann::json sign_in(AppDriver& a, const std::string& then) {
    return a.script("main", std::string(kUntil) + R"(
      await until(() => document.querySelector('[data-signin-form]'), 400);
      type('[data-email]', 'ada@example.test');
      type('[data-password-field]', ' pass word ');
      await until(() => !document.querySelector('[data-submit]').disabled, 400);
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
    const ok = await until(signedIn, 400);
    await until(() => document.querySelector('.mail'), 400);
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

// Another device of the account made the vault: the password of the sign-in
// opens it without a further check, and its passwords arrive in the file.
TEST_F(SignInApp, APasswordSignInOpensTheAccountsVault) {
  namespace vault = quillory::account::vault;
  auto data = account::install_data_routes(*server_, {.session_token = kToken});
  auto passwords = account::install_password_routes(*server_, data, {.session_token = kToken, .password = " pass word "});
  vault::VaultKey key;
  quillory_core::crypto::random_bytes(key.span());
  const char* saved = "saved-e2e-Jx4p";
  data->set_item("vault_key", vault::wrap(quillory::account::Secret(" pass word "), key), 1);
  data->set_item("vault_items", vault::seal_items(key, {{"123456789", {saved, 1}}}), 1);
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = sign_in(*a, "return await until(signedIn, 400);");
  ASSERT_EQ(answer["ok"], true) << answer.dump() << slurp(a->output());
  const auto file = account_file().parent_path() / "peer_passwords.json";
  ASSERT_TRUE(quillory_testing::eventually([&] { return slurp(file).find(saved) != std::string::npos; }, 60s, 50ms))
      << slurp(a->output());
  EXPECT_TRUE(passwords->bodies("/v1/me/password/check").empty());
  EXPECT_TRUE(quillory_testing::eventually([&] {
    auto stored = nlohmann::json::parse(slurp(account_file()), nullptr, false);
    return stored.is_object() && stored.contains("vault_key") &&
           vault::decode_local_key(stored["vault_key"].get<std::string>()).has_value();
  }));
  EXPECT_NE(slurp(a->output()).find("account: the password vault is open"), std::string::npos);
  expect_unlogged(*a, {"pass word", kToken, saved, quillory_base::text::hex_encode(key.span())});
}

// Two apps on one account, one after the other: the first creates the
// vault at its sign-in and uploads its saved password; the second opens the
// vault at its own sign-in and finds that password in its file.
TEST_F(SignInApp, TwoAppsOnOneAccountShareTheirSavedPasswords) {
  auto data = account::install_data_routes(*server_, {.session_token = kToken});
  auto passwords = account::install_password_routes(*server_, data, {.session_token = kToken, .password = " pass word "});
  const char* saved = "saved-first-Wd8c";
  quillory_testing::TempDir second_dir;
  const auto first_file = account_file().parent_path() / "peer_passwords.json";
  const auto second_file = account_file(second_dir.path()).parent_path() / "peer_passwords.json";
  std::filesystem::create_directories(first_file.parent_path());
  std::ofstream(first_file) << nlohmann::json{{"123456789", {{"p", saved}, {"t", 1}}}}.dump();
  ::chmod(first_file.c_str(), 0600);
  {
    auto first = app();
    ASSERT_TRUE(first->start()) << slurp(first->output());
    ASSERT_EQ(sign_in(*first, "return await until(signedIn, 400);")["ok"], true) << slurp(first->output());
    ASSERT_TRUE(quillory_testing::eventually([&] { return !data->item("vault_items").is_null(); }, 60s, 50ms))
        << slurp(first->output());
    EXPECT_NE(slurp(first->output()).find("account: a new password vault"), std::string::npos);
    expect_unlogged(*first, {"pass word", saved});
  }
  auto second = app_in(second_dir.path());
  ASSERT_TRUE(second->start()) << slurp(second->output());
  ASSERT_EQ(sign_in(*second, "return await until(signedIn, 400);")["ok"], true) << slurp(second->output());
  ASSERT_TRUE(quillory_testing::eventually([&] { return slurp(second_file).find(saved) != std::string::npos; }, 60s, 50ms))
      << slurp(second->output());
  EXPECT_NE(slurp(second->output()).find("account: the password vault is open"), std::string::npos);
  EXPECT_TRUE(passwords->bodies("/v1/me/password/check").empty());
  expect_unlogged(*second, {"pass word", saved});
}

TEST_F(SignInApp, ASecondFactorGoesThroughTheCodeStep) {
  auth_->set_mfa_code("246 810");
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = sign_in(*a, R"(
    const step = await until(() => document.querySelector('[data-code-form]'), 400);
    if (!step) return { step: false };
    type('[data-code]', ' 246 810 ');
    const send = await until(() => document.querySelector('[data-code-form] button[type="submit"]:not([disabled])'), 400);
    if (!send) return { step: true, ok: false };
    send.click();
    return { step: true, ok: await until(signedIn, 400) };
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
    if (!(await until(signedIn, 400))) return { signedIn: false };
    await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: 'account_logout', args: {} }));
    const gate = await until(() => document.querySelector('[data-gate] [data-signin-form]'), 400);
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
    await until(() => document.querySelector('[data-signin-form]'), 400);
    type('[data-email]', 'ada@example.test');
    document.querySelector('[data-sso]').click();
    return !!(await until(() => document.querySelector('[data-sso-wait]'), 400));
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

  auto shown = a->script("main", std::string(kUntil) + "return await until(signedIn, 400);");
  EXPECT_EQ(shown, (nlohmann::json{{"ok", true}})) << shown.dump() << slurp(a->output());
  expect_signed_in_file();
  EXPECT_EQ(slurp(a->output()).find(kNotAvailable), std::string::npos);
  const auto pairs = auth_->starts().at(0);
  const auto exchange = auth_->bodies("/v1/auth/sso/token").at(0);
  expect_unlogged(*a, {kToken, pairs.at(3).second, pairs.at(4).second, exchange["code"].get<std::string>(),
                       exchange["code_verifier"].get<std::string>()});
}

// The gate's guest button: guest mode on, the page past the gate, and the
// host online at the relay double with the guest key the account handed out.
TEST_F(SignInApp, TheGuestButtonLeavesTheGateAndTheHostGoesOnlineWithAGuestKey) {
  auto relay = quillory_testing::relay::RelayDouble::start(
      {.auth = quillory_testing::relay::AuthMode::KeyOnly, .relay_key = "guest-relay-Tq5w1"});
  ASSERT_TRUE(relay) << relay.error();
  auto routes = account::install_relay_routes(
      *server_, {.address = "127.0.0.1:" + std::to_string((*relay)->addr().port()), .key_prefix = "guest-relay-Tq5w",
                 .device = device_});
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", std::string(kUntil) + R"(
    const mode = () => document.querySelector('[data-window="main"]')?.dataset.accountMode;
    if (!await until(() => document.querySelector('[data-guest]') && mode() === 'gate', 400)) return { gate: false };
    document.querySelector('[data-guest]').click();
    const left = await until(() => mode() === 'guest', 400);
    return { gate: true, left, form: !!document.querySelector('[data-signin-form]') };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["gate"], true) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["left"], true) << answer.dump() << slurp(a->output());
  EXPECT_EQ(answer["ok"]["form"], false) << answer.dump();

  // Online: the relay took the registration that carried the guest key.
  EXPECT_TRUE(quillory_testing::eventually([&] { return (*relay)->client_addr(100'000'001).has_value(); },
                                           std::chrono::seconds(30)))
      << slurp(a->output());
  EXPECT_EQ(routes->issued(), 1u);
  ASSERT_EQ(routes->bodies().size(), 1u);
  EXPECT_TRUE(routes->bodies()[0].contains("public_key")) << routes->bodies()[0].dump();  // the guest request
  auto saved = nlohmann::json::parse(slurp(account_file()), nullptr, false);
  EXPECT_EQ(saved["guest"], true) << slurp(account_file());
  EXPECT_EQ(saved["server"], server_->url());
  const std::string log = slurp(a->output());
  EXPECT_NE(log.find("account: guest mode on"), std::string::npos) << log;
  EXPECT_EQ(log.find(kNotAvailable), std::string::npos);
  EXPECT_EQ(log.find("guest-relay-Tq5w1"), std::string::npos);
}

// Guest mode from the gate and back: the panel shows the id the relay gave
// and a one-time password; the AI and terminal cards and the default password
// go through the real commands to the account double and the configuration;
// "Sign in" leaves guest mode and turns the guest setting off on the server.
TEST_F(SignInApp, GuestModeFromTheGateThroughThePanelAndBackToSigningIn) {
  constexpr const char* kGuestKey = "guest-relay-Tq5w1";
  constexpr const char* kDefaultPassword = "helper pass 9Lm";
  quillory_testing::SecretWatch watch({kGuestKey, kDefaultPassword});  // the doubles' own lines
  auto relay = quillory_testing::relay::RelayDouble::start(
      {.auth = quillory_testing::relay::AuthMode::KeyOnly, .relay_key = kGuestKey});
  ASSERT_TRUE(relay) << relay.error();
  account::install_relay_routes(*server_, {.address = "127.0.0.1:" + std::to_string((*relay)->addr().port()),
                                           .key_prefix = "guest-relay-Tq5w", .device = device_});
  auto guest = account::install_guest_routes(*server_, {.guest_key = kGuestKey});
  guest->set_accounts(nlohmann::json::array({{{"id", "u-7"}, {"name", "Ann Helper"}, {"email", "ann@example.test"}}}));
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  const auto log = [&] { return slurp(a->output()); };
  // Runs `body` in the main window until it answers a value that is neither null nor false.
  const auto until = [&](const std::string& body) {
    return quillory_testing::wait_for(*a, "main", std::string(kPanelPrelude) + body, 60);
  };
  const auto config = [&] {
    return nlohmann::json::parse(slurp(account_file().parent_path() / "config.json"), nullptr, false);
  };

  // The gate's guest button, then the panel once the host is online.
  ASSERT_TRUE(until("return press('[data-gate] [data-guest]');").contains("ok")) << log();
  auto shown = until(R"(
    const id = text('[data-guest-id]'), pw = text('[data-guest-pw]');
    return /^\d{3} \d{3} \d{3}$/.test(id) && pw && pw !== '—' ? { id, pw } : null;
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << log();
  EXPECT_EQ(shown["ok"]["id"], "100 000 001");  // the relay's first id
  ASSERT_TRUE((*relay)->client_addr(100'000'001).has_value());
  const auto first_pw = shown["ok"]["pw"].get<std::string>();
  ASSERT_TRUE(until("return press('[data-guest-newpw]');").contains("ok"));
  auto renewed = until("const pw = text('[data-guest-pw]'); return pw && pw !== '—' && pw !== " +
                       nlohmann::json(first_pw).dump() + " ? pw : null;");
  ASSERT_TRUE(renewed.contains("ok")) << renewed.dump() << log();
  const auto second_pw = renewed["ok"].get<std::string>();

  // The AI card: the switches go to the server under the guest key, and the
  // server's view brings the linked account into the card.
  ASSERT_TRUE(until("return press('[data-switch=\"guest-ai\"]');").contains("ok"));
  auto linked = until(R"(
    return checked('guest-ai') && document.querySelector('[data-switch="guest-ai-shell"]') &&
           text('[data-guest-account="u-7"]');
  )");
  ASSERT_TRUE(linked.contains("ok")) << linked.dump() << log();
  EXPECT_NE(linked["ok"].get<std::string>().find("Ann Helper"), std::string::npos) << linked.dump();
  ASSERT_TRUE(until("return press('[data-switch=\"guest-ai-shell\"]');").contains("ok"));
  ASSERT_TRUE(until("return checked('guest-ai-shell') && !busy('guest-ai-shell');").contains("ok")) << log();
  // The account link reports the switches again before each of its attempts.
  const nlohmann::json agent_only = {{"allow_agent", true}, {"allow_shell", false}};
  const nlohmann::json agent_and_shell = {{"allow_agent", true}, {"allow_shell", true}};
  auto reports = guest->puts();
  ASSERT_GE(reports.size(), 2u) << log();
  EXPECT_EQ(reports.front().body, agent_only);
  EXPECT_TRUE(std::ranges::any_of(reports, [&](const auto& put) { return put.body == agent_and_shell; }));
  for (const auto& put : reports) {
    EXPECT_EQ(put.bearer, kGuestKey);
    EXPECT_TRUE(put.accepted);
    EXPECT_TRUE(put.body == agent_only || put.body == agent_and_shell) << put.body.dump();
  }
  auto saved = nlohmann::json::parse(slurp(account_file()), nullptr, false);
  EXPECT_EQ(saved["allow_agent"], true) << slurp(account_file());
  EXPECT_EQ(saved["allow_shell"], true) << slurp(account_file());

  // The terminal card turns the configuration's switch on.
  ASSERT_TRUE(until("return press('[data-switch=\"guest-terminal\"]');").contains("ok"));
  ASSERT_TRUE(until("return checked('guest-terminal') && !busy('guest-terminal');").contains("ok")) << log();
  EXPECT_EQ(config()["guest_terminal"], true) << config().dump();

  // The default password: saved trimmed, shown masked, then removed.
  ASSERT_TRUE(until("return press('[data-default-pw] [data-default-pw-set]');").contains("ok"));
  ASSERT_TRUE(until(std::string("return fill('[data-default-pw-input]', '  ") + kDefaultPassword +
                    "  ') && press('[data-default-pw-form] [type=\"submit\"]');")
                  .contains("ok"));
  auto masked = until("return text('[data-default-pw-value]');");
  EXPECT_EQ(masked.value("ok", nlohmann::json()), "••••••••••••") << masked.dump() << log();
  EXPECT_EQ(config()["connect_password"], kDefaultPassword);
  ASSERT_TRUE(until("return press('[data-default-pw-remove]');").contains("ok"));
  ASSERT_TRUE(until("return !!document.querySelector('[data-default-pw-none]');").contains("ok")) << log();
  EXPECT_EQ(config()["connect_password"], "") << config().dump();
  EXPECT_EQ(config()["guest_terminal"], true);

  // "Sign in": no incoming connection, so it leaves at once for the gate.
  ASSERT_TRUE(until("return press('[data-guest-signin]');").contains("ok"));
  auto gate = until("return mode() === 'gate' && !!document.querySelector('[data-gate] [data-signin-form]');");
  ASSERT_TRUE(gate.contains("ok")) << gate.dump() << log();
  const nlohmann::json off = {{"allow_agent", false}, {"allow_shell", false}};
  EXPECT_TRUE(quillory_testing::eventually([&] { return guest->puts().back().body == off; }, 30s)) << log();
  EXPECT_EQ(guest->puts().back().bearer, kGuestKey);
  EXPECT_TRUE(guest->puts().back().accepted);
  saved = nlohmann::json::parse(slurp(account_file()), nullptr, false);
  EXPECT_NE(saved.value("guest", false), true) << slurp(account_file());
  EXPECT_NE(saved.value("allow_agent", false), true) << slurp(account_file());

  const std::string all = log();
  for (const auto& line : {"account: guest mode on", "account: AI agent consent changed",
                           "account: guest default password changed", "account: guest mode off"})
    EXPECT_NE(all.find(line), std::string::npos) << line;
  EXPECT_EQ(all.find(kNotAvailable), std::string::npos);
  for (const auto& secret : {std::string(kGuestKey), std::string(kDefaultPassword), first_pw, second_pw})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

}  // namespace
