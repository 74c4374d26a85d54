#pragma once

// The account server's script API on an AccountDouble, as an echo: the
// seven routes the app may call answer what they received, so a test sees
// exactly what was sent:
//   {"method", "target" (path and query as sent), "has_body", "body" (the
//    parsed body, or null)}
//
//   auto scripts = install_script_routes(*account, {.session_token = kSessionToken});
//   … account_scripts_call("DELETE", "/v1/scripts/" + uuid, body) …
//   EXPECT_EQ(scripts->calls(), 1u);
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

struct ScriptRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

class ScriptRoutes {
 public:
  explicit ScriptRoutes(ScriptRoutesOptions options) : options_(std::move(options)) {}

  // The script requests answered so far.
  std::size_t calls() const;

  Reply echo(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  ScriptRoutesOptions options_;
  std::size_t calls_ = 0;
};

std::shared_ptr<ScriptRoutes> install_script_routes(AccountDouble& server, ScriptRoutesOptions options = {});

}  // namespace quillory_testing::account
