#pragma once

// Access before sign-in: quillory-service keeps this computer reachable
// through the account while nobody is signed in to the app. For that the
// machine is enrolled with the account server: the app, holding the
// service's machine identity under its lease, proves that identity to the
// account server, receives a machine token and hands server, token, user and
// the host switch to the service. The service's machine store keeps the
// enrolment; the app keeps nothing of it.
//
//   auto status = co_await account::machine_access_status(app);      // never fails
//   auto after = co_await account::set_machine_access(a, app, /*on=*/true);
//   if (!after) show(after.error().detail);
//   auto enrolled = co_await account::enroll_machine(a, app, /*host=*/false);   // tunnels only
//
// The machine token goes to the service only through the desktop-service
// client (whose connection checks that the socket belongs to root); it is
// held as a Secret and never logged. Like every account request, the token
// request goes over HTTPS beyond loopback.
//
// Thread-safety: any task. Every desktop-service client call runs on the
// runtime's blocking pool; the account lock is held only to copy the server,
// the session and the user.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "desktop_helper/unix/error.h"

namespace quillory::account {

inline constexpr std::string_view kMachinesPath = "/v1/machines";
inline constexpr std::string_view kCurrentMachinePath = "/v1/machines/current";

// The failure texts of this module.
inline constexpr std::string_view kSignInFirst = "Sign in to your account first.";
inline constexpr std::string_view kRestartForIdentity =
    "This app does not use the identity of the computer yet. Restart Quillory.";
inline constexpr std::string_view kNoMachineProof = "The account server did not give a key proof.";
inline constexpr std::string_view kNoMachineToken = "The account server gave no machine token.";
inline constexpr std::string_view kServiceMissing =
    "The Quillory service does not run on this computer. Install the Quillory package.";
inline constexpr std::string_view kServiceRefused = "The Quillory service refused: ";
inline constexpr std::string_view kServiceCallFailed = "The call to the Quillory service failed: ";

namespace internal {
CmdError service_refused(const quillory_desktop_helper::unix::IoError& error);
CmdError service_call_failed(const std::exception& e);
}  // namespace internal

// Runs one blocking desktop-service client operation on the blocking pool and
// waits for it. Its I/O error becomes kServiceRefused followed by the error's
// text; an exception of the blocking task becomes kServiceCallFailed with its
// text. Either CmdError carries `detail` alone. Pass a named operation
// (service_call(std::move(op))): g++ 12 destroys a lambda temporary with
// captures that goes straight into a coroutine twice.
template <class Op>
auto service_call(Op op) -> boost::asio::awaitable<
    std::expected<typename std::invoke_result_t<Op>::value_type, CmdError>> {
  using Value = typename std::invoke_result_t<Op>::value_type;
  std::invoke_result_t<Op> got;
  try {
    got = co_await quillory_base::rt::spawn_blocking(std::move(op));
  } catch (const std::exception& e) {
    co_return std::unexpected(internal::service_call_failed(e));
  }
  if (!got) co_return std::unexpected(internal::service_refused(got.error()));
  if constexpr (std::is_void_v<Value>) {
    co_return std::expected<void, CmdError>{};
  } else {
    co_return std::move(*got);
  }
}

// Enrols this machine with the account server and hands the enrolment to the
// service with `host` (keep the machine online as a host before sign-in).
// Fails, in this order, with: kSignInFirst in guest mode or without a session
// (nothing sent); kRestartForIdentity when the app does not hold the
// service's machine identity (nothing sent); the forced device report's
// error; kNoMachineProof; the error of POST /v1/machines; kNoMachineToken when
// the answer's "token" is not a text (an empty one is handed on); the
// service's refusal (service_call). Nothing is stored in the app.
boost::asio::awaitable<std::expected<void, CmdError>> enroll_machine(Account& a, state::AppState& app, bool host);

// Ends the enrolment: with a session, DELETE /v1/machines/current first (a
// failure is only logged, "account: cannot end the machine token"); then the
// service drops it. The service's refusal is the only failure.
boost::asio::awaitable<std::expected<void, CmdError>> end_machine(Account& a, state::AppState& app);

// The access state for the UI, read afresh from the service: without the
// service socket, or when it does not answer, {"available": false,
// "macService": "unsupported", "service": false}; else also "enrolled"
// (enrolled and its host switch on), "tunnels", "user" (or null), "hosting"
// and "machineIdentity" (this app holds the service's identity lease and its
// key is the service's). Never fails.
boost::asio::awaitable<json::Value> machine_access_status(state::AppState& app);

// The switch of access before sign-in. Without the service socket fails with
// kServiceMissing. An enrolment that carries tunnels (enrolled, tunnels not 0)
// is kept and only its host switch changes; otherwise `on` enrols with host
// on and off ends the enrolment. Answers machine_access_status read after the
// change; a failure returns the failing step's error and nothing is logged.
boost::asio::awaitable<std::expected<json::Value, CmdError>> set_machine_access(Account& a, state::AppState& app,
                                                                                bool on);

}  // namespace quillory::account
