#include "app/host/auth/race.h"

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/sync.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory::auth {

namespace svc_auth = quillory_core::service::auth;
using quillory_core::service::Transport;

namespace {

constexpr const char kLogTarget[] = "quillory::auth";
quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

using Decision = PromptPass::Decision;

// One registered approval prompt: its reply sender in state().approvals and
// its window. Whatever ends the race (also a cancelled task) removes the
// entry, closes the window and then gives the slot back.
class Prompt {
 public:
  Prompt(HostEnv& env, std::uint64_t id, rt::OneshotSender<state::AuthDecision> tx) : env_(env), id_(id) {
    state::AppState& st = env_.state();
    std::lock_guard lock(st.approvals_mu);
    st.approvals.insert_or_assign(id_, std::move(tx));
  }
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;
  ~Prompt() {
    state::AppState& st = env_.state();
    // The sender leaves the map under the lock and dies after it.
    auto sender = state::take_entry(st.approvals_mu, st.approvals, id_);
    env_.close_approval_window(id_);
    slot.reset();
  }

  std::optional<WindowSlot> slot;

 private:
  HostEnv& env_;
  std::uint64_t id_;
};

asio::awaitable<Decision> wait_decision(rt::OneshotReceiver<state::AuthDecision>& rx) { co_return co_await rx.recv(); }

}  // namespace

asio::awaitable<PromptPass> wait_prompt_pass(rt::Clock& clock, rt::OneshotReceiver<state::AuthDecision>& rx,
                                             rt::Clock::time_point deadline, Transport& t) {
  auto ex = co_await asio::this_coro::executor;
  auto decision = wait_decision(rx);
  auto timer = rt::sleep_until(clock, deadline);
  auto message = svc_auth::recv_client_auth(t);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(decision), asio::deferred),
                                                       asio::co_spawn(ex, std::move(timer), asio::deferred),
                                                       asio::co_spawn(ex, std::move(message), asio::deferred));
  auto [order, decision_error, decision_value, timer_error, message_error, message_value] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The first to finish ended normally unless the waiting task was cancelled.
  const std::exception_ptr first[] = {decision_error, timer_error, message_error};
  if (first[order[0]]) std::rethrow_exception(first[order[0]]);
  PromptPass pass;
  if (!decision_error) pass.decision = std::move(decision_value);
  if (!message_error) pass.message = std::move(message_value);
  if (!pass.decision) {
    // A decision that came while the pass ended on something else.
    auto ready = rx.try_recv();
    if (ready || ready.error() == rt::OneshotError::Closed) pass.decision = std::move(ready);
  }
  co_return pass;
}

namespace {

bool permanent_locked(HostEnv& env) { return env.throttles().permanent.locked(); }

// The first non-empty secret that is not the one-time password: the permanent one.
std::string permanent_of(const std::vector<std::string>& secrets, const std::string& otp) {
  for (const auto& s : secrets)
    if (!s.empty() && s != otp) return s;
  return {};
}

// A wrong plain password in the race; true when it locked the peer out.
bool count_wrong_password(HostEnv& env, const std::string& peer, const std::string& permanent) {
  auto& th = env.throttles();
  const bool locked = th.attempts.record_failure(peer);
  const FailureEffects effects = env.failure_effects();
  if (!permanent.empty()) note_permanent_failure_and_alert(th, effects);
  if (th.global_failures.note_failure()) env.state().one_time_password.rotate(env.announce_password());
  return locked;
}

enum class Step { Allowed, Denied, Again };

// A password that did not admit the viewer, which is asked again: logged
// (never the password), and the window's countdown starts over, so that the
// host's user is not taken to have denied a viewer who is still typing.
void asked_again(HostEnv& env, std::uint64_t id, const std::string& peer, std::string_view kind) {
  logger()->info("auth: the password did not admit the viewer — asking again peer={} kind={}", peer, kind);
  env.note_password_attempt(id);
}

asio::awaitable<Step> on_password(HostEnv& env, const std::string& peer, const std::vector<std::string>& secrets,
                                  const std::string& otp, const std::string& text, Transport& t) {
  if (!text.empty() && !env.throttles().guesses.try_take()) {
    (void)co_await svc_auth::need_password(t);
    co_return Step::Again;
  }
  if (!permanent_locked(env)) {
    for (const auto& s : secrets)
      if (!s.empty() && s != otp && secret_eq(text, s)) co_return Step::Allowed;
  }
  if (env.state().one_time_password.try_consume(text, env.announce_password())) co_return Step::Allowed;
  if (!text.empty() && count_wrong_password(env, peer, permanent_of(secrets, otp))) co_return Step::Denied;
  (void)co_await svc_auth::need_password(t);
  co_return Step::Again;
}

asio::awaitable<Step> on_pake(HostEnv& env, const std::string& peer, const std::vector<std::string>& secrets,
                              const std::string& otp, svc_auth::PakeRequest request, Transport& t) {
  const std::string permanent = permanent_of(secrets, otp);
  const SecretKind kind = request.kind;
  const Guess guess = co_await host_password_pake(env, t, std::move(request), permanent);
  if (guess == Guess::Proven) co_return Step::Allowed;
  if (guess == Guess::Wrong && count_wrong_guess(env.throttles(), env.failure_effects(), peer, kind))
    co_return Step::Denied;
  (void)co_await svc_auth::need_secret(t, secret_kinds(permanent));
  co_return Step::Again;
}

}  // namespace

asio::awaitable<Guess> host_password_pake(HostEnv& env, Transport& t, svc_auth::PakeRequest request,
                                          std::string permanent) {
  std::optional<std::string> secret;
  std::string otp_copy;
  switch (request.kind) {
    case SecretKind::Link:
      break;
    case SecretKind::Permanent:
      if (!permanent.empty() && !permanent_locked(env)) secret = svc_auth::pake_secret(SecretKind::Permanent, permanent);
      break;
    default:
      otp_copy = env.state().one_time_password.get();
      if (!otp_copy.empty()) secret = svc_auth::pake_secret(SecretKind::Otp, otp_copy);
      break;
  }
  const bool unchecked = secret && !env.throttles().guesses.try_take();
  if (unchecked) secret.reset();
  const bool link = request.kind == SecretKind::Link;
  const bool one_time = request.kind != SecretKind::Permanent && !link;
  const auto outcome = co_await svc_auth::host_pake(t, std::move(request), std::move(secret), env.clock());
  if (unchecked) co_return Guess::Unchecked;
  if (link || outcome != svc_auth::PakeOutcome::Verified) co_return Guess::Wrong;
  if (one_time && !env.state().one_time_password.try_consume(otp_copy, env.announce_password()))
    co_return Guess::Wrong;
  co_return Guess::Proven;
}

asio::awaitable<AdmitResult> race_host_auth(HostEnv& env, std::string peer, std::vector<std::string> secrets,
                                            std::string otp, Transport& t, const ViewerClaim* claim) {
  if (env.open_popup_count().load() >= kPopupCap) {
    logger()->warn("auth: concurrent popup cap reached — denying without opening a new window peer={} limit={}", peer,
                   kPopupCap);
    co_return AdmitResult{};
  }
  state::AppState& st = env.state();
  const std::uint64_t id = state::take_id(st.next_approval_id);
  auto [tx, rx] = rt::Oneshot<state::AuthDecision>::make();
  Prompt prompt(env, id, std::move(tx));
  env.emit_session(events::SessionEvent{.kind = "request", .peer = peer, .sid = 0, .detail = "wait"});
  prompt.slot = env.open_approval_window(id, peer, "wait", claim);

  rt::Clock& clock = env.clock();
  const auto budget = clock.now() + kRaceBudget;
  auto idle = clock.now() + kRaceIdle;
  for (;;) {
    PromptPass pass = co_await wait_prompt_pass(clock, rx, std::min(idle, budget), t);
    if (pass.decision) {
      if (!*pass.decision) co_return AdmitResult{};
      const auto& d = **pass.decision;
      co_return AdmitResult{.allowed = d.allowed, .view_only = d.allowed && d.view_only};
    }
    const auto now = clock.now();
    if (now >= idle) {
      logger()->debug("auth: idle timeout — auto-denying peer={}", peer);
      co_return AdmitResult{};
    }
    if (now >= budget) {
      logger()->warn("auth: absolute time budget exhausted — denying peer={}", peer);
      co_return AdmitResult{};
    }
    if (!pass.message) continue;
    Step step = Step::Again;
    if (auto* pw = std::get_if<svc_auth::Auth>(&*pass.message)) {
      idle = clock.now() + kRaceIdle;
      const bool tried = !pw->text.empty();
      step = co_await on_password(env, peer, secrets, otp, pw->text, t);
      if (step == Step::Again && tried) asked_again(env, id, peer, "plain");
    } else if (auto* req = std::get_if<svc_auth::PakeRequest>(&*pass.message)) {
      idle = clock.now() + kRaceIdle;
      const SecretKind kind = req->kind;
      step = co_await on_pake(env, peer, secrets, otp, std::move(*req), t);
      if (step == Step::Again) asked_again(env, id, peer, quillory_core::v6::secret_kind_name(kind));
    } else if (std::holds_alternative<svc_auth::Closed>(*pass.message)) {
      step = Step::Denied;
    }
    if (step == Step::Allowed) co_return AdmitResult{.allowed = true, .view_only = false};
    if (step == Step::Denied) co_return AdmitResult{};
  }
}

FailureEffects HostEnv::failure_effects() {
  return FailureEffects{
      .permanent_password =
          [this] {
            state::AppState& st = state();
            std::lock_guard lock(st.config_mu);
            return st.config.connect_password;
          },
      .rotate_session_password = [this] { state().one_time_password.rotate(announce_password()); },
      .alert_permanent_locked =
          [this] { emit_session(events::SessionEvent{.kind = "pw-locked", .peer = "", .sid = 0, .detail = ""}); },
  };
}

state::Announce HostEnv::announce_password() {
  return [this](const std::string& password) { emit_session_password(password); };
}

}  // namespace quillory::auth
