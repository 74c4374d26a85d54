#pragma once

// The account server's organisation API on an AccountDouble, as an echo:
// every path the app may call there, with each of the five methods, answers
// what it received, so a test sees exactly what the app sent:
//   {"method", "target" (path and query as sent), "has_body", "body" (the
//    parsed body, or null)}
// An invite code without the server's prefix gets 404.
//
//   auto orgs = install_org_routes(*account, {.session_token = kSessionToken});
//   … account_org_call("POST", "/v1/orgs/" + uuid + "/invites", body) …
//   EXPECT_EQ(orgs->calls(), 1u);
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

// The routes of an API answered as an echo, counting the requests; each
// needs the session token (401 "not signed in" otherwise). `refuse`, when
// given, answers a signed-in request in place of the echo when it returns a
// reply.
struct EchoRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

class EchoRoutes {
 public:
  using Refuse = std::function<std::optional<Reply>(const Request& request)>;
  explicit EchoRoutes(EchoRoutesOptions options, Refuse refuse = {})
      : options_(std::move(options)), refuse_(std::move(refuse)) {}

  // The requests answered so far.
  std::size_t calls() const;

  Reply echo(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  EchoRoutesOptions options_;
  Refuse refuse_;
  std::size_t calls_ = 0;
};

// The echo answer of a request: {"method", "target", "has_body", "body"}.
Reply echo_request(const Request& request);

using OrgRoutesOptions = EchoRoutesOptions;
using OrgRoutes = EchoRoutes;

std::shared_ptr<OrgRoutes> install_org_routes(AccountDouble& server, OrgRoutesOptions options = {});

}  // namespace quillory_testing::account
