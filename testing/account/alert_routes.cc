#include "testing/account/alert_routes.h"

#include "testing/locked.h"

#include <algorithm>
#include <charconv>

namespace quillory_testing::account {

namespace {

std::int64_t id_of(const json::Value& alert) {
  return alert.is_object() && alert.contains("id") && alert["id"].is_number_integer() ? alert["id"].get<std::int64_t>()
                                                                                      : 0;
}

std::int64_t number(const std::optional<std::string>& text, std::int64_t fallback) {
  if (!text) return fallback;
  std::int64_t n = fallback;
  std::from_chars(text->data(), text->data() + text->size(), n);
  return n;
}

}  // namespace

void AlertRoutes::set_alerts(std::vector<json::Value> alerts) {
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const json::Value& a, const json::Value& b) { return id_of(a) > id_of(b); });
  std::lock_guard lock(mu_);
  alerts_ = std::move(alerts);
}

void AlertRoutes::set_failure(std::optional<Reply> reply) { set_locked(mu_, failure_, std::move(reply)); }

std::vector<std::string> AlertRoutes::queries() const { return copy_locked(mu_, queries_); }

Reply AlertRoutes::list(const Request& request) {
  std::lock_guard lock(mu_);
  queries_.push_back(request.query);
  if (failure_) return *failure_;
  const std::int64_t after = number(request.query_param("after"), 0);
  const std::int64_t limit = number(request.query_param("limit"), 20);
  json::Value out = json::Value::array();
  for (const auto& alert : alerts_) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    if (id_of(alert) > after) out.push_back(alert);
  }
  return Reply::json({{"alerts", out}});
}

std::shared_ptr<AlertRoutes> install_alert_routes(AccountDouble& server) {
  auto routes = std::make_shared<AlertRoutes>();
  server.route("GET", "/v1/alerts", [routes](const Request& r) { return routes->list(r); });
  return routes;
}

}  // namespace quillory_testing::account
