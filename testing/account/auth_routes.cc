#include "testing/account/auth_routes.h"

#include "testing/locked.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace quillory_testing::account {

namespace {

std::string text_member(const json::Value& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

Reply refusal(unsigned status, std::string_view detail, std::string_view error) {
  return Reply::json(json::Value{{"detail", std::string(detail)}, {"error", std::string(error)}}, status);
}

}  // namespace

std::string s256_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string out(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

void AuthRoutes::set_mfa_code(std::optional<std::string> code) {
  set_locked(mu_, mfa_code_, std::move(code));
}

void AuthRoutes::set_discover(Reply reply) { set_locked(mu_, discover_, std::move(reply)); }

void AuthRoutes::set_sso_failure(std::optional<std::string> error, std::optional<std::string> description) {
  std::lock_guard lock(mu_);
  sso_error_ = std::move(error);
  sso_description_ = std::move(description);
}

void AuthRoutes::set_token_failure(std::optional<Reply> reply) {
  set_locked(mu_, token_failure_, std::move(reply));
}

std::vector<json::Value> AuthRoutes::bodies(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<json::Value>{} : it->second;
}

std::vector<std::vector<std::pair<std::string, std::string>>> AuthRoutes::starts() const {
  return copy_locked(mu_, starts_);
}

std::size_t AuthRoutes::open_codes() const {
  std::lock_guard lock(mu_);
  return grants_.size();
}

Reply AuthRoutes::signed_in() const {
  json::Value answer{{"token", options_.session_token}};
  if (!options_.user.is_null()) answer["user"] = options_.user;
  return Reply::json(answer);
}

Reply AuthRoutes::answer(const Request& request) {
  const json::Value body = request.json().value_or(json::Value());
  std::lock_guard lock(mu_);
  bodies_[request.path].push_back(body);
  if (request.path == "/v1/auth/login") return login(body);
  if (request.path == "/v1/auth/login/mfa") return mfa(body);
  if (request.path == "/v1/auth/signup") return signup(body);
  if (request.path == "/v1/auth/logout") {
    if (request.bearer() != options_.session_token) return Reply::error(401, "not signed in");
    return Reply::empty(204);
  }
  if (request.path == "/v1/me") return me(request, body);
  if (request.path == "/v1/auth/sso/discover")
    return discover_ ? *discover_ : Reply::json(json::Value{{"org", nullptr}, {"required", false}, {"sso", true}});
  if (request.path == "/v1/auth/sso/start") return start(request);
  return token(body);
}

Reply AuthRoutes::login(const json::Value& body) {
  if (text_member(body, "email") != options_.email || text_member(body, "password") != options_.password)
    return refusal(401, "The e-mail address or the password is wrong.", "bad_credentials");
  if (!mfa_code_) return signed_in();
  mfa_tries_[kMfaToken] = 0;
  return Reply::json(json::Value{{"detail", "Enter the code of your authenticator."},
                                 {"error", "mfa_required"},
                                 {"mfa_token", kMfaToken}},
                     401);
}

Reply AuthRoutes::mfa(const json::Value& body) {
  auto tries = mfa_tries_.find(text_member(body, "mfa_token"));
  if (tries == mfa_tries_.end()) return refusal(401, "The code step has expired.", "mfa_expired");
  if (mfa_code_ && text_member(body, "code") == *mfa_code_) {
    mfa_tries_.erase(tries);
    return signed_in();
  }
  if (++tries->second > kCodeTries) {
    mfa_tries_.erase(tries);
    return refusal(429, "Too many wrong codes.", "mfa_locked");
  }
  return refusal(401, "The code is wrong.", "mfa_code");
}

Reply AuthRoutes::signup(const json::Value& body) {
  if (text_member(body, "email").empty()) return refusal(400, "An e-mail address is needed.", "bad_request");
  return signed_in();
}

Reply AuthRoutes::me(const Request& request, const json::Value& body) {
  if (request.bearer() != options_.session_token) return Reply::error(401, "not signed in");
  if (options_.user.is_object() && body.is_object() && body.contains("name")) options_.user["name"] = body["name"];
  return Reply::json(json::Value{{"user", options_.user}});
}

Reply AuthRoutes::start(const Request& request) {
  auto parsed = boost::urls::parse_origin_form(request.target);
  if (!parsed) return Reply::error(400, "bad start address");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto param : parsed->params()) pairs.emplace_back(param.key, param.value);
  starts_.push_back(pairs);
  std::map<std::string, std::string> args(pairs.begin(), pairs.end());
  const std::string redirect = args["redirect_uri"];
  if (redirect.empty()) return Reply::error(400, "no redirect_uri");
  boost::urls::url back(redirect);
  if (sso_error_) {
    back.params().append({"error", *sso_error_});
    if (sso_description_) back.params().append({"error_description", *sso_description_});
  } else {
    const std::string code = "code-" + std::to_string(next_code_++) + "-Vb7";
    grants_[code] = Grant{.challenge = args["code_challenge"], .redirect = redirect};
    back.params().append({"code", code});
  }
  back.params().append({"state", args["state"]});
  return Reply::redirect(std::string(back.buffer()));
}

Reply AuthRoutes::token(const json::Value& body) {
  if (token_failure_) return *token_failure_;
  auto grant = grants_.find(text_member(body, "code"));
  if (grant == grants_.end()) return refusal(400, "The sign-in code is not known or was used.", "invalid_grant");
  const bool proven = s256_challenge(text_member(body, "code_verifier")) == grant->second.challenge;
  grants_.erase(grant);  // a code is good for one exchange, right or wrong
  if (!proven) return refusal(400, "The code verifier does not match.", "invalid_grant");
  return signed_in();
}

std::shared_ptr<AuthRoutes> install_auth_routes(AccountDouble& server, AuthRoutesOptions options) {
  auto routes = std::make_shared<AuthRoutes>(std::move(options));
  const auto handler = [routes](const Request& r) { return routes->answer(r); };
  for (const char* path : {"/v1/auth/login", "/v1/auth/login/mfa", "/v1/auth/signup", "/v1/auth/logout",
                           "/v1/auth/sso/discover", "/v1/auth/sso/token"})
    server.route("POST", path, handler);
  server.route("PATCH", "/v1/me", handler);
  server.route("GET", "/v1/auth/sso/start", handler);
  return routes;
}

}  // namespace quillory_testing::account
