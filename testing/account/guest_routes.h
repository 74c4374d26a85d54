#pragma once

// The account server's record of a guest machine on an AccountDouble:
//   PUT /v1/guest  (Bearer guest key)  {"allow_agent", "allow_shell"}
//                  → {"guest": {"allow_agent", "allow_shell", "accounts"}}
// Any other bearer (or none) gets 401 {"detail"}. The switches of the last
// accepted PUT are what the view shows; the linked accounts are the test's.
//
//   auto guest = install_guest_routes(*account, {.guest_key = "relay-key-1"});
//   guest->set_accounts(json::Value::array({{{"id", "u-1"}, {"email", "ann@example.com"}}}));
//   … the app reports its switches …
//   EXPECT_EQ(guest->puts().back().body, (json::Value{{"allow_agent", true}, {"allow_shell", false}}));
//
// Thread-safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

struct GuestRoutesOptions {
  std::string guest_key;  // the bearer accepted; empty: any bearer
};

class GuestRoutes {
 public:
  explicit GuestRoutes(GuestRoutesOptions options) : options_(std::move(options)) {}

  struct Put {
    json::Value body;    // null when it did not parse
    std::string bearer;  // empty: none
    bool accepted = false;
  };
  // Every PUT so far, in order (refused ones too).
  std::vector<Put> puts() const;
  void set_guest_key(std::string key);
  void set_accounts(json::Value accounts);
  // Every PUT answered with this, or normally again.
  void set_failure(std::optional<Reply> reply);

  Reply put(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  GuestRoutesOptions options_;
  json::Value accounts_ = json::Value::array();
  std::vector<Put> puts_;
  std::optional<Reply> failure_;
};

std::shared_ptr<GuestRoutes> install_guest_routes(AccountDouble& server, GuestRoutesOptions options = {});

}  // namespace quillory_testing::account
