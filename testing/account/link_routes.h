#pragma once

// The account server's session-link endpoints on an AccountDouble:
//   POST   /v1/links            {"expires_in": n}  → {"link": {"id": <22 chars>}, "url": "<url>/j/<id>"}
//   DELETE /v1/links/{}                            → {}
//   POST   /v1/links/{}/used    {}                 → {}
//   GET    /v1/links/{}         (no credential)    → the description set for the id (404 without one)
// A GET that carries an Authorization header is answered 400: a link is
// resolved without anyone's credential (resolves() records it either way).
// Each creation hands out a new id: "LinkId" followed by a 16-digit count.
//
//   auto links = install_link_routes(*account);
//   links->set_create_reply(Reply::json({{"url", "ftp://x"}}));   // a bad answer
//   EXPECT_EQ(links->used(), std::vector<std::string>{id});
//
// Thread-safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

class LinkRoutes {
 public:
  explicit LinkRoutes(std::string base_url) : base_url_(std::move(base_url)) {}

  // The creation bodies, and the ids revoked and marked used, in order.
  std::vector<json::Value> created() const;
  std::vector<std::string> revoked() const;
  std::vector<std::string> used() const;
  // Answers every creation with this, or normally again.
  void set_create_reply(std::optional<Reply> reply);
  // Answers every revoke and spend notice with this, or normally again.
  void set_other_reply(std::optional<Reply> reply);

  // What GET /v1/links/<id> answers: {"state", "relay_id", "host_name", …}.
  void describe(const std::string& id, json::Value description);
  struct Resolve {
    std::string id;
    bool authorization = false;  // the request carried an Authorization header
  };
  std::vector<Resolve> resolves() const;

  Reply create(const Request& request);
  Reply resolve(const Request& request);
  Reply revoke(const Request& request);
  Reply use(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string base_url_;
  std::size_t issued_ = 0;
  std::vector<json::Value> created_;
  std::vector<std::string> revoked_;
  std::vector<std::string> used_;
  std::optional<Reply> create_reply_;
  std::optional<Reply> other_reply_;
  std::map<std::string, json::Value> described_;
  std::vector<Resolve> resolves_;
};

std::shared_ptr<LinkRoutes> install_link_routes(AccountDouble& server);

}  // namespace quillory_testing::account
