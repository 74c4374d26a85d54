#include "testing/account/password_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {
namespace {

std::string text_of(const json::Value& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return {};
  return body[name].get<std::string>();
}

}  // namespace

std::string PasswordRoutes::password() const { return copy_locked(mu_, options_.password); }

void PasswordRoutes::set_failure(std::optional<Reply> reply) { set_locked(mu_, failure_, std::move(reply)); }

std::vector<json::Value> PasswordRoutes::bodies(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<json::Value>{} : it->second;
}

std::optional<Reply> PasswordRoutes::refusal(const Request& request) const {
  if (failure_) return *failure_;
  if (!request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  return std::nullopt;
}

Reply PasswordRoutes::check(const Request& request) {
  std::lock_guard lock(mu_);
  const auto body = request.json().value_or(json::Value());
  bodies_["/v1/me/password/check"].push_back(body);
  if (auto refused = refusal(request)) return *refused;
  if (text_of(body, "password") != options_.password) return Reply::error(403, "The password is not correct.");
  return Reply::empty();
}

Reply PasswordRoutes::change(const Request& request) {
  const auto body = request.json().value_or(json::Value());
  {
    std::lock_guard lock(mu_);
    bodies_["/v1/me/password"].push_back(body);
    if (auto refused = refusal(request)) return *refused;
    if (text_of(body, "current_password") != options_.password)
      return Reply::error(403, "The password is not correct.");
    const std::string next = text_of(body, "new_password");
    if (next.empty()) return Reply::error(422, "A new password is needed.");
    options_.password = next;
  }
  // The key record travels with the change and is stored with it.
  if (body.contains("vault_key")) {
    const auto stored = data_->item("vault_key");
    const std::int64_t version = stored.is_object() ? stored["version"].get<std::int64_t>() : 0;
    data_->set_item("vault_key", body["vault_key"], version + 1);
  }
  return Reply::empty();
}

std::shared_ptr<PasswordRoutes> install_password_routes(AccountDouble& server, std::shared_ptr<DataRoutes> data,
                                                        PasswordRoutesOptions options) {
  auto routes = std::make_shared<PasswordRoutes>(std::move(data), std::move(options));
  server.route("POST", "/v1/me/password/check", [routes](const Request& r) { return routes->check(r); });
  server.route("POST", "/v1/me/password", [routes](const Request& r) { return routes->change(r); });
  return routes;
}

}  // namespace quillory_testing::account
