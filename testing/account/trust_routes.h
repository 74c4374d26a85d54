#pragma once

// The account server's trust endpoint on an AccountDouble:
//   GET /v1/trust/{64 hex digits}?org=2   → the answer set for that key, else {"trusted": false}
//
//   auto trust = install_trust_routes(*account);
//   trust->set(hex_key, Reply::json({{"trusted", true}, {"kind", "member"}}));
//   EXPECT_EQ(trust->asked(), 1u);
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

class TrustRoutes {
 public:
  // The answer for the key written as 64 lower-case hex digits.
  void set(const std::string& hex_key, Reply reply);
  // Requests so far, and how many of them lacked "org=2".
  std::size_t asked() const;
  std::size_t without_org() const;

  Reply answer(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Reply> answers_;
  std::size_t asked_ = 0;
  std::size_t without_org_ = 0;
};

std::shared_ptr<TrustRoutes> install_trust_routes(AccountDouble& server);

}  // namespace quillory_testing::account
