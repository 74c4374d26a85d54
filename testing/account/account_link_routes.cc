#include "testing/account/account_link_routes.h"

#include "testing/locked.h"

namespace quillory_testing::account {

void AccountLinkRoutes::script(std::vector<Reply> replies) { set_locked(mu_, script_, std::move(replies)); }

void AccountLinkRoutes::set_otherwise(Reply reply) { set_locked(mu_, otherwise_, std::move(reply)); }

std::size_t AccountLinkRoutes::upgrades() const { return copy_locked(mu_, upgrades_); }

Reply AccountLinkRoutes::take(const Request&) {
  std::lock_guard lock(mu_);
  ++upgrades_;
  if (!script_.empty()) {
    Reply next = std::move(script_.front());
    script_.erase(script_.begin());
    return next;
  }
  return otherwise_;
}

std::shared_ptr<AccountLinkRoutes> install_account_link_routes(AccountDouble& server) {
  auto routes = std::make_shared<AccountLinkRoutes>();
  server.route("GET", "/v1/link", [routes](const Request& r) { return routes->take(r); });
  return routes;
}

Reply close_at_once() {
  return Reply::upgrade([](WsPeer& peer) { peer.close(); });
}

Reply welcome_and_close(json::Value more) {
  return Reply::upgrade([more = std::move(more)](WsPeer& peer) {
    json::Value welcome = more;
    welcome["type"] = "welcome";
    peer.send(welcome.dump());
    peer.close();
  });
}

Reply serve_frames(std::vector<std::string> frames, std::function<void(const std::string&)> got) {
  return Reply::upgrade([frames = std::move(frames), got = std::move(got)](WsPeer& peer) {
    for (const auto& f : frames) {
      if (!peer.send(f)) return;
    }
    while (auto message = peer.read()) {
      if (got) got(*message);
    }
  });
}

Reply silent() {
  return Reply::upgrade([](WsPeer& peer) { peer.hold(); });
}

}  // namespace quillory_testing::account
