// The account in the whole app against the account double over HTTPS. After
// a sign-out the sign-in gate signs in at the server it names, with the
// server field left empty, and a plain-http server beyond this computer is
// refused with the app's own words. Two computers of one account: a name
// that one gives the other at the account stays there through the renamed
// computer's reports, and the renamed computer takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sys/sys.h"
#include "testing/account/account_double.h"
#include "testing/account/account_link_routes.h"
#include "testing/account/auth_routes.h"
#include "testing/account/device_routes.h"
#include "testing/account/page_script.h"
#include "testing/account/proof_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory_testing::account;
using quillory_testing::AppDriver;
using quillory_testing::slurp;
using namespace std::chrono_literals;

const std::string kUntil = std::string(account::kPageUntil) + R"(
  const type = (s, value) => { const el = q(s); el.value = value; el.dispatchEvent(new Event('input', { bubbles: true })); };
)";

class AccountApps : public quillory_testing::DesktopSuite {
 protected:
  void SetUp() override {
    auto started = account::AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    proofs_ = account::install_proof_routes(*server_);
  }

  // An app whose home is `name` under the test's folder, its account.json
  // naming the double as server, with these members after it.
  std::unique_ptr<AppDriver> app(const std::string& name, const std::string& members) {
    const auto dir = tmp_.path() / name;
    std::filesystem::create_directories(state_dir(name));
    std::ofstream(state_dir(name) / "account.json") << R"({"server": ")" << server_->url() << "\"" << members << "}";
    // The test CA the double's certificate comes from.
    const auto ca = quillory_base::sys::env("SSL_CERT_FILE");
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES,
                                    std::string("SSL_CERT_FILE=") + std::string(ca.value_or(""))};
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = dir, .env = env, .args = {}});
  }
  std::filesystem::path state_dir(const std::string& name) const {
    return tmp_.path() / name / "home" / ".config" / "dev.quillory.app";
  }
  static std::string signed_in_as(const std::string& token) {
    return R"(, "token": ")" + token + R"(", "user": {"id": "u1", "email": "ann@example.com"})";
  }

  // The IPC command `cmd` with `args` through the main window's bridge: its
  // result, or null when it failed (the reply in full is logged then).
  static nlohmann::json call(AppDriver& a, const std::string& cmd, const nlohmann::json& args) {
    auto answer = a.script("main", "const r = await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({ cmd: " +
                                       nlohmann::json(cmd).dump() + ", args: " + args.dump() +
                                       " })); return typeof r === 'string' ? JSON.parse(r) : r;");
    if (answer.contains("ok") && answer["ok"].is_object() && answer["ok"].contains("ok")) return answer["ok"]["ok"];
    ADD_FAILURE() << cmd << ": " << answer.dump();
    return nullptr;
  }

  quillory_testing::TempDir tmp_;
  std::unique_ptr<account::AccountDouble> server_;
  std::shared_ptr<account::ProofRoutes> proofs_;
};

// The gate after a sign-out names the server the app signed out of; with the
// server field left empty the form signs in there, not at the built-in server.
TEST_F(AccountApps, AfterASignOutAnEmptyServerFieldSignsInAtTheServerTheGateNames) {
  constexpr const char* kToken = "sess-gate-Vq7";
  auto auth = account::install_auth_routes(*server_, {.session_token = kToken});
  (void)account::install_current_device_routes(*server_, {.session_token = kToken, .proofs = proofs_});
  auto a = app("desk", signed_in_as(kToken));
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto out = call(*a, "account_logout", nlohmann::json::object());
  ASSERT_TRUE(out.is_object()) << slurp(a->output());
  ASSERT_EQ(out["signed_in"], false) << out.dump();

  const std::string url = server_->url();
  auto shown = a->script("main", std::string(kUntil) + R"(
    await until(() => q('[data-gate] [data-signin-form]'));
    q('[data-advanced]').click();
    await until(() => q('[data-server]'));
    return { foot: q('[data-gate] .foot')?.textContent.trim(), placeholder: q('[data-server]').placeholder, value: q('[data-server]').value };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump() << slurp(a->output());
  EXPECT_EQ(shown["ok"]["placeholder"], url);
  EXPECT_EQ(shown["ok"]["foot"], url.substr(std::string("https://").size()));
  EXPECT_EQ(shown["ok"]["value"], "");

  auto signed_in = a->script("main", std::string(kUntil) + R"(
    type('[data-email]', 'ada@example.test');
    type('[data-password-field]', ' pass word ');
    await until(() => !q('[data-submit]').disabled);
    q('[data-submit]').click();
    const ok = await until(() => q('[data-window="main"]')?.dataset.accountMode === 'account' || q('[role="alert"]'), 600);
    return { ok: q('[data-window="main"]')?.dataset.accountMode === 'account', alert: q('[role="alert"]')?.textContent.trim() ?? null };
  )");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump() << slurp(a->output());
  EXPECT_EQ(signed_in["ok"]["ok"], true) << signed_in.dump() << slurp(a->output());
  ASSERT_EQ(auth->bodies("/v1/auth/login").size(), 1u);
  auto saved = nlohmann::json::parse(slurp(state_dir("desk") / "account.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["server"], url);
  EXPECT_EQ(saved["token"], kToken);
}

// A plain-http server beyond this computer: nothing is sent, and the form
// says why rather than that the server cannot be reached.
TEST_F(AccountApps, APlainHttpServerBeyondThisComputerReadsTheAppsRefusal) {
  auto a = app("desk", "");
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto refused = a->script("main", std::string(kUntil) + R"(
    await until(() => q('[data-gate] [data-signin-form]'));
    q('[data-advanced]').click();
    await until(() => q('[data-server]'));
    type('[data-server]', 'http://192.0.2.10');
    type('[data-email]', 'ada@example.test');
    type('[data-password-field]', 'pass word');
    await until(() => !q('[data-submit]').disabled);
    q('[data-submit]').click();
    await until(() => q('[data-signin-form] [role="alert"]'));
    return q('[data-signin-form] [role="alert"]')?.textContent.trim() ?? null;
  )");
  ASSERT_TRUE(refused.contains("ok")) << refused.dump() << slurp(a->output());
  EXPECT_EQ(refused["ok"], "Cannot reach the account server (the account server must use https).")
      << slurp(a->output());
}

// Two computers of one account, each with its record at the account and an
// account link that reconnects at once (each connection starts with a
// forced report of the device).
class TwoComputers : public AccountApps {
 protected:
  static constexpr const char* kTokenA = "sess-desk-Pw3";
  static constexpr const char* kTokenB = "sess-attic-Zr8";

  void SetUp() override {
    AccountApps::SetUp();
    if (HasFatalFailure()) return;
    desk_ = account::install_current_device_routes(*server_, {.device_id = "dev-desk", .proofs = proofs_});
    attic_ = std::make_shared<account::CurrentDevice>(account::CurrentDeviceOptions{.device_id = "dev-attic", .proofs = proofs_});
    account::route_current_device(*server_, attic_);  // a PATCH of another id goes on to the desk's record
    // Each computer reports to its own record, told apart by its session.
    server_->route("PUT", "/v1/devices/current", [desk = desk_, attic = attic_](const account::Request& r) {
      return r.bears(kTokenB) ? attic->put(r) : desk->put(r);
    });
    link_ = account::install_account_link_routes(*server_);
    link_->set_otherwise(account::welcome_and_close());
  }

  std::shared_ptr<account::CurrentDevice> desk_, attic_;
  std::shared_ptr<account::AccountLinkRoutes> link_;
};

TEST_F(TwoComputers, ANameGivenFromAnotherComputerSurvivesTheRenamedOnesReports) {
  auto desk = app("desk", signed_in_as(kTokenA));
  auto attic = app("attic", signed_in_as(kTokenB));
  ASSERT_TRUE(desk->start()) << slurp(desk->output());
  ASSERT_TRUE(attic->start()) << slurp(attic->output());
  ASSERT_TRUE(quillory_testing::eventually([&] { return !attic_->puts().empty() && !desk_->puts().empty(); }, 60s, 100ms))
      << slurp(attic->output());
  const auto desk_name = desk_->record()["name"];

  constexpr const char* kName = "Attic, named on the desk";
  auto renamed = call(*desk, "account_rename_device", {{"id", "dev-attic"}, {"name", kName}});
  ASSERT_TRUE(renamed.is_object()) << slurp(desk->output());
  ASSERT_EQ(attic_->record()["name"], kName);

  // Reports of the attic that began after the rename.
  const auto reported = attic_->puts().size();
  ASSERT_TRUE(quillory_testing::eventually([&] { return attic_->puts().size() >= reported + 3; }, 60s, 100ms))
      << slurp(attic->output());
  EXPECT_EQ(attic_->record()["name"], kName) << slurp(attic->output());
  EXPECT_EQ(desk_->record()["name"], desk_name);

  // The attic took the name: in its settings, its file and its account status.
  ASSERT_TRUE(quillory_testing::eventually([&] {
    auto config = call(*attic, "get_config", nlohmann::json::object());
    return config.is_object() && config.value("device_name", std::string()) == kName;
  }, 30s, 200ms)) << slurp(attic->output());
  auto saved = nlohmann::json::parse(slurp(state_dir("attic") / "config.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << slurp(state_dir("attic") / "config.json");
  EXPECT_EQ(saved["device_name"], kName);
  auto status = call(*attic, "account_status", nlohmann::json::object());
  EXPECT_EQ(status["device"]["name"], kName) << status.dump();
  EXPECT_NE(slurp(attic->output()).find(std::string("account: the device name comes from the account (name: ") + kName + ")"),
            std::string::npos);
}

}  // namespace
