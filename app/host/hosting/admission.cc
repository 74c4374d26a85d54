#include "app/host/hosting/admission.h"

#include <utility>
#include <vector>

#include "app/host/auth/race.h"
#include "app/host/session_links/session_links.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/service/auth.h"
#include "core/service/frame.h"
#include "core/service/message.h"

namespace quillory::host {

namespace svc = quillory_core::service;
namespace svc_auth = quillory_core::service::auth;
using auth::SecretKind;
using svc::Transport;

namespace {

constexpr const char kLogTarget[] = "quillory::host";
quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

asio::awaitable<svc::SendResult> send_message(Transport& t, svc::Message m) {
  co_return co_await svc::send(std::move(m), t);
}

// The working values of one admission.
struct Decision {
  account::trust::Peer trust;
  std::optional<bool> preauthorised;  // the existing approval's view-only flag
  bool view_only = false;
  bool files_blocked = false;
  std::optional<SecretKind> failed_kind;
  bool via_link = false;
};

asio::awaitable<Admission> admitted(auth::HostEnv& env, Transport& t, const Incoming& in, const Decision& d,
                                    bool view_only, PendingAuthSlot& slot) {
  env.throttles().attempts.clear(in.peer);
  Admitted out{.view_only = view_only, .files_blocked = d.files_blocked, .membership = std::nullopt};
  if (!d.trust.trusted() && !d.via_link && in.key) {
    auto& table = env.preauth();
    if (d.preauthorised) table.join(*in.key, in.sid, view_only);
    else table.approve(*in.key, in.sid, view_only);
    out.membership.emplace(table, *in.key, in.sid);
  }
  slot.release();
  svc::Message ok = svc::msg::Ok{};
  (void)co_await send_message(t, std::move(ok));
  logger()->info("incoming session connected peer={}", in.peer);
  env.emit_session(events::SessionEvent{.kind = "connected", .peer = in.peer, .sid = in.sid, .detail = ""});
  co_return std::move(out);
}

asio::awaitable<Admission> refused(auth::HostEnv& env, Transport& t, const Incoming& in, PendingAuthSlot& slot) {
  svc::Message denied = svc::msg::Denied{};
  (void)co_await send_message(t, std::move(denied));
  logger()->info("connection rejected peer={}", in.peer);
  env.emit_session(events::SessionEvent{.kind = "rejected", .peer = in.peer, .sid = in.sid, .detail = ""});
  slot.release();
  co_return Refused{};
}

// A link presented by id (key exchange) or by secret (as a password).
// Returns the claim that stands, if any; records a failed link exchange.
asio::awaitable<std::optional<session_links::Claim>> link_claim(auth::HostEnv& env, Transport& t,
                                                                const svc_auth::FirstAuth& first, Decision& d) {
  if (auto* req = std::get_if<svc_auth::PakeRequest>(&first)) {
    if (req->kind != SecretKind::Link) co_return std::nullopt;
    auto found = session_links::claim_by_id(env, req->link);
    std::optional<std::string> secret;
    std::optional<session_links::ClaimGuard> held;  // returns the claim if the exchange is abandoned
    if (found) {
      secret = found->second;
      held.emplace(env, found->first.id);
    }
    const auto outcome = co_await svc_auth::host_pake(t, *req, std::move(secret), env.clock());
    if (found && outcome == svc_auth::PakeOutcome::Verified) {
      held->keep();
      co_return std::move(found->first);
    }
    held.reset();  // a failed exchange returns the claim
    d.failed_kind = SecretKind::Link;
    co_return std::nullopt;
  }
  if (auto* pw = std::get_if<svc_auth::Auth>(&first)) co_return session_links::claim(env, pw->text);
  co_return std::nullopt;
}

// Trust, the one-time password, the approved-peer memory and the rights.
asio::awaitable<void> assess(auth::HostEnv& env, const Incoming& in, Decision& d) {
  state::AppState& st = env.state();
  bool unattended = false;
  {
    std::lock_guard lock(st.config_mu);
    unattended = st.config.unattended_access;
  }
  const bool eligible = unattended && !env.is_guest();
  if (eligible && in.key) d.trust = co_await env.trust_check(*in.key);
  if (eligible) {
    logger()->info("unattended access: account check of the client peer={} trust={}", in.peer,
                   account::trust::to_string(d.trust));
  }
  if (!d.trust.trusted()) {
    st.one_time_password.make_if_empty(env.announce_password());
    if (in.key) {
      d.preauthorised = env.preauth().check(*in.key, st);
      if (d.preauthorised) {
        logger()->info(
            "same-device session pre-authorized (existing authorized session) — skipping OTP + popup peer={} "
            "view_only={}",
            in.peer, *d.preauthorised);
      }
    }
  }
  const bool member = d.trust.kind == account::trust::Kind::Member;
  if (d.preauthorised && *d.preauthorised) d.view_only = true;
  else if (member) d.view_only = d.trust.view_only;
  d.files_blocked = member && !d.trust.full;
}

// The first wrong plain password of an old viewer, counted before the race.
void count_plain_failure(auth::HostEnv& env, const std::string& peer, const std::string& permanent) {
  auto& th = env.throttles();
  (void)th.attempts.record_failure(peer);
  if (!permanent.empty()) auth::note_permanent_failure_and_alert(th, env.failure_effects());
  if (th.global_failures.note_failure()) env.state().one_time_password.rotate(env.announce_password());
}

}  // namespace

std::optional<PendingAuthSlot> PendingAuthSlot::take(std::atomic<std::uint64_t>& count) {
  std::uint64_t n = count.load();
  while (n < kMaxPendingAuth) {
    if (count.compare_exchange_weak(n, n + 1)) return PendingAuthSlot(count);
  }
  return std::nullopt;
}

void PendingAuthSlot::release() {
  if (auto* count = std::exchange(count_, nullptr)) count->fetch_sub(1);
}

asio::awaitable<Admission> admit_session(auth::HostEnv& env, Transport& t, Incoming in) {
  auto slot = PendingAuthSlot::take(env.pending_auth());
  if (!slot) {
    logger()->warn("too many sessions wait for authentication — dropping a new one peer={}", in.peer);
    co_return Dropped{};
  }
  auto waited = co_await rt::timeout(env.clock(), kFirstMessageWait, svc_auth::recv_first_auth(t));
  if (!waited || !*waited) co_return Dropped{};
  const svc_auth::FirstAuth first = std::move(**waited);

  Decision d;
  co_await assess(env, in, d);

  auto link = co_await link_claim(env, t, first, d);
  if (link) {
    d.via_link = true;
    const auto r = co_await session_links::admit(env, t, in.peer, std::move(*link));
    if (r.allowed) co_return co_await admitted(env, t, in, d, r.view_only, *slot);
    co_return co_await refused(env, t, in, *slot);
  }

  if (d.trust.trusted() || d.preauthorised) co_return co_await admitted(env, t, in, d, d.view_only, *slot);
  if (auto left = env.throttles().attempts.locked_out(in.peer)) {
    logger()->warn("auth throttled: rejecting without prompt peer={} secs={}", in.peer,
                   std::chrono::duration_cast<std::chrono::seconds>(*left).count());
    co_return co_await refused(env, t, in, *slot);
  }

  state::AppState& st = env.state();
  const std::string otp = st.one_time_password.get();
  std::string permanent;
  {
    std::lock_guard lock(st.config_mu);
    permanent = st.config.connect_password;
  }
  const bool has_password = !otp.empty() || !permanent.empty();

  bool correct = false;
  bool unchecked = false;  // refused by the host-wide guess budget, so neither right nor wrong
  const auto* plain = std::get_if<svc_auth::Auth>(&first);
  if (plain) {
    unchecked = !plain->text.empty() && !env.throttles().guesses.try_take();
    correct = !unchecked && (st.one_time_password.try_consume(plain->text, env.announce_password()) ||
                             (!permanent.empty() && !env.throttles().permanent.locked() &&
                              auth::secret_eq(plain->text, permanent)));
  } else if (auto* req = std::get_if<svc_auth::PakeRequest>(&first); req && req->kind != SecretKind::Link) {
    const SecretKind kind = req->kind;
    const auth::Guess guess = co_await auth::host_password_pake(env, t, *req, permanent);
    correct = guess == auth::Guess::Proven;
    if (guess == auth::Guess::Wrong) d.failed_kind = kind;
  }
  if (correct && has_password) co_return co_await admitted(env, t, in, d, d.view_only, *slot);

  if (plain) {
    if (!plain->text.empty() && !unchecked) count_plain_failure(env, in.peer, permanent);
    (void)co_await svc_auth::need_password(t);
  } else {
    if (d.failed_kind &&
        auth::count_wrong_guess(env.throttles(), env.failure_effects(), in.peer, *d.failed_kind))
      co_return co_await refused(env, t, in, *slot);
    (void)co_await svc_auth::need_secret(t, auth::secret_kinds(permanent));
  }
  std::vector<std::string> secrets;
  if (!otp.empty()) secrets.push_back(otp);
  if (!permanent.empty()) secrets.push_back(permanent);
  const auto r = co_await auth::race_host_auth(env, in.peer, std::move(secrets), otp, t,
                                               in.claim ? &*in.claim : nullptr);
  if (r.allowed) co_return co_await admitted(env, t, in, d, r.view_only, *slot);
  co_return co_await refused(env, t, in, *slot);
}

}  // namespace quillory::host
