#pragma once

// The account server's sign-in endpoints on an AccountDouble:
//   POST  /v1/auth/login        {"email", "password"}   → {"token", "user"}, or with a second factor
//                                                          401 {"error": "mfa_required", "mfa_token"}
//   POST  /v1/auth/login/mfa    {"mfa_token", "code"}   → {"token", "user"}; an unknown token 401
//                                                          "mfa_expired", a wrong code 401 "mfa_code",
//                                                          the third wrong code of a token 429
//   POST  /v1/auth/signup       {"email", "password", ["name"]} → {"token", "user"}
//   POST  /v1/auth/logout       (Bearer session)        → 204
//   PATCH /v1/me                (Bearer session) {"name"} → {"user"}
//   POST  /v1/auth/sso/discover {"email"}               → {"org", "required", "sso"}
//   GET   /v1/auth/sso/start?client&email&redirect_uri&code_challenge&state
//                                                       → 302 to redirect_uri with code and state (the
//                                                          code remembered with challenge and redirect),
//                                                          or with error and error_description
//   POST  /v1/auth/sso/token    {"code", "code_verifier"} → {"token", "user"} when the code is known
//                                                          and unused and base64url(SHA-256(verifier))
//                                                          is its challenge; else 400
//
//   auto auth = install_auth_routes(*account, {.session_token = kSessionToken});
//   auth->set_mfa_code("123 456");               // password sign-ins now ask for a code
//   auth->set_sso_failure("access_denied", "The user said no.");
//   EXPECT_EQ(auth->bodies("/v1/auth/login").at(0)["email"], "ada@example.test");
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

struct AuthRoutesOptions {
  std::string session_token;  // handed out by every sign-in, the only bearer accepted
  std::string email = "ada@example.test";
  std::string password = " pass word ";
  // The user of the sign-in answers; null leaves `user` out of them.
  json::Value user = json::Value{{"id", "u-1"}, {"email", "ada@example.test"}, {"name", "Ada"}, {"password", true}};
};

// base64url(SHA-256(verifier)) without padding, computed with OpenSSL.
std::string s256_challenge(const std::string& verifier);

class AuthRoutes {
 public:
  // Wrong codes a second-step token survives; the next one is answered 429.
  static constexpr int kCodeTries = 2;
  // The second-step token of a sign-in that needs a code.
  static constexpr const char* kMfaToken = "mfa-Tq81Zx";

  explicit AuthRoutes(AuthRoutesOptions options) : options_(std::move(options)) {}

  // Password sign-ins need this code as a second step; none: they do not.
  void set_mfa_code(std::optional<std::string> code);
  // The discovery answer (default {"org": null, "required": false, "sso": true}).
  void set_discover(Reply reply);
  // The redirects of the next starts carry this error instead of a code;
  // none: a code again.
  void set_sso_failure(std::optional<std::string> error, std::optional<std::string> description = std::nullopt);
  // Code exchanges are refused with this, or checked normally again.
  void set_token_failure(std::optional<Reply> reply);

  // The JSON bodies received on `path`, in order (null when one did not parse).
  std::vector<json::Value> bodies(const std::string& path) const;
  // The percent-decoded query pairs of every start request, in their order.
  std::vector<std::vector<std::pair<std::string, std::string>>> starts() const;
  // Codes handed out by starts and not yet exchanged.
  std::size_t open_codes() const;

  Reply answer(const Request& request);

 private:
  Reply signed_in() const;  // mu_ held
  Reply login(const json::Value& body);
  Reply mfa(const json::Value& body);
  Reply signup(const json::Value& body);
  Reply me(const Request& request, const json::Value& body);
  Reply start(const Request& request);
  Reply token(const json::Value& body);

  struct Grant {
    std::string challenge;
    std::string redirect;
  };

  mutable std::mutex mu_;  // guards everything below
  AuthRoutesOptions options_;
  std::optional<std::string> mfa_code_;
  std::map<std::string, int> mfa_tries_;  // second-step token → wrong codes so far
  std::optional<Reply> discover_;
  std::optional<std::string> sso_error_;
  std::optional<std::string> sso_description_;
  std::optional<Reply> token_failure_;
  std::map<std::string, Grant> grants_;   // code → what its start sent
  std::map<std::string, std::vector<json::Value>> bodies_;
  std::vector<std::vector<std::pair<std::string, std::string>>> starts_;
  int next_code_ = 1;
};

std::shared_ptr<AuthRoutes> install_auth_routes(AccountDouble& server, AuthRoutesOptions options);

}  // namespace quillory_testing::account
