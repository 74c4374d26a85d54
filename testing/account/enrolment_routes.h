#pragma once

// The account server's machine enrolment on an AccountDouble:
//   POST   /v1/machines         (Bearer session, {"proof"}) → {"token": "<machine token>"}
//   DELETE /v1/machines/current (Bearer session)            → {}
// The proof is checked for the machine-enrolment purpose against the public
// key of the device's last report (CurrentDevice): the account hands a
// machine token only to the identity it knows for this device. A proof that
// does not hold, or none, is refused (403); a bearer other than the session
// gets 401.
//
//   auto machines = install_enrolment_routes(*account, {.session_token = "tok", .proofs = proofs, .device = device});
//   machines->set_token("qlm_Zr81TkPq");          // or set_answer(Reply::json({{"token", ""}}))
//   EXPECT_EQ(machines->enrolments(), (std::vector<bool>{true}));   // the proofs' verdicts
//
// Thread-safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/proof_routes.h"

namespace quillory_testing::account {

struct EnrolmentRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
  std::shared_ptr<ProofRoutes> proofs;
  std::shared_ptr<CurrentDevice> device;  // whose last report names the device's key
  std::string token = "qlm_Mt7Xw2Rk";     // the machine token handed out
};

class EnrolmentRoutes {
 public:
  explicit EnrolmentRoutes(EnrolmentRoutesOptions options) : options_(std::move(options)) {}

  void set_token(std::string token);
  // The machine token handed out now.
  std::string token() const;
  // Every enrolment answered with this (once its proof held), or normally again.
  void set_answer(std::optional<Reply> reply);
  // The verdict on the proof of each POST, in order.
  std::vector<bool> enrolments() const;
  std::size_t ends() const;

  Reply enrol(const Request& request);
  Reply end(const Request& request);

 private:
  bool authorised(const Request& request) const;  // mu_ held

  mutable std::mutex mu_;  // guards everything below
  EnrolmentRoutesOptions options_;
  std::optional<Reply> answer_;
  std::vector<bool> enrolments_;
  std::size_t ends_ = 0;
};

std::shared_ptr<EnrolmentRoutes> install_enrolment_routes(AccountDouble& server, EnrolmentRoutesOptions options);

}  // namespace quillory_testing::account
