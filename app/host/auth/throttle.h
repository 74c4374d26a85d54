#pragma once

// Four counters that slow down the guessing of host passwords, each at its
// own scope:
// - per peer: five wrong passwords in a row lock the peer out for 300 s;
// - over all peers: every twenty wrong passwords rotate the one-time password,
//   so that a guesser's list of candidates loses its target;
// - the permanent password: thirty wrong guesses switch it off for 900 s,
//   while the one-time password keeps working;
// - the host: at most thirty passwords are checked in any minute, whoever
//   sends them; a guess beyond that is refused without being checked.
//
//   auto& throttles = env.throttles();  // the host's (auth::HostEnv)
//   if (auto left = throttles.attempts.locked_out(peer)) return refuse(*left);
//   if (!throttles.guesses.try_take()) return ask_again();  // unchecked
//   …  // a wrong password:
//   if (auth::count_wrong_guess(throttles, env.failure_effects(), peer, kind)) return deny();
//   …  // admitted:
//   throttles.attempts.clear(peer);
//
//   // test:
//   rt::ManualClock clock;
//   throttle::Throttles t(clock);
//   t.attempts.record_failure("192.0.2.7:40000");
//
// Time is the injected clock's monotonic time; an elapsed time never goes
// negative. Each "more than" below is strict: exactly 600 s after the previous
// failure is still inside the window.
//
// Thread-safety: every member may be called from any thread. Each table has
// its own mutex, held only for that table's own update and never while
// another lock is taken; count_wrong_guess takes them one after another.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/state/session_password.h"
#include "base/rt/clock.h"
#include "core/v6/pake.h"

namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}

namespace quillory::auth::throttle {

using Clock = quillory_base::rt::Clock;

// Per peer: a failure more than this after the peer's previous one starts a
// new count. Global and permanent: a count whose window started more than
// this ago restarts. Also the age at which a peer entry is dropped.
inline constexpr std::chrono::seconds kFailureWindow{600};
// Count at which a peer is locked out.
inline constexpr std::uint32_t kPeerLockThreshold = 5;
// How long a lock lasts, from the peer's latest failure.
inline constexpr std::chrono::seconds kPeerLockTime{300};
// Failures over all peers, per window, that rotate the one-time password.
inline constexpr std::uint32_t kGlobalRotationThreshold = 20;
// Least time between two rotations by the global counter: a flood of batches
// must not keep the host's user from ever reading a stable password.
inline constexpr std::chrono::seconds kRotationCooldown{60};
// Wrong permanent passwords, per window, that switch the permanent password off.
inline constexpr std::uint32_t kPermanentThreshold = 30;
// How long the permanent password stays off.
inline constexpr std::chrono::seconds kPermanentOffTime{900};

// Password checks over all peers in any kGuessWindow. The per-peer lock
// follows the peer's label, and a guesser behind the relay gets a new label
// with every new key it registers; this bound follows nothing a guesser can
// renew, so it caps what any number of them learn per minute.
inline constexpr std::uint32_t kGuessesPerWindow = 30;
inline constexpr std::chrono::seconds kGuessWindow{60};

// The counter a peer label is kept under: for a label that is a socket
// address ("192.0.2.7:40000", "[2001:db8::1]:7") its IP part alone in text
// form, so all ports of one address share a counter; any other label (a
// grouped device id, "direct") unchanged.
std::string key(std::string_view peer);

// One peer's run of wrong passwords.
struct PeerAttempt {
  Clock::time_point last;   // the latest wrong password
  std::uint32_t count = 0;  // saturating
};

// Wrong passwords per throttle key. An entry whose latest failure lies more
// than kFailureWindow back counts exactly like no entry (its next failure
// restarts at 1), so such entries are dropped whenever the table is touched;
// a flood of distinct peers cannot grow it without end.
class Attempts {
 public:
  explicit Attempts(Clock& clock) : clock_(clock) {}
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;

  // Counts one wrong password of `peer`. The count restarts at 1 when the
  // previous failure lies more than 600 s back, or when the peer was locked
  // and the lock has run out; else it goes up by one. Logs "auth throttle:
  // peer locked out" at warning from the fifth on. True when the peer is now
  // locked (count 5 or more); a failure during a lock extends it to 300 s
  // from now.
  bool record_failure(std::string_view peer);
  // The time left of the peer's lock; none when it is not locked.
  std::optional<Clock::duration> locked_out(std::string_view peer);
  // Forgets the peer's count (after a successful admission).
  void clear(std::string_view peer);
  // Entries held, for tests of the pruning.
  std::size_t size() const;

 private:
  void prune(Clock::time_point now);  // mu_ held

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, PeerAttempt, std::less<>> entries_;  // guarded by mu_
};

// Wrong passwords over all peers.
class OtpBudget {
 public:
  explicit OtpBudget(Clock& clock) : clock_(clock), window_start_(clock.now()) {}
  OtpBudget(const OtpBudget&) = delete;
  OtpBudget& operator=(const OtpBudget&) = delete;

  // Counts one wrong password. At the twentieth of a window the count
  // restarts and the answer is true (the caller rotates the one-time
  // password), unless the previous rotation by this counter is less than
  // 60 s old: then the batch is dropped with a warning and the answer is false.
  bool note_failure();

 private:
  Clock& clock_;
  std::mutex mu_;
  Clock::time_point window_start_;               // guarded by mu_
  std::optional<Clock::time_point> rotated_at_;  // guarded by mu_
  std::uint32_t count_ = 0;                      // guarded by mu_
};

// Wrong guesses at the permanent password.
class PermanentSwitch {
 public:
  explicit PermanentSwitch(Clock& clock) : clock_(clock), window_start_(clock.now()) {}
  PermanentSwitch(const PermanentSwitch&) = delete;
  PermanentSwitch& operator=(const PermanentSwitch&) = delete;

  // Counts one wrong permanent password. While the password is off nothing
  // is counted; the first failure after an off time (or after a window that
  // started more than 600 s ago) counts 1. True when this call switched the
  // password off for 900 s (the thirtieth of a window).
  bool note_failure();
  // True while the permanent password is switched off.
  bool locked() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  Clock::time_point window_start_;              // guarded by mu_
  std::uint32_t count_ = 0;                     // guarded by mu_
  std::optional<Clock::time_point> off_until_;  // guarded by mu_
};

// Checks of guessed passwords over all peers, whatever their outcome.
class GuessBudget {
 public:
  explicit GuessBudget(Clock& clock) : clock_(clock) {}
  GuessBudget(const GuessBudget&) = delete;
  GuessBudget& operator=(const GuessBudget&) = delete;

  // Takes one check of a guessed password: true when fewer than
  // kGuessesPerWindow were taken in the kGuessWindow up to now (one taken
  // exactly kGuessWindow ago still counts), and the caller checks the guess.
  // False otherwise: nothing is taken and the caller refuses the guess
  // without checking it. The first refusal, and then the first one at least
  // kGuessWindow after the previous warning, logs "auth throttle: host-wide
  // guess limit reached — refusing guesses unchecked" at warning with the
  // number refused since that warning.
  bool try_take();

 private:
  Clock& clock_;
  std::mutex mu_;
  std::deque<Clock::time_point> taken_;         // guarded by mu_; oldest first, at most kGuessesPerWindow
  std::optional<Clock::time_point> warned_at_;  // guarded by mu_
  std::uint64_t refused_ = 0;                   // guarded by mu_; since warned_at_
};

// The four tables on one clock. The host keeps one set for all of its
// sessions (auth::HostEnv::throttles), so that the counts span every peer
// and every session of that host.
struct Throttles {
  explicit Throttles(Clock& clock)
      : attempts(clock), global_failures(clock), permanent(clock), guesses(clock) {}
  Attempts attempts;
  OtpBudget global_failures;
  PermanentSwitch permanent;
  GuessBudget guesses;
};

}  // namespace quillory::auth::throttle

namespace quillory::auth {

using quillory_core::v6::SecretKind;
// The constant-time comparison of two secret texts, for every password check.
using state::secret_eq;

// What a counted failure sets off outside the tables. The app's own are
// those of app_effects(); tests record the calls.
struct FailureEffects {
  // The configured permanent password ("" when none).
  std::function<std::string()> permanent_password;
  // Gives a set one-time password a fresh value and announces it.
  std::function<void()> rotate_session_password;
  // Tells the host's user that the permanent password was switched off.
  std::function<void()> alert_permanent_locked;
};

// The app's effects: the configuration of `state` (read under config_mu,
// released before any table is touched), state::rotate_session_password, and
// the UI event "session" with a SessionEvent of kind "pw-locked", empty peer
// and detail, sid 0 (an emit failure is ignored).
FailureEffects app_effects(shell::App& app, state::AppState& state);

// Counts one failed password-exchange attempt of `peer` with a secret of
// `kind`: in the peer's count; in the permanent counter when `kind` is
// Permanent and a permanent password is set (alerting when that switches it
// off); in the global counter (rotating the one-time password when it says
// so). True when the peer is now locked.
bool count_wrong_guess(throttle::Throttles& throttles, const FailureEffects& effects, std::string_view peer,
                       SecretKind kind);

// Counts one wrong permanent password; when that switched it off, alerts.
// Returns whether it did.
bool note_permanent_failure_and_alert(throttle::Throttles& throttles, const FailureEffects& effects);

// The secret kinds a host offers: Otp, then Permanent when `permanent_password`
// is not empty.
std::vector<SecretKind> secret_kinds(std::string_view permanent_password);

}  // namespace quillory::auth
