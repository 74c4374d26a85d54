#pragma once

// The signed-in user of the tunnel tests: account.json of user "u1" with the
// double's session token, and the double's tunnel routes for that token.
//
//   tunnels::internal::reset(app.account);
//   routes = tunnels::test::sign_in(app);   // app: a quillory_testing::account::AccountApp
//
// Thread: the test's.

#include <memory>
#include <string>

#include "testing/account/account_app.h"
#include "testing/account/tunnel_routes.h"

namespace quillory::account::tunnels::test {

// The account.json member of the user "u1", signed in with the double's
// session token (AccountApp::set_signed_in).
inline constexpr const char* kSignedInUser = R"("user": {"id": "u1", "email": "a@example.test"})";

// Signs `app` in as that user and installs the tunnel routes on its double.
inline std::shared_ptr<quillory_testing::account::TunnelRoutes> sign_in(quillory_testing::account::AccountApp& app) {
  app.set_signed_in(kSignedInUser);
  return quillory_testing::account::install_tunnel_routes(
      *app.server, {.session_token = quillory_testing::account::kSessionToken});
}

}  // namespace quillory::account::tunnels::test
