#pragma once

// The host's interactive admission stage: the local user's answer in an
// approval window raced against the viewer's further password attempts,
// within an idle limit (60 s of viewer silence) and an absolute budget
// (120 s), with at most three approval windows open at once.
//
//   if (!correct) {
//     (void)co_await svc_auth::need_secret(transport, auth::secret_kinds(permanent));
//     auto r = co_await auth::race_host_auth(env, peer, secrets, otp, transport);
//     if (r.allowed) admit(r.view_only);
//   }
//
// Neither function fails: every error, time-out or closed session is a
// denial. Both run inside the session's task; cancelling that task at any
// await gives back the prompt entry, the window and its slot.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/host/auth/host_env.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "core/service/auth.h"
#include "core/service/transport.h"

namespace quillory::auth {

// Approval windows open at once; a further viewer is denied without one, so
// that a flood of connection attempts cannot bury the screen in windows.
inline constexpr std::uint64_t kPopupCap = 3;
// Viewer silence that ends a race: each password attempt re-arms it.
inline constexpr std::chrono::seconds kRaceIdle{60};
// The race's whole length, whatever the viewer sends: a viewer resending
// wrong passwords cannot keep the window up for ever.
inline constexpr std::chrono::seconds kRaceBudget{120};

// The admission's answer: allowed, and for an allowed viewer whether only to watch.
struct AdmitResult {
  bool allowed = false;
  bool view_only = false;
  bool operator==(const AdmitResult&) const = default;
};

// What one wait of an approval prompt saw: the user's decision (or the reply
// channel closed), the viewer's next message, or neither (the deadline).
// Several can be set when they were ready together.
struct PromptPass {
  using Decision = std::expected<state::AuthDecision, quillory_base::rt::OneshotError>;
  std::optional<Decision> decision;
  std::optional<quillory_core::service::auth::ClientAuth> message;
};

// Waits for the first of: a decision on `rx`, `deadline` on `clock`, the
// viewer's next message on `t`; the others are cancelled, which takes
// nothing from them. A decision already there is always reported.
boost::asio::awaitable<PromptPass> wait_prompt_pass(quillory_base::rt::Clock& clock,
                                                    quillory_base::rt::OneshotReceiver<state::AuthDecision>& rx,
                                                    quillory_base::rt::Clock::time_point deadline,
                                                    quillory_core::service::Transport& t);

// What became of one guessed password.
enum class Guess : std::uint8_t {
  Proven,     // the viewer proved the secret
  Wrong,      // checked and wrong, or there was nothing to check it against
  Unchecked,  // refused without a check: the host-wide guess budget is spent
};

// Answers one password-exchange request of the viewer: kind link is run
// without a secret (it fails); kind permanent with `permanent` unless it is
// empty or the permanent password is switched off; kind one-time with the
// live one-time password, which a success consumes (Wrong when it changed
// meanwhile). A request that would be checked against a secret first takes
// one check of env.throttles().guesses; without one it is run without a
// secret (the viewer sees it fail) and is Unchecked.
boost::asio::awaitable<Guess> host_password_pake(HostEnv& env, quillory_core::service::Transport& t,
                                                 quillory_core::service::auth::PakeRequest request,
                                                 std::string permanent);

// Runs the race for `peer`. `secrets` are the host's non-empty passwords, the
// one-time password first; `otp` is the one-time password as admission read
// it. Denied at once (no window, warning logged) while kPopupCap windows are
// open (env.open_popup_count()). Otherwise registers a prompt in state().approvals, emits "session"
// {kind "request", detail "wait", sid 0}, opens the window in mode "wait"
// (a window that does not open does not end the race) and waits for the
// first of, in this priority when several are ready: the user's decision
// (a closed reply channel is a denial), the idle timer, the budget timer, the
// viewer's next message. A correct password allows (not view-only); wrong
// ones are counted, answered with NeedPassword / NeedSecret and waited on
// again, unless they lock the peer out; one refused unchecked by the guess
// budget is answered the same way and not counted; each password asked
// again is logged and told to the window (HostEnv::note_password_attempt),
// which starts its countdown over; PakeSkip and unexpected messages are
// ignored; a closed session (also the viewer's Bye) denies.
// `claim`, when given, is what the viewer says about itself (shown in the
// window as not verified); it must outlive the race.
boost::asio::awaitable<AdmitResult> race_host_auth(HostEnv& env, std::string peer, std::vector<std::string> secrets,
                                                   std::string otp, quillory_core::service::Transport& t,
                                                   const ViewerClaim* claim = nullptr);

}  // namespace quillory::auth
