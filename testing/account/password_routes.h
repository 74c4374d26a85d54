#pragma once

// The account password's endpoints on an AccountDouble, beside its data
// store (the password change keeps the sent key record there):
//   POST /v1/me/password/check (Bearer session) {"password"}
//        → 204 when it is the account's password, else 403
//   POST /v1/me/password       (Bearer session) {"current_password", "new_password", ["vault_key"]}
//        → 204 and the new password, the sent vault_key stored under the data
//          key "vault_key" (no base version); a wrong current password 403
//
//   auto data = install_data_routes(*account, {.session_token = kSessionToken});
//   auto passwords = install_password_routes(*account, data, {.session_token = kSessionToken});
//   passwords->set_failure(Reply::error(503, "down"));
//   EXPECT_EQ(passwords->bodies("/v1/me/password").size(), 1u);
//
// Thread-safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/data_routes.h"

namespace quillory_testing::account {

struct PasswordRoutesOptions {
  std::string session_token;            // the bearer accepted; empty: any bearer
  std::string password = " pass word ";  // the account's password at the start
};

class PasswordRoutes {
 public:
  PasswordRoutes(std::shared_ptr<DataRoutes> data, PasswordRoutesOptions options)
      : data_(std::move(data)), options_(std::move(options)) {}

  // The account's password now.
  std::string password() const;
  // Every request answered with this, or normally again.
  void set_failure(std::optional<Reply> reply);
  // The JSON bodies received on `path`, in order (null when one did not parse).
  std::vector<json::Value> bodies(const std::string& path) const;

  Reply check(const Request& request);
  Reply change(const Request& request);

 private:
  // A failure set, or a refused bearer, as its reply (mu_ held).
  std::optional<Reply> refusal(const Request& request) const;

  std::shared_ptr<DataRoutes> data_;
  mutable std::mutex mu_;  // guards everything below
  PasswordRoutesOptions options_;
  std::optional<Reply> failure_;
  std::map<std::string, std::vector<json::Value>> bodies_;
};

std::shared_ptr<PasswordRoutes> install_password_routes(AccountDouble& server, std::shared_ptr<DataRoutes> data,
                                                        PasswordRoutesOptions options);

}  // namespace quillory_testing::account
