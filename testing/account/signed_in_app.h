#pragma once

// A suite of the whole app signed in against the account double over HTTPS:
// the double with its key-proof challenge and this device's record, an
// account.json naming the double, a session token and a user, and the app
// under the suite's private desktop, trusting the test CA the double's
// certificate comes from. For WHOLE_APP test programs (the app's paths come
// from their compile definitions).
//
//   class Views : public quillory_testing::account::SignedInApp {
//    protected:
//     void SetUp() override {
//       sign_in("sess-views-1");
//       if (HasFatalFailure()) return;
//       tunnels_ = install_tunnel_routes(*server_, {.session_token = "sess-views-1"});
//     }
//   };
//   auto a = app();
//   ASSERT_TRUE(a->start()) << slurp(a->output());
//
// Thread: the suite's test thread.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/sys.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/temp_dir.h"

namespace quillory_testing::account {

class SignedInApp : public DesktopSuite {
 protected:
  // Starts the double over HTTPS with the key-proof challenge and this
  // device's record for `token`, and writes the app's account.json: the
  // double as server, `token` as the session, ann@example.com as the user.
  // A failure to start the double is fatal to the test.
  void sign_in(const std::string& token) {
    auto started = AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto proofs = install_proof_routes(*server_);
    (void)install_current_device_routes(*server_, {.session_token = token, .proofs = proofs});
    const auto state = tmp_.path() / "home" / ".config" / "dev.quillory.app";
    std::filesystem::create_directories(state);
    std::ofstream(state / "account.json") << R"({"server": ")" << server_->url() << R"(", "token": ")" << token
                                          << R"(", "user": {"id": "u1", "email": "ann@example.com"}})";
  }

  // Rewrites account.json with only the double as server: the app starts
  // signed out. After sign_in.
  void sign_out() {
    const auto state = tmp_.path() / "home" / ".config" / "dev.quillory.app";
    std::ofstream(state / "account.json") << R"({"server": ")" << server_->url() << R"("})";
  }

  // The app on the suite's desktop with its home under tmp_, not started.
  std::unique_ptr<AppDriver> app() { return app(xvfb_->display(), bus_->address()); }

  // The same app on another desktop: X `display` and session bus `bus`.
  std::unique_ptr<AppDriver> app(const std::string& display, const std::string& bus) {
    // The test CA the double's certificate comes from.
    const auto ca = quillory_base::sys::env("SSL_CERT_FILE");
    std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
                                    std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES,
                                    std::string("SSL_CERT_FILE=") + std::string(ca.value_or(""))};
    return std::make_unique<AppDriver>(AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = display, .bus = bus, .dir = tmp_.path(), .env = env, .args = {}});
  }

  TempDir tmp_;
  std::unique_ptr<AccountDouble> server_;
};

}  // namespace quillory_testing::account
