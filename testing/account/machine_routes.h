#pragma once

// The account server's registration of a NanoKVM board on an AccountDouble:
//   POST /v1/machines/kvm (Bearer session, {"allow_agent", "app_version",
//        "name", "platform", "proof", "public_key"}) → {"device_id", "token"}
// The body's "proof" is checked for the board's purpose against its
// "public_key" (64 hex digits) with the double's ProofRoutes; a proof that
// does not pass gets 403, another bearer 401. The answer can be scripted.
//
//   auto proofs = install_proof_routes(*account);
//   auto machines = install_machine_routes(*account, {.session_token = "tok", .proofs = proofs});
//   machines->set_answer(Reply::json({{"token", "short"}}));
//   EXPECT_EQ(machines->posts().at(0).proof_ok, true);
//
// Thread-safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/proof_routes.h"

namespace quillory_testing::account {

struct MachineRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
  std::shared_ptr<ProofRoutes> proofs;
  std::string token = "qlm_machine-Zt4r";  // the machine token handed out
  std::string device_id = "dev-kvm-1";
};

class MachineRoutes {
 public:
  struct Post {
    std::string body;  // as sent
    bool proof_ok = false;
  };
  explicit MachineRoutes(MachineRoutesOptions options) : options_(std::move(options)) {}

  // Answers later registrations with this (after the checks), or normally again.
  void set_answer(std::optional<Reply> reply);
  std::vector<Post> posts() const;

  Reply post(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  MachineRoutesOptions options_;
  std::optional<Reply> answer_;
  std::vector<Post> posts_;
};

std::shared_ptr<MachineRoutes> install_machine_routes(AccountDouble& server, MachineRoutesOptions options);

}  // namespace quillory_testing::account
