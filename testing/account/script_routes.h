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
// Thread-safety: every member of both may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/org_routes.h"

namespace quillory_testing::account {

using ScriptRoutesOptions = EchoRoutesOptions;
using ScriptRoutes = EchoRoutes;

std::shared_ptr<ScriptRoutes> install_script_routes(AccountDouble& server, ScriptRoutesOptions options = {});

// The script API's run routes as the account server answers them, for the
// whole app's Scripts view: an empty library, and each run started finishing
// at once on every computer it names:
//   GET  /v1/scripts              → {"scripts": []}
//   POST /v1/scripts/runs         {"name", "body", "devices", "timeout_seconds"}
//                                 → {"run": {"id", "name", "created_at", "results"}}
//   GET  /v1/scripts/runs         → {"runs": [{"id", "name", "preview", "created_at", "counts"}]}, newest first
//   GET  /v1/scripts/runs/{}      → {"run": …} (404 for an id it does not know)
// A result is "done" with exit code 0 and the stdout "<computer name>:
// <first line of the body>"; a computer the options do not name runs under
// its id. Runs get the ids "run-1", "run-2", …. Each request needs the
// session token (401 otherwise).
//
//   auto runs = install_script_run_routes(*account, {.session_token = kToken, .names = {{"d-1", "Build box"}}});
//   … the app starts a run …
//   EXPECT_EQ(runs->started().at(0)["devices"], json::Value::array({"d-1"}));

struct ScriptRunOptions {
  std::string session_token;                  // empty: any bearer
  std::map<std::string, std::string> names;  // computer id → name
};

class ScriptRunRoutes {
 public:
  explicit ScriptRunRoutes(ScriptRunOptions options) : options_(std::move(options)) {}

  // The bodies of the runs started so far, in order.
  std::vector<json::Value> started() const;

  Reply library(const Request& request) const;
  Reply start(const Request& request);
  Reply list(const Request& request) const;
  Reply run(const Request& request) const;

 private:
  mutable std::mutex mu_;  // guards everything below
  ScriptRunOptions options_;
  std::vector<json::Value> started_;
  std::vector<json::Value> runs_;  // as answered, oldest first
};

std::shared_ptr<ScriptRunRoutes> install_script_run_routes(AccountDouble& server, ScriptRunOptions options = {});

}  // namespace quillory_testing::account
