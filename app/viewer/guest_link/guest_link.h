#pragma once

// Linking a guest machine (a computer in guest mode whose person turned AI
// agent control on) to the signed-in account, so the account's AI agents
// can control it: the account server issues a claim token for the device's
// 9-digit id, this app connects to the device with its saved password and
// hands the token over in the session (AgentClaim); the guest machine
// redeems it and answers AgentClaimed.
//
//   auto linked = co_await guest_link::link_guest(env, "123 456 789");   // {"already": false, "linked": true}
//
// Errors are local CmdErrors with the texts of "devices.aiNeedsId",
// "devices.aiNeedsPw", "The account server sent no claim token.",
// "err.online", the connect's text, "devices.aiTimeout" (60 s to
// authenticate; no Bye), "devices.aiBadPw", "err.denied" (also when the
// session ends before an answer), the guest's refusal as it sent it, and
// "devices.aiOldHost" (no AgentClaimed within 20 s, keep-alives every 2 s
// meanwhile); the account server's errors pass through. The password is
// never logged.
//
// Log target quillory_app::guest_link.
// Thread-safety: any task.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/clock.h"

namespace quillory::guest_link {

// The device has this long to answer the authentication…
inline constexpr std::chrono::seconds kAuthLimit{60};
// …and this long, from the claim's send, to answer the claim.
inline constexpr std::chrono::seconds kClaimLimit{20};
// A keep-alive goes out this often while the claim waits, the first at once.
inline constexpr std::chrono::seconds kKeepAlive{2};

struct Env {
  state::AppState* state = nullptr;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The saved peer passwords and the pinned host keys; empty: the app's own files.
  std::filesystem::path passwords;
  std::filesystem::path known_peers;
};

// account_link_guest {id}.
boost::asio::awaitable<std::expected<quillory_base::json::Value, account::CmdError>> link_guest(Env env,
                                                                                                 std::string id);

}  // namespace quillory::guest_link
