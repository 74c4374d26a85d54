#include "app/host/hosting/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/auth/race.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/auth.h"
#include "core/service/frame.h"
#include "core/service/message.h"
#include "core/service/test_support.h"
#include "testing/eventually.h"
#include "testing/host_env.h"

namespace quillory::host {
namespace {

namespace svc = quillory_core::service;
namespace svc_auth = quillory_core::service::auth;
using quillory_core::service::test_support::PairedEnd;
using quillory_core::service::test_support::SessionPair;
using quillory_testing::eventually;
using quillory_testing::host_env::FakeHostEnv;
using auth::SecretKind;
using namespace std::chrono_literals;

constexpr const char kOtp[] = "abcd-efgh";
constexpr const char kPermanent[] = "Correct Horse";
constexpr const char kPeer[] = "192.0.2.7:40000";

auth::preauth::PeerKey key_of(std::uint8_t b) {
  auth::preauth::PeerKey k{};
  k.fill(b);
  return k;
}

asio::awaitable<svc::SendResult> send_auth(svc::Transport& viewer, std::string text) {
  svc::Message m = svc::msg::Auth{std::move(text)};
  co_return co_await svc::send(std::move(m), viewer);
}

struct Session {
  SessionPair pair;
  rt::Task<Admission> host;
  PairedEnd& viewer() { return *pair.viewer; }
};

class Admission_ : public ::testing::Test {
 protected:
  void SetUp() override {
    env->app_state.one_time_password.set(kOtp);
  }
  void TearDown() override {
    for (auto& s : sessions) s->host.cancel();
    for (auto& s : sessions) EXPECT_TRUE(eventually([&] { return s->host.is_finished(); }));
    sessions.clear();
    EXPECT_EQ(env->pending_auth().load(), 0u);
    EXPECT_EQ(env->open_popup_count().load(), 0u);
    EXPECT_EQ(env->prompts(), 0u);
  }

  void set_permanent(std::string pw) {
    std::lock_guard lock(env->app_state.config_mu);
    env->app_state.config.connect_password = std::move(pw);
  }
  void set_unattended(bool on) {
    std::lock_guard lock(env->app_state.config_mu);
    env->app_state.config.unattended_access = on;
  }

  Session& start(Incoming in = {.peer = kPeer, .sid = 7, .key = std::nullopt}) {
    auto s = std::make_unique<Session>();
    s->pair = SessionPair::v6(env->manual);
    s->host = rt::spawn(runtime, admit_session(*env, *s->pair.host, std::move(in)), "admit");
    sessions.push_back(std::move(s));
    return *sessions.back();
  }
  svc_auth::HostAuth recv(Session& s) { return runtime.block_on(svc_auth::recv_host_auth(s.viewer())); }
  void auth_text(Session& s, std::string text) { ASSERT_TRUE(runtime.block_on(send_auth(s.viewer(), std::move(text)))); }
  std::optional<bool> pake_with(Session& s, SecretKind kind, std::string secret, std::string link = "") {
    return runtime.block_on(
        quillory_testing::host_env::viewer_pake(s.viewer(), kind, std::move(secret), std::move(link)));
  }
  Admission outcome(Session& s) { return s.host.block(); }
  // `n` viewers v0… that skipped the key exchange, each waiting on its open window.
  void open_windows(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto& s = start({.peer = "v" + std::to_string(i), .sid = i, .key = std::nullopt});
      runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
      EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(s)));
    }
    ASSERT_TRUE(eventually([&] { return env->windows().size() == n; }));
  }
  // The id of the one approval window open for this test's viewer.
  std::uint64_t window_id() {
    EXPECT_TRUE(eventually([&] { return env->windows().size() == 1; }));
    auto w = env->windows();
    return w.empty() ? ~0ull : w.begin()->first;
  }
  // The ways the wait on approval window `id` of session `s` can end.
  enum class End { Allow, AllowViewOnly, Deny, WindowClosed, Refuse, ViewerGone, PromptDropped, Idle };
  void end_wait(Session& s, std::uint64_t id, End end) {
    switch (end) {
      case End::ViewerGone:
        s.pair.host->close_queue();
        return;
      case End::PromptDropped:
        env->drop_prompt(id);
        return;
      case End::Idle:
        ASSERT_TRUE(env->manual.wait_for_timers(1));
        env->manual.advance(59s);
        env->manual.advance(1s);
        return;
      default:  // the user's answer; a destroyed window's is a refusal
        break;
    }
    env->respond(id, {.allowed = end == End::Allow || end == End::AllowViewOnly,
                      .view_only = end == End::AllowViewOnly || end == End::Refuse});
  }
  std::vector<std::string> session_kinds() {
    std::vector<std::string> out;
    for (const auto& e : env->sessions()) out.push_back(e.kind + "/" + e.detail);
    return out;
  }

  rt::Runtime runtime{{.worker_threads = 2, .name = "admit"}};
  std::unique_ptr<FakeHostEnv> env = std::make_unique<FakeHostEnv>(runtime);
  std::vector<std::unique_ptr<Session>> sessions;
};

bool is_ok(const svc_auth::HostAuth& a) { return std::holds_alternative<svc_auth::Ok>(a); }
bool is_denied(const svc_auth::HostAuth& a) { return std::holds_alternative<svc_auth::Denied>(a); }

// ---- passwords ----

TEST_F(Admission_, OneTimePasswordByKeyExchangeIsAdmittedAndConsumed) {
  auto& s = start({.peer = kPeer, .sid = 7, .key = key_of(1)});
  EXPECT_EQ(pake_with(s, SecretKind::Otp, "ABCD efgh"), true);
  EXPECT_TRUE(is_ok(recv(s)));
  auto out = outcome(s);
  auto* in = std::get_if<Admitted>(&out);
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(in->view_only);
  ASSERT_TRUE(in->membership.has_value());  // recorded by password, view-only false
  EXPECT_NE(env->app_state.one_time_password.get(), kOtp);
  EXPECT_EQ(env->passwords(), std::vector<std::string>{env->app_state.one_time_password.get()});
  EXPECT_EQ(session_kinds(), std::vector<std::string>{"connected/"});
  // The same password a second time is wrong now.
  auto& again = start({.peer = kPeer, .sid = 8, .key = std::nullopt});
  EXPECT_EQ(pake_with(again, SecretKind::Otp, kOtp), false);
  EXPECT_EQ(recv(again), svc_auth::HostAuth(svc_auth::NeedSecret{{SecretKind::Otp}}));
}

TEST_F(Admission_, PermanentPasswordIsAdmittedByKeyExchangeAndAsPlainText) {
  set_permanent(kPermanent);
  auto& s = start();
  EXPECT_EQ(pake_with(s, SecretKind::Permanent, kPermanent), true);
  EXPECT_TRUE(is_ok(recv(s)));
  EXPECT_TRUE(std::holds_alternative<Admitted>(outcome(s)));
  auto& old = start({.peer = kPeer, .sid = 8, .key = std::nullopt});
  auth_text(old, kPermanent);
  EXPECT_TRUE(is_ok(recv(old)));
  EXPECT_EQ(env->app_state.one_time_password.get(), kOtp);  // the one-time password stays
}

// The race after a wrong password, for each way it can end.
TEST_F(Admission_, WrongPasswordRacesTheApprovalWindow) {
  struct Case {
    const char* name;
    End end;
    bool admitted;
    bool view_only;
  };
  const Case cases[] = {
      {"allow", End::Allow, true, false},         {"allow view-only", End::AllowViewOnly, true, true},
      {"deny", End::Deny, false, false},          {"window closed", End::WindowClosed, false, false},
      {"prompt dropped", End::PromptDropped, false, false}, {"idle 60 s", End::Idle, false, false},
  };
  std::uint64_t sid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = start({.peer = kPeer, .sid = ++sid, .key = std::nullopt});
    EXPECT_EQ(pake_with(s, SecretKind::Otp, "wrong-pass"), false);
    EXPECT_EQ(recv(s), svc_auth::HostAuth(svc_auth::NeedSecret{{SecretKind::Otp}}));
    const auto id = window_id();
    EXPECT_EQ(env->windows()[id].mode, "wait");
    ASSERT_NO_FATAL_FAILURE(end_wait(s, id, c.end));
    const auto answer = recv(s);
    EXPECT_EQ(is_ok(answer), c.admitted);
    EXPECT_EQ(is_denied(answer), !c.admitted);
    auto out = outcome(s);
    if (c.admitted) {
      ASSERT_TRUE(std::holds_alternative<Admitted>(out));
      EXPECT_EQ(std::get<Admitted>(out).view_only, c.view_only);
    } else {
      EXPECT_TRUE(std::holds_alternative<Refused>(out));
    }
    EXPECT_TRUE(eventually([&] { return env->windows().empty(); }));
    EXPECT_EQ(env->open_popup_count().load(), 0u);
    EXPECT_EQ(env->prompts(), 0u);
    env->throttles().attempts.clear(kPeer);
  }
}

TEST_F(Admission_, WrongPasswordsReArmTheIdleTimerButNotTheBudget) {
  auto& s = start();
  auth_text(s, "wrong-one");
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  window_id();
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(50s);
  auth_text(s, "wrong-two");  // idle now ends at 110 s
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(50s);
  auth_text(s, "wrong-three");  // idle at 160 s, beyond the budget
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(19s);
  EXPECT_FALSE(s.host.is_finished());
  env->manual.advance(1s);  // 120 s
  EXPECT_TRUE(is_denied(recv(s)));
  EXPECT_TRUE(std::holds_alternative<Refused>(outcome(s)));
}

// Each password that is asked again gives the window its whole countdown
// back; an empty old-protocol one and a PakeSkip are no tries.
TEST_F(Admission_, EachPasswordAskedAgainIsToldToTheWindow) {
  struct Try {
    const char* name;
    std::function<void(Session&)> send;
    bool counted;
  };
  const Try tries[] = {
      {"a wrong plain password", [this](Session& s) { auth_text(s, "wrong-one"); }, true},
      {"an empty plain password", [this](Session& s) { auth_text(s, ""); }, false},
      {"a wrong key exchange", [this](Session& s) { EXPECT_EQ(pake_with(s, SecretKind::Otp, "zzzz-zzzz"), false); },
       true},
      {"a key exchange of the permanent kind", [this](Session& s) { EXPECT_EQ(pake_with(s, SecretKind::Permanent, "nope"), false); },
       true},
      {"a PakeSkip", [this](Session& s) { runtime.block_on(svc_auth::send_pake_skip(s.viewer())); }, false},
  };
  auto& s = start();
  auth_text(s, "wrong-zero");
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  const auto id = window_id();
  EXPECT_EQ(env->password_attempts(id), 0);  // the first answer came before the window
  int told = 0;
  for (const auto& t : tries) {
    SCOPED_TRACE(t.name);
    t.send(s);
    if (t.counted) {
      EXPECT_FALSE(is_ok(recv(s)));  // NeedPassword or NeedSecret
      ++told;
      EXPECT_TRUE(eventually([&] { return env->password_attempts(id) == told; }));
    } else if (std::string_view(t.name) == "an empty plain password") {
      EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
    }
    EXPECT_EQ(env->password_attempts(id), told);
  }
  // The right one still admits, and the window goes.
  auth_text(s, kOtp);
  EXPECT_TRUE(is_ok(recv(s)));
  EXPECT_TRUE(std::holds_alternative<Admitted>(outcome(s)));
  EXPECT_EQ(env->password_attempts(id), told);
  EXPECT_TRUE(eventually([&] { return env->windows().empty(); }));
}

// A viewer that leaves while the host asks its user is not admitted later
// by a click on a window that asks about nobody: its Bye ends the race.
TEST_F(Admission_, AViewerThatSaysByeEndsTheRaceAndClosesItsWindow) {
  auto& s = start({.peer = kPeer, .sid = 7, .key = key_of(3)});
  runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(s)));
  const auto id = window_id();
  svc::Message bye = svc::msg::Bye{};
  ASSERT_TRUE(runtime.block_on(svc::send(std::move(bye), s.viewer())));
  ASSERT_TRUE(eventually([&] { return s.host.is_finished(); }));
  EXPECT_TRUE(std::holds_alternative<Refused>(outcome(s)));
  EXPECT_TRUE(env->windows().empty());
  EXPECT_FALSE(env->respond(id, {.allowed = true}));  // nothing left to allow
  EXPECT_EQ(env->preauth().check(key_of(3), env->app_state), std::nullopt);
}

TEST_F(Admission_, CorrectPasswordInTheRaceAdmitsNotViewOnly) {
  auto& s = start();
  auth_text(s, "wrong-one");
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  window_id();
  auth_text(s, kOtp);
  EXPECT_TRUE(is_ok(recv(s)));
  auto out = outcome(s);
  ASSERT_TRUE(std::holds_alternative<Admitted>(out));
  EXPECT_FALSE(std::get<Admitted>(out).view_only);
}

TEST_F(Admission_, LocalAllowAndCorrectPasswordInTheSameInstantTakeTheDecision) {
  // The correct password is queued before the race starts; the user allows
  // view-only as the window opens: both are ready at the race's first pass.
  env->on_window = [this](std::uint64_t id) { env->respond(id, {.allowed = true, .view_only = true}); };
  auto& s = start();
  auth_text(s, "wrong-one");
  auth_text(s, kOtp);
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  EXPECT_TRUE(is_ok(recv(s)));
  auto out = outcome(s);
  ASSERT_TRUE(std::holds_alternative<Admitted>(out));
  EXPECT_TRUE(std::get<Admitted>(out).view_only);
  EXPECT_EQ(env->app_state.one_time_password.get(), kOtp);  // the password was not used
}

TEST_F(Admission_, EmptySessionPasswordGetsOneNewPasswordAndOneEventForTwoStrangersAtOnce) {
  env->app_state.one_time_password.set("");
  auto& a = start({.peer = "a", .sid = 1, .key = std::nullopt});
  auto& b = start({.peer = "b", .sid = 2, .key = std::nullopt});
  runtime.block_on(svc_auth::send_pake_skip(a.viewer()));
  runtime.block_on(svc_auth::send_pake_skip(b.viewer()));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(a)));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(b)));
  const auto made = env->app_state.one_time_password.get();
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(env->passwords(), std::vector<std::string>{made});
}

// ---- throttles and limits ----

TEST_F(Admission_, FifthFailureStillRacesAndTheNextSessionIsRefusedAtOnce) {
  for (int i = 0; i < 4; ++i) env->throttles().attempts.record_failure(kPeer);
  auto& s = start();
  auth_text(s, "wrong-five");  // locks the peer, yet is answered and raced
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  env->respond(window_id(), {.allowed = false});
  EXPECT_TRUE(is_denied(recv(s)));
  outcome(s);
  EXPECT_TRUE(eventually([&] { return env->windows().empty(); }));
  auto& next = start({.peer = "192.0.2.7:40001", .sid = 9, .key = std::nullopt});
  auth_text(next, kOtp);
  EXPECT_TRUE(is_denied(recv(next)));
  EXPECT_TRUE(std::holds_alternative<Refused>(outcome(next)));
  EXPECT_TRUE(env->windows().empty());
  EXPECT_EQ(env->app_state.one_time_password.get(), kOtp);
}

TEST_F(Admission_, WrongKeyExchangeGuessThatLocksOutIsDeniedWithoutARace) {
  for (int i = 0; i < 4; ++i) env->throttles().attempts.record_failure(kPeer);
  auto& s = start();
  EXPECT_EQ(pake_with(s, SecretKind::Otp, "wrong-pass"), false);
  EXPECT_TRUE(is_denied(recv(s)));
  EXPECT_TRUE(env->windows().empty());
}

TEST_F(Admission_, FourthViewerWhileThreeWindowsAreOpenIsDeniedWithoutAWindow) {
  ASSERT_NO_FATAL_FAILURE(open_windows(3));
  auto& fourth = start({.peer = "v3", .sid = 3, .key = std::nullopt});
  runtime.block_on(svc_auth::send_pake_skip(fourth.viewer()));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(fourth)));
  EXPECT_TRUE(is_denied(recv(fourth)));
  EXPECT_EQ(env->windows().size(), 3u);
  EXPECT_EQ(env->open_popup_count().load(), 3u);
}

TEST_F(Admission_, ThirtyThirdPendingSessionGetsNoAnswer) {
  for (std::uint64_t i = 0; i < kMaxPendingAuth; ++i) start({.peer = "p", .sid = i, .key = std::nullopt});
  ASSERT_TRUE(eventually([&] { return env->pending_auth().load() == kMaxPendingAuth; }));
  auto& extra = start({.peer = "p", .sid = 99, .key = std::nullopt});
  EXPECT_TRUE(std::holds_alternative<Dropped>(outcome(extra)));
  EXPECT_TRUE(extra.pair.host->sent().empty());
  EXPECT_EQ(env->pending_auth().load(), kMaxPendingAuth);
  // Once one is decided, a new session is taken into admission again.
  runtime.block_on(svc_auth::send_pake_skip(sessions[0]->viewer()));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(*sessions[0])));
  sessions[0]->host.cancel();
  ASSERT_TRUE(eventually([&] { return env->pending_auth().load() == kMaxPendingAuth - 1; }));
  auto& later = start({.peer = "p", .sid = 100, .key = std::nullopt});
  ASSERT_TRUE(eventually([&] { return env->pending_auth().load() == kMaxPendingAuth; }));
  EXPECT_FALSE(later.host.is_finished());
}

TEST_F(Admission_, AnotherHostCountsItsOwnWindowsAndSessionsInAdmission) {
  // This host: three windows open, so its next viewer would be denied without one.
  ASSERT_NO_FATAL_FAILURE(open_windows(3));
  FakeHostEnv other(runtime);
  other.app_state.one_time_password.set(kOtp);
  other.on_window = [&other](std::uint64_t id) { other.respond(id, {.allowed = true}); };
  auto admit_at_other = [&](std::uint64_t sid, bool skip) {
    Session s;
    s.pair = SessionPair::v6(other.manual);
    s.host = rt::spawn(runtime, admit_session(other, *s.pair.host, {.peer = "w", .sid = sid, .key = std::nullopt}),
                       "admit-other");
    if (skip) runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
    else auth_text(s, kOtp);
    auto out = outcome(s);  // before the viewer reads: a dropped session gets no answer
    if (std::holds_alternative<Admitted>(out)) {
      if (skip) EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(s)));
      EXPECT_TRUE(is_ok(recv(s)));
    }
    return out;
  };
  // The other host's viewer gets its window, and the user's answer.
  EXPECT_TRUE(std::holds_alternative<Admitted>(admit_at_other(50, true)));
  // This host: every place in admission taken, so its next viewer would get no answer.
  for (std::uint64_t i = 3; i < kMaxPendingAuth; ++i) start({.peer = "p", .sid = i, .key = std::nullopt});
  ASSERT_TRUE(eventually([&] { return env->pending_auth().load() == kMaxPendingAuth; }));
  EXPECT_TRUE(std::holds_alternative<Admitted>(admit_at_other(51, false)));
  EXPECT_EQ(other.pending_auth().load(), 0u);
  EXPECT_EQ(other.open_popup_count().load(), 0u);
  EXPECT_EQ(env->pending_auth().load(), kMaxPendingAuth);
  EXPECT_EQ(env->open_popup_count().load(), 3u);
}

TEST_F(Admission_, SilenceForSixtySecondsIsDroppedWithoutAnswerOrEvent) {
  auto& s = start();
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(60s);
  EXPECT_TRUE(std::holds_alternative<Dropped>(outcome(s)));
  EXPECT_TRUE(s.pair.host->sent().empty());
  EXPECT_TRUE(env->sessions().empty());
}

TEST_F(Admission_, PakeSkipOnlyEndsAtTheIdleTimeout) {
  auto& s = start();
  runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(s)));
  window_id();
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(30s);
  runtime.block_on(svc_auth::send_pake_skip(s.viewer()));  // does not re-arm
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(29s);
  EXPECT_FALSE(s.host.is_finished());
  env->manual.advance(1s);
  EXPECT_TRUE(is_denied(recv(s)));
}

TEST_F(Admission_, EmptyOldProtocolPasswordIsNotCounted) {
  for (int i = 0; i < 4; ++i) env->throttles().attempts.record_failure(kPeer);
  auto& s = start();
  auth_text(s, "");
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  EXPECT_FALSE(env->throttles().attempts.locked_out(kPeer).has_value());
  env->respond(window_id(), {.allowed = false});
  EXPECT_TRUE(is_denied(recv(s)));
}

TEST_F(Admission_, PermanentPasswordSwitchedOffIsRefusedEvenWhenCorrect) {
  set_permanent(kPermanent);
  for (int i = 0; i < 30; ++i) env->throttles().permanent.note_failure();
  ASSERT_TRUE(env->throttles().permanent.locked());
  auto& old = start();
  auth_text(old, kPermanent);
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(old)));
  auth_text(old, kPermanent);  // also refused in the race
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(old)));
  env->respond(window_id(), {.allowed = false});
  EXPECT_TRUE(is_denied(recv(old)));
  outcome(old);
  EXPECT_TRUE(eventually([&] { return env->windows().empty(); }));
  env->throttles().attempts.clear(kPeer);
  auto& cur = start({.peer = "other", .sid = 3, .key = std::nullopt});
  EXPECT_EQ(pake_with(cur, SecretKind::Permanent, kPermanent), false);
  EXPECT_EQ(recv(cur), svc_auth::HostAuth(svc_auth::NeedSecret{{SecretKind::Otp, SecretKind::Permanent}}));
}

// With the host's guesses of this minute all checked, the right password is
// answered like a wrong one, as the first message and in the race, plain and
// by key exchange, and none of it counts against the peer.
TEST_F(Admission_, SpentGuessBudgetRefusesEvenTheRightPasswordUncheckedAndCountsNothing) {
  for (std::uint32_t i = 0; i < auth::throttle::kGuessesPerWindow; ++i)
    (void)env->throttles().guesses.try_take();
  for (int i = 0; i < 4; ++i) env->throttles().attempts.record_failure(kPeer);  // one more would lock
  auto& s = start();
  auth_text(s, kOtp);
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  const std::uint64_t window = window_id();
  auth_text(s, kOtp);
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(s)));
  EXPECT_EQ(pake_with(s, SecretKind::Otp, kOtp), false);
  EXPECT_EQ(recv(s), svc_auth::HostAuth(svc_auth::NeedSecret{{SecretKind::Otp}}));
  EXPECT_EQ(env->app_state.one_time_password.get(), kOtp);
  EXPECT_FALSE(env->throttles().attempts.locked_out(kPeer).has_value());
  env->respond(window, {.allowed = false});
  EXPECT_TRUE(is_denied(recv(s)));
}

// ---- trust and the approved-peer memory ----

TEST_F(Admission_, TrustedMemberWithoutFullIsAdmittedWithoutWindowAndWithoutFiles) {
  set_unattended(true);
  env->trust[key_of(5)] = account::trust::Peer{.kind = account::trust::Kind::Member, .view_only = false, .full = false};
  for (int i = 0; i < 2; ++i) env->throttles().attempts.record_failure(kPeer);
  auto& s = start({.peer = kPeer, .sid = 7, .key = key_of(5)});
  runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
  EXPECT_TRUE(is_ok(recv(s)));
  auto out = outcome(s);
  ASSERT_TRUE(std::holds_alternative<Admitted>(out));
  const auto& in = std::get<Admitted>(out);
  EXPECT_FALSE(in.view_only);
  EXPECT_TRUE(in.files_blocked);
  EXPECT_FALSE(in.membership.has_value());
  EXPECT_TRUE(env->windows().empty());
  EXPECT_FALSE(env->preauth().check(key_of(5), env->app_state).has_value());
  // Its throttle entry is cleared: four more failures do not lock it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(env->throttles().attempts.record_failure(kPeer));
}

TEST_F(Admission_, GuestModeAsksNoTrust) {
  set_unattended(true);
  env->guest = true;
  env->trust[key_of(5)] = account::trust::Peer{.kind = account::trust::Kind::Account};
  auto& s = start({.peer = kPeer, .sid = 7, .key = key_of(5)});
  runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(s)));
  EXPECT_TRUE(env->trust_asked().empty());
}

TEST_F(Admission_, PreAuthorisedDeviceSkipsEverythingWithinNinetySeconds) {
  env->preauth().approve(key_of(9), 1, true);
  env->preauth().leave(key_of(9), 1);
  env->manual.advance(89s);
  auto& s = start({.peer = kPeer, .sid = 2, .key = key_of(9)});
  runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
  EXPECT_TRUE(is_ok(recv(s)));
  auto out = outcome(s);
  ASSERT_TRUE(std::holds_alternative<Admitted>(out));
  EXPECT_TRUE(std::get<Admitted>(out).view_only);
  ASSERT_TRUE(std::get<Admitted>(out).membership.has_value());
  EXPECT_EQ(std::get<Admitted>(out).membership->sid(), 2u);
  EXPECT_TRUE(env->windows().empty());
  EXPECT_EQ(s.pair.host->sent().size(), 1u);  // Ok and nothing else
}

// ---- session links ----

constexpr const char kLinkId[] = "AbCdEfGhIjKlMnOpQrSt-_";
constexpr const char kSecret[] = "c2VjcmV0LXNlY3JldC0xMg";

class LinkAdmission : public Admission_ {
 protected:
  void add_link(bool ask) {
    auto& store = env->links();
    const auto now = store.now_ms();
    store.add(session_links::Entry{.id = kLinkId, .digest = session_links::digest(kSecret), .expires_at = now + 300000,
                                   .created_at = now, .ask = ask, .url = "https://links.example/j/x",
                                   .secret = std::string(kSecret), .claimed = false});
    env->account = [](const quillory_testing::host_env::AccountCall&) {
      return auth::CallResult(quillory_base::json::Value::object());
    };
  }
  bool link_listed() {
    for (const auto& v : env->links().list())
      if (v.id == kLinkId) return true;
    return false;
  }
  // The link can be claimed (then is returned again).
  bool claimable() {
    auto c = env->links().claim(kSecret);
    if (c) env->links().release(kLinkId, false);
    return c.has_value();
  }
  int spend_notices() {
    int n = 0;
    for (const auto& c : env->calls())
      if (c.method == "POST" && c.path == std::string("/v1/links/") + kLinkId + "/used" && c.body &&
          *c.body == quillory_base::json::Value::object())
        ++n;
    return n;
  }
};

TEST_F(LinkAdmission, LinkWithoutAskAdmitsOnceAndSendsOneSpendNotice) {
  add_link(false);
  auto& s = start({.peer = kPeer, .sid = 7, .key = key_of(3)});
  EXPECT_EQ(pake_with(s, SecretKind::Link, kSecret, kLinkId), true);
  EXPECT_TRUE(is_ok(recv(s)));
  auto out = outcome(s);
  ASSERT_TRUE(std::holds_alternative<Admitted>(out));
  EXPECT_FALSE(std::get<Admitted>(out).view_only);
  EXPECT_FALSE(std::get<Admitted>(out).membership.has_value());  // a link admission is not remembered
  EXPECT_TRUE(env->windows().empty());
  EXPECT_FALSE(link_listed());
  EXPECT_TRUE(eventually([&] { return spend_notices() == 1; }));
  EXPECT_EQ(env->links_events(), 1);
  // A second viewer with the same secret has only an ordinary (wrong) password.
  auto& second = start({.peer = "second", .sid = 8, .key = std::nullopt});
  auth_text(second, kSecret);
  EXPECT_TRUE(std::holds_alternative<svc_auth::NeedPassword>(recv(second)));
  env->respond(window_id(), {.allowed = false});
  EXPECT_TRUE(is_denied(recv(second)));
  EXPECT_EQ(spend_notices(), 1);
}

TEST_F(LinkAdmission, AskingLinkWaitsSixtySecondsThatViewerMessagesDoNotRestart) {
  add_link(true);
  auto& s = start();
  auth_text(s, kSecret);
  const auto id = window_id();
  EXPECT_EQ(env->windows()[id].mode, "link");
  EXPECT_EQ(session_kinds(), std::vector<std::string>{"request/link"});
  EXPECT_FALSE(claimable());  // held by this admission
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(30s);
  auth_text(s, "anything");
  ASSERT_TRUE(env->manual.wait_for_timers(1));
  env->manual.advance(29s);
  EXPECT_FALSE(s.host.is_finished());
  env->manual.advance(1s);
  EXPECT_TRUE(is_denied(recv(s)));
  EXPECT_TRUE(std::holds_alternative<Refused>(outcome(s)));
  EXPECT_TRUE(claimable());  // no answer: returned, not spent
  EXPECT_EQ(spend_notices(), 0);
}

TEST_F(LinkAdmission, AnswersSpendTheLinkAndTheViewerLeavingReturnsIt) {
  struct Case {
    const char* name;
    End end;
    bool admitted;
    bool view_only;
    bool spent;
  };
  const Case cases[] = {
      {"allow", End::Allow, true, false, true},
      {"allow view-only", End::AllowViewOnly, true, true, true},
      {"refuse", End::Refuse, false, false, true},
      {"viewer gone", End::ViewerGone, false, false, false},
      {"prompt dropped", End::PromptDropped, false, false, false},
  };
  std::uint64_t sid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!link_listed()) add_link(true);
    const int notices = spend_notices();
    auto& s = start({.peer = kPeer, .sid = ++sid, .key = std::nullopt});
    EXPECT_EQ(pake_with(s, SecretKind::Link, kSecret, kLinkId), true);
    const auto id = window_id();
    ASSERT_NO_FATAL_FAILURE(end_wait(s, id, c.end));
    auto out = outcome(s);
    if (c.admitted) {
      ASSERT_TRUE(std::holds_alternative<Admitted>(out));
      EXPECT_EQ(std::get<Admitted>(out).view_only, c.view_only);
      EXPECT_TRUE(is_ok(recv(s)));
    } else {
      EXPECT_TRUE(std::holds_alternative<Refused>(out));
    }
    EXPECT_EQ(link_listed(), !c.spent);
    if (!c.spent) EXPECT_TRUE(claimable());
    EXPECT_TRUE(eventually([&] { return spend_notices() == notices + (c.spent ? 1 : 0); }));
    EXPECT_TRUE(eventually([&] { return env->windows().empty(); }));
    EXPECT_EQ(env->prompts(), 0u);
  }
}

TEST_F(LinkAdmission, RevokeDuringTheWaitLeavesNothingToRelease) {
  add_link(true);
  auto& s = start();
  auth_text(s, kSecret);
  const auto id = window_id();
  runtime.block_on(session_links::revoke(*env, kLinkId));
  EXPECT_FALSE(link_listed());
  EXPECT_EQ(env->links_events(), 1);
  env->respond(id, {.allowed = true});
  EXPECT_TRUE(is_ok(recv(s)));
  outcome(s);
  EXPECT_EQ(env->links_events(), 1);  // the later release found nothing
  EXPECT_EQ(spend_notices(), 0);
  ASSERT_EQ(env->calls().size(), 1u);
  EXPECT_EQ(env->calls()[0].method, "DELETE");
}

TEST_F(LinkAdmission, UnknownLinkIdRunsAFailingExchangeAndCountsAWrongGuess) {
  struct Case {
    const char* name;
    int earlier_failures;
    bool denied;
  };
  const Case cases[] = {{"counted", 0, false}, {"locking", 4, true}};
  std::uint64_t sid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env->throttles().attempts.clear(kPeer);
    for (int i = 0; i < c.earlier_failures; ++i) env->throttles().attempts.record_failure(kPeer);
    auto& s = start({.peer = kPeer, .sid = ++sid, .key = std::nullopt});
    EXPECT_EQ(pake_with(s, SecretKind::Link, kSecret, "ZZZZZZZZZZZZZZZZZZZZZZ"), false);
    const auto next = recv(s);
    if (c.denied) {
      EXPECT_TRUE(is_denied(next));
      EXPECT_TRUE(env->windows().empty());
    } else {
      EXPECT_EQ(next, svc_auth::HostAuth(svc_auth::NeedSecret{{SecretKind::Otp}}));
      // One counted failure: three more do not lock, the fourth does.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(env->throttles().attempts.record_failure("192.0.2.7:1"));
      EXPECT_TRUE(env->throttles().attempts.record_failure("192.0.2.7:1"));
      env->throttles().attempts.clear(kPeer);
      env->respond(window_id(), {.allowed = false});
      EXPECT_TRUE(is_denied(recv(s)));
    }
    outcome(s);
    EXPECT_TRUE(eventually([&] { return env->windows().empty(); }));
  }
}

TEST_F(LinkAdmission, WrongLinkExchangeReturnsTheClaim) {
  add_link(true);
  auto& s = start();
  EXPECT_EQ(pake_with(s, SecretKind::Link, "not-the-secret", kLinkId), false);
  EXPECT_EQ(recv(s), svc_auth::HostAuth(svc_auth::NeedSecret{{SecretKind::Otp}}));
  EXPECT_TRUE(claimable());
  env->respond(window_id(), {.allowed = false});
  EXPECT_TRUE(is_denied(recv(s)));
}

TEST_F(LinkAdmission, LinkSecretAsPasswordTakesTheLinkRouteEvenWhenLockedOut) {
  add_link(false);
  for (int i = 0; i < 5; ++i) env->throttles().attempts.record_failure(kPeer);
  auto& s = start();
  auth_text(s, kSecret);
  EXPECT_TRUE(is_ok(recv(s)));
  EXPECT_TRUE(std::holds_alternative<Admitted>(outcome(s)));
}

// ---- cancellation ----

TEST_F(LinkAdmission, CancellingTheSessionTaskAtEachAwaitLeavesNoCountOrSlot) {
  enum class At { FirstMessage, TrustCheck, PakeConfirm, LinkConfirm, Race, LinkApproval, RaceExchange };
  struct Case {
    const char* name;
    At at;
  };
  const Case cases[] = {
      {"first message", At::FirstMessage}, {"trust check", At::TrustCheck},   {"key exchange", At::PakeConfirm},
      {"link exchange", At::LinkConfirm},  {"race", At::Race},                {"link approval", At::LinkApproval},
      {"exchange in the race", At::RaceExchange},
  };
  add_link(true);
  set_unattended(true);
  std::uint64_t sid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env->hold_trust = c.at == At::TrustCheck;
    const auto asked = env->trust_asked().size();
    auto& s = start({.peer = kPeer, .sid = ++sid, .key = key_of(static_cast<std::uint8_t>(sid))});
    std::optional<svc_auth::ClientPake> left_open;  // an exchange the viewer never confirms
    switch (c.at) {
      case At::FirstMessage:
        ASSERT_TRUE(env->manual.wait_for_timers(1));
        break;
      case At::TrustCheck:
        runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
        ASSERT_TRUE(eventually([&] { return env->trust_asked().size() == asked + 1; }));
        break;
      case At::PakeConfirm:
      case At::LinkConfirm: {
        const bool link = c.at == At::LinkConfirm;
        auto started = runtime.block_on(svc_auth::send_pake_start(
            s.viewer(), link ? SecretKind::Link : SecretKind::Otp, link ? kSecret : kOtp, link ? kLinkId : ""));
        ASSERT_TRUE(started.has_value());
        left_open.emplace(std::move(*started));
        EXPECT_TRUE(std::holds_alternative<svc_auth::PakeReply>(recv(s)));
        break;
      }
      case At::Race:
        runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
        window_id();
        break;
      case At::LinkApproval:
        auth_text(s, kSecret);
        window_id();
        break;
      case At::RaceExchange: {
        runtime.block_on(svc_auth::send_pake_skip(s.viewer()));
        window_id();
        EXPECT_TRUE(std::holds_alternative<svc_auth::NeedSecret>(recv(s)));
        auto started = runtime.block_on(svc_auth::send_pake_start(s.viewer(), SecretKind::Otp, kOtp, ""));
        ASSERT_TRUE(started.has_value());
        left_open.emplace(std::move(*started));
        EXPECT_TRUE(std::holds_alternative<svc_auth::PakeReply>(recv(s)));
        break;
      }
    }
    s.host.cancel();
    ASSERT_TRUE(eventually([&] { return s.host.is_finished(); }));
    EXPECT_EQ(env->pending_auth().load(), 0u);
    EXPECT_EQ(env->open_popup_count().load(), 0u);
    EXPECT_EQ(env->prompts(), 0u);
    EXPECT_TRUE(env->windows().empty());
    EXPECT_TRUE(claimable());
    EXPECT_FALSE(env->preauth().check(key_of(static_cast<std::uint8_t>(sid)), env->app_state).has_value());
    EXPECT_EQ(env->app_state.one_time_password.get(), kOtp);
  }
  env->hold_trust = false;
}

TEST_F(LinkAdmission, AMembershipGoesWithTheAdmittedResult) {
  auto& s = start({.peer = kPeer, .sid = 4, .key = key_of(4)});
  EXPECT_EQ(pake_with(s, SecretKind::Otp, kOtp), true);
  EXPECT_TRUE(is_ok(recv(s)));
  {
    auto out = outcome(s);
    ASSERT_TRUE(std::holds_alternative<Admitted>(out));
    EXPECT_TRUE(env->preauth().check(key_of(4), env->app_state).has_value());
  }
  // The session ended: its approval still counts for 90 s, then no more.
  env->manual.advance(90s);
  EXPECT_FALSE(env->preauth().check(key_of(4), env->app_state).has_value());
}

}  // namespace
}  // namespace quillory::host
