#pragma once

// The account link's upgrade, GET /v1/link, on an AccountDouble. Each
// upgrade request takes the next scripted reply, and `otherwise` once the
// script is used up: a WebSocket session (Reply::upgrade), any status
// (Reply::error(401, …)), or a wrong accept key (Reply::wrong_accept()).
// Ready-made sessions: one that closes at once, one that welcomes and
// closes, one that welcomes and then reads until the client goes (answering
// its pings), and a silent one that neither reads nor sends.
//
//   auto link = install_account_link_routes(*account);
//   link->set_otherwise(close_at_once());
//   link->script({Reply::error(401, "no")});
//   EXPECT_EQ(link->upgrades(), 3u);
//
// Thread-safety: every member may be called from any thread; sessions run
// on the double's connection threads.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

class AccountLinkRoutes {
 public:
  void script(std::vector<Reply> replies);
  void set_otherwise(Reply reply);
  // Upgrade requests so far.
  std::size_t upgrades() const;

  Reply take(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<Reply> script_;
  Reply otherwise_ = Reply::error(404, "no link here");
  std::size_t upgrades_ = 0;
};

std::shared_ptr<AccountLinkRoutes> install_account_link_routes(AccountDouble& server);

// Accepts, then closes at once: never a welcome.
Reply close_at_once();
// Accepts, sends {"type": "welcome"} (with these members too), then closes.
Reply welcome_and_close(json::Value more = json::Value::object());
// Accepts and runs `frames` out, then reads (answering pings) until the
// client goes; what it read is handed to `got` when given.
Reply serve_frames(std::vector<std::string> frames, std::function<void(const std::string&)> got = {});
// Accepts and holds the connection without reading or sending.
Reply silent();

}  // namespace quillory_testing::account
