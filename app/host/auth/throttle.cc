#include "app/host/auth/throttle.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/shared/events/events.h"
#include "app/shared/state/password_rotation.h"
#include "app/shared/state/state.h"
#include "app/shared/util/socket_addr.h"
#include "base/log/log.h"

namespace quillory::auth {
namespace throttle {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr const char kLogTarget[] = "quillory::auth::throttle";

quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

// now - then, never negative.
Clock::duration since(Clock::time_point now, Clock::time_point then) {
  return std::max(now - then, Clock::duration::zero());
}

std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

std::string key(std::string_view peer) {
  if (auto addr = util::parse_socket_addr(peer)) return addr->address().to_string();
  return std::string(peer);
}

void Attempts::prune(Clock::time_point now) {
  std::erase_if(entries_,
                [now](const auto& entry) { return since(now, entry.second.last) > kFailureWindow; });
}

bool Attempts::record_failure(std::string_view peer) {
  const auto now = clock_.now();
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mu_);
    prune(now);
    PeerAttempt& entry = entries_.try_emplace(key(peer), PeerAttempt{.last = now, .count = 0}).first->second;
    const auto elapsed = since(now, entry.last);
    if (elapsed > kFailureWindow) {
      count = 1;
    } else if (entry.count < kPeerLockThreshold || duration_cast<seconds>(elapsed) < kPeerLockTime) {
      count = saturating_inc(entry.count);
    } else {
      count = 1;  // the lock has run out
    }
    entry.count = count;
    entry.last = now;
  }
  if (count < kPeerLockThreshold) return false;
  logger()->warn("auth throttle: peer locked out failures={}", count);
  return true;
}

std::optional<Clock::duration> Attempts::locked_out(std::string_view peer) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  prune(now);
  const auto it = entries_.find(key(peer));
  if (it == entries_.end() || it->second.count < kPeerLockThreshold) return std::nullopt;
  const Clock::duration left = kPeerLockTime - since(now, it->second.last);
  if (left <= Clock::duration::zero()) return std::nullopt;
  return left;
}

void Attempts::clear(std::string_view peer) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  prune(now);
  if (auto it = entries_.find(key(peer)); it != entries_.end()) entries_.erase(it);
}

std::size_t Attempts::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool OtpBudget::note_failure() {
  const auto now = clock_.now();
  bool suppressed = false;
  {
    std::lock_guard lock(mu_);
    if (since(now, window_start_) > kFailureWindow) {
      count_ = 0;
      window_start_ = now;
    }
    ++count_;
    if (count_ < kGlobalRotationThreshold) return false;
    count_ = 0;
    window_start_ = now;
    suppressed = rotated_at_ && duration_cast<seconds>(since(now, *rotated_at_)) < kRotationCooldown;
    if (!suppressed) rotated_at_ = now;
  }
  if (suppressed) {
    logger()->warn(
        "auth throttle: global wrong-guess limit reached but rotation suppressed (cooldown active — C9 "
        "protection); attacker batch consumed, OTP unchanged");
    return false;
  }
  logger()->warn("auth throttle: global wrong-guess limit — rotating one-time password");
  return true;
}

bool PermanentSwitch::note_failure() {
  const auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (off_until_ && now < *off_until_) return false;
    if (since(now, window_start_) > kFailureWindow || off_until_) {
      window_start_ = now;
      off_until_.reset();
      count_ = 1;
      return false;
    }
    count_ = saturating_inc(count_);
    if (count_ < kPermanentThreshold) return false;
    off_until_ = now + kPermanentOffTime;
  }
  logger()->warn(
      "auth throttle: too many wrong passwords — the permanent connect password is off for 15 min");
  return true;
}

bool PermanentSwitch::locked() const {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  return off_until_ && now < *off_until_;
}

bool GuessBudget::try_take() {
  const auto now = clock_.now();
  std::uint64_t refused = 0;
  {
    std::lock_guard lock(mu_);
    while (!taken_.empty() && since(now, taken_.front()) > kGuessWindow) taken_.pop_front();
    if (taken_.size() < kGuessesPerWindow) {
      taken_.push_back(now);
      return true;
    }
    ++refused_;
    if (warned_at_ && since(now, *warned_at_) < kGuessWindow) return false;
    warned_at_ = now;
    refused = std::exchange(refused_, 0);
  }
  logger()->warn("auth throttle: host-wide guess limit reached \u2014 refusing guesses unchecked refused={}",
                 refused);
  return false;
}

}  // namespace throttle

namespace {

void alert_permanent_locked(shell::App& app) {
  (void)events::emit(app, "session",
                     events::SessionEvent{.kind = "pw-locked", .peer = "", .sid = 0, .detail = ""});
}

}  // namespace

FailureEffects app_effects(shell::App& app, state::AppState& state) {
  return FailureEffects{
      .permanent_password =
          [&state] {
            std::lock_guard lock(state.config_mu);
            return state.config.connect_password;
          },
      .rotate_session_password = [&app, &state] { state::rotate_session_password(app, state); },
      .alert_permanent_locked = [&app] { alert_permanent_locked(app); },
  };
}

bool note_permanent_failure_and_alert(throttle::Throttles& throttles, const FailureEffects& effects) {
  if (!throttles.permanent.note_failure()) return false;
  effects.alert_permanent_locked();
  return true;
}

bool count_wrong_guess(throttle::Throttles& throttles, const FailureEffects& effects, std::string_view peer,
                       SecretKind kind) {
  const bool locked = throttles.attempts.record_failure(peer);
  // The configuration lock is released before the permanent counter is touched.
  if (kind == SecretKind::Permanent && !effects.permanent_password().empty()) {
    (void)note_permanent_failure_and_alert(throttles, effects);
  }
  if (throttles.global_failures.note_failure()) effects.rotate_session_password();
  return locked;
}

std::vector<SecretKind> secret_kinds(std::string_view permanent_password) {
  if (permanent_password.empty()) return {SecretKind::Otp};
  return {SecretKind::Otp, SecretKind::Permanent};
}

}  // namespace quillory::auth
