#include "app/host/auth/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shared/util/logged_lines_test_support.h"

namespace quillory::auth {
namespace {

using namespace std::chrono_literals;
using quillory_base::rt::ManualClock;
using throttle::Clock;
using throttle::Throttles;

constexpr const char kPeer[] = "192.0.2.7:40000";

// The warnings of the throttles, as "level|message".
struct Warnings : util::test::LoggedLines {
  Warnings() : LoggedLines(64, "%l|%v") {}
};

// Calls `fail` `n` times; the answers in order.
template <class F>
std::vector<bool> repeat(int n, F fail) {
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) out.push_back(fail());
  return out;
}

// `falses` times false, then `last`.
std::vector<bool> answers(int falses, bool last) {
  std::vector<bool> out(static_cast<std::size_t>(falses), false);
  out.push_back(last);
  return out;
}

TEST(ThrottleKey, SocketAddressesKeepTheirIpOtherLabelsStayAsTheyAre) {
  struct Case {
    const char* peer;
    const char* key;
  };
  for (const Case& c : {
           Case{"192.0.2.7:40000", "192.0.2.7"},
           Case{"192.0.2.7:40001", "192.0.2.7"},
           Case{"[2001:db8::1]:7", "2001:db8::1"},
           Case{"[2001:0db8:0::1]:7", "2001:db8::1"},
           Case{"[::ffff:192.0.2.7]:1", "::ffff:192.0.2.7"},
           Case{"123 456 789", "123 456 789"},
           Case{"direct", "direct"},
           Case{"192.0.2.7", "192.0.2.7"},
           Case{"192.0.2.7:70000", "192.0.2.7:70000"},
           Case{"2001:db8::1", "2001:db8::1"},
           Case{"host.example:80", "host.example:80"},
           Case{"", ""},
       }) {
    EXPECT_EQ(throttle::key(c.peer), c.key) << c.peer;
  }
}

TEST(PeerThrottle, FiveFailuresWithinAMinuteLockFor300sThenTheNextCountsOne) {
  ManualClock clock;
  Warnings warnings;
  Throttles t(clock);
  EXPECT_EQ(repeat(5,
                   [&] {
                     clock.advance(12s);
                     return t.attempts.record_failure(kPeer);
                   }),
            answers(4, true));
  EXPECT_EQ(t.attempts.locked_out(kPeer), Clock::duration(300s));
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{"warning|auth throttle: peer locked out failures=5"});
  clock.advance(299s);
  EXPECT_EQ(t.attempts.locked_out(kPeer), Clock::duration(1s));
  clock.advance(1s);
  EXPECT_EQ(t.attempts.locked_out(kPeer), std::nullopt);
  // The lock has run out: a new run of five starts.
  EXPECT_EQ(repeat(5, [&] { return t.attempts.record_failure(kPeer); }), answers(4, true));
}

TEST(PeerThrottle, FailuresMoreThan600sApartNeverLockExactly600sStillCounts) {
  struct Case {
    Clock::duration gap;
    std::vector<bool> answers;
  };
  for (const Case& c : {Case{601s, answers(9, false)}, Case{600s, answers(4, true)}}) {
    ManualClock clock;
    Throttles t(clock);
    const auto got = repeat(static_cast<int>(c.answers.size()), [&] {
      clock.advance(c.gap);
      return t.attempts.record_failure(kPeer);
    });
    EXPECT_EQ(got, c.answers) << std::chrono::duration_cast<std::chrono::seconds>(c.gap).count();
  }
}

TEST(PeerThrottle, AFailureDuringALockExtendsItTo300sFromThatFailure) {
  ManualClock clock;
  Throttles t(clock);
  (void)repeat(5, [&] { return t.attempts.record_failure(kPeer); });
  clock.advance(200s);
  EXPECT_EQ(t.attempts.locked_out(kPeer), Clock::duration(100s));
  EXPECT_TRUE(t.attempts.record_failure(kPeer));  // the sixth
  EXPECT_EQ(t.attempts.locked_out(kPeer), Clock::duration(300s));
  clock.advance(299s);
  EXPECT_EQ(t.attempts.locked_out(kPeer), Clock::duration(1s));
}

TEST(PeerThrottle, PortsOfOneAddressShareACounterOtherLabelsHaveTheirOwn) {
  ManualClock clock;
  Throttles t(clock);
  for (const char* peer :
       {"192.0.2.7:40000", "192.0.2.7:40001", "123 456 789", "192.0.2.7:40002", "192.0.2.7:40000"}) {
    EXPECT_FALSE(t.attempts.record_failure(peer));
  }
  EXPECT_FALSE(t.attempts.record_failure("192.0.2.8:40000"));
  EXPECT_TRUE(t.attempts.record_failure("192.0.2.7:1"));  // the fifth of 192.0.2.7
  EXPECT_TRUE(t.attempts.locked_out("192.0.2.7:40001"));
  EXPECT_FALSE(t.attempts.locked_out("123 456 789"));
  EXPECT_FALSE(t.attempts.locked_out("192.0.2.8:40000"));
  t.attempts.clear("192.0.2.7:9");  // admitted on another port
  EXPECT_FALSE(t.attempts.locked_out("192.0.2.7:40000"));
  EXPECT_FALSE(t.attempts.record_failure("192.0.2.7:40000"));
}

// A peer whose latest failure lies more than 600 s back is dropped when the
// table is touched; its next failure counts as it would have: from 1.
TEST(PeerThrottle, PrunedEntriesBehaveLikeStaleOnes) {
  struct Case {
    const char* name;
    int failures_before;
    Clock::duration pause;
    bool pruned;
    std::vector<bool> after;  // the next five failures
  };
  for (const Case& c : {
           Case{"four, then a long pause", 4, 601s, true, answers(4, true)},
           Case{"locked, then a long pause", 5, 601s, true, answers(4, true)},
           Case{"four, then exactly the window", 4, 600s, false, {true, true, true, true, true}},
           Case{"locked, lock run out, inside the window", 5, 300s, false, answers(4, true)},
       }) {
    ManualClock clock;
    Throttles t(clock);
    for (int i = 0; i < c.failures_before; ++i) (void)t.attempts.record_failure(kPeer);
    (void)t.attempts.record_failure("123 456 789");
    clock.advance(c.pause);
    EXPECT_EQ(t.attempts.locked_out("direct"), std::nullopt) << c.name;  // touches the table
    EXPECT_EQ(t.attempts.size(), c.pruned ? 0u : 2u) << c.name;
    EXPECT_EQ(repeat(5, [&] { return t.attempts.record_failure(kPeer); }), c.after) << c.name;
  }
}

TEST(PeerThrottle, AFloodOfDistinctPeersIsForgottenAfterTheWindow) {
  ManualClock clock;
  Throttles t(clock);
  for (int i = 0; i < 1000; ++i) {
    (void)t.attempts.record_failure("198.51.100." + std::to_string(i % 250) + ":" +
                                    std::to_string(40000 + i));
  }
  for (int i = 0; i < 1000; ++i) (void)t.attempts.record_failure("peer-" + std::to_string(i));
  EXPECT_EQ(t.attempts.size(), 1250u);
  clock.advance(601s);
  (void)t.attempts.record_failure(kPeer);
  EXPECT_EQ(t.attempts.size(), 1u);
}

TEST(GlobalThrottle, TwentyFailuresRotateOnceTwentyMoreWithinTheCooldownOnlyWarn) {
  ManualClock clock;
  Warnings warnings;
  Throttles t(clock);
  EXPECT_EQ(repeat(20, [&] { return t.global_failures.note_failure(); }), answers(19, true));
  EXPECT_EQ(repeat(20,
                   [&] {
                     clock.advance(2s);
                     return t.global_failures.note_failure();
                   }),
            std::vector<bool>(20, false));
  EXPECT_EQ(warnings.lines(),
            (std::vector<std::string>{
                "warning|auth throttle: global wrong-guess limit — rotating one-time password",
                "warning|auth throttle: global wrong-guess limit reached but rotation suppressed (cooldown "
                "active — "
                "C9 protection); attacker batch consumed, OTP unchanged",
            }));
  // The suppressed batch restarted the count: twenty more, past the cooldown, rotate.
  clock.advance(20s);
  EXPECT_EQ(repeat(20, [&] { return t.global_failures.note_failure(); }), answers(19, true));
}

TEST(GlobalThrottle, ACountOlderThanTheWindowRestarts) {
  ManualClock clock;
  Throttles t(clock);
  EXPECT_EQ(repeat(19, [&] { return t.global_failures.note_failure(); }), answers(18, false));
  clock.advance(601s);
  EXPECT_EQ(repeat(20, [&] { return t.global_failures.note_failure(); }), answers(19, true));
}

TEST(PermanentThrottle, ThirtyFailuresSwitchItOffFor900sUncountedMeanwhile) {
  ManualClock clock;
  Warnings warnings;
  Throttles t(clock);
  EXPECT_EQ(repeat(30, [&] { return t.permanent.note_failure(); }), answers(29, true));
  EXPECT_TRUE(t.permanent.locked());
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{"warning|auth throttle: too many wrong passwords — "
                                                       "the permanent connect password is off for 15 min"});
  EXPECT_EQ(repeat(50,
                   [&] {
                     clock.advance(17s);  // 850 s in all
                     return t.permanent.note_failure();
                   }),
            answers(49, false));
  clock.advance(49s);
  EXPECT_TRUE(t.permanent.locked());
  clock.advance(1s);  // 900 s
  EXPECT_FALSE(t.permanent.locked());
  // The first failure after the off time counts 1: thirty more switch it off again.
  EXPECT_EQ(repeat(30, [&] { return t.permanent.note_failure(); }), answers(29, true));
}

TEST(GuessBudget, ThirtyChecksInAnyMinuteThenRefusalsWarnedOncePerMinute) {
  ManualClock clock;
  Warnings warnings;
  Throttles t(clock);
  auto take = [&] { return t.guesses.try_take(); };
  std::vector<bool> thirty_then_refused(30, true);
  thirty_then_refused.push_back(false);
  EXPECT_EQ(repeat(31, take), thirty_then_refused);
  clock.advance(30s);
  EXPECT_EQ(repeat(5, take), std::vector<bool>(5, false));
  const std::string warning =
      "warning|auth throttle: host-wide guess limit reached — refusing guesses unchecked";
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{warning + " refused=1"});
  clock.advance(30s);  // the thirty are exactly a minute old: they still count
  EXPECT_FALSE(take());
  EXPECT_EQ(warnings.lines(), (std::vector<std::string>{warning + " refused=1", warning + " refused=6"}));
  clock.advance(1ns);
  EXPECT_EQ(repeat(31, take), thirty_then_refused);
  EXPECT_EQ(warnings.lines().size(), 2u);  // the last warning is not a minute old
}

TEST(PermanentThrottle, ACountOlderThanTheWindowRestarts) {
  ManualClock clock;
  Throttles t(clock);
  EXPECT_EQ(repeat(29, [&] { return t.permanent.note_failure(); }), answers(28, false));
  clock.advance(601s);
  EXPECT_EQ(repeat(30, [&] { return t.permanent.note_failure(); }), answers(29, true));
  EXPECT_TRUE(t.permanent.locked());
}

// The effects as a test sees them.
struct Recorded {
  std::string permanent_password;
  int rotations = 0;
  int alerts = 0;
  int config_reads = 0;

  FailureEffects effects() {
    return FailureEffects{
        .permanent_password =
            [this] {
              ++config_reads;
              return permanent_password;
            },
        .rotate_session_password = [this] { ++rotations; },
        .alert_permanent_locked = [this] { ++alerts; },
    };
  }
};

TEST(CountWrongGuess, CountsEachTableAsTheAttemptsKindAndTheSettingsSay) {
  struct Case {
    SecretKind kind;
    const char* permanent_password;
    bool permanent_counted;
  };
  for (const Case& c : {
           Case{SecretKind::Permanent, "hunter2", true},
           Case{SecretKind::Permanent, "", false},
           Case{SecretKind::Otp, "hunter2", false},
           Case{SecretKind::Link, "hunter2", false},
       }) {
    ManualClock clock;
    Throttles t(clock);
    Recorded r{.permanent_password = c.permanent_password};
    const auto effects = r.effects();
    const auto locked = repeat(30, [&] {
      clock.advance(1s);
      return count_wrong_guess(t, effects, kPeer, c.kind);
    });
    std::vector<bool> want = answers(4, true);
    want.resize(30, true);  // each failure during the lock extends it
    EXPECT_EQ(locked, want);
    EXPECT_EQ(r.rotations, 1);  // at the twentieth
    EXPECT_EQ(r.alerts, c.permanent_counted ? 1 : 0);
    EXPECT_EQ(t.permanent.locked(), c.permanent_counted);
    EXPECT_TRUE(t.attempts.locked_out(kPeer));
  }
}

TEST(CountWrongGuess, DifferentPeersAreNotLockedByEachOther) {
  ManualClock clock;
  Throttles t(clock);
  Recorded r;
  const auto effects = r.effects();
  for (int i = 0; i < 25; ++i) {
    EXPECT_FALSE(count_wrong_guess(t, effects, "198.51.100." + std::to_string(i) + ":5", SecretKind::Otp));
  }
  EXPECT_EQ(r.rotations, 1);
}

TEST(NotePermanentFailureAndAlert, AlertsOnlyOnTheSwitchOff) {
  ManualClock clock;
  Throttles t(clock);
  Recorded r;
  const auto effects = r.effects();
  EXPECT_EQ(repeat(35, [&] { return note_permanent_failure_and_alert(t, effects); }), [] {
    auto want = answers(29, true);
    want.resize(35, false);
    return want;
  }());
  EXPECT_EQ(r.alerts, 1);
  EXPECT_EQ(r.config_reads, 0);
}

TEST(SecretKinds, OtpAlwaysPermanentWhenSet) {
  EXPECT_EQ(secret_kinds(""), std::vector<SecretKind>{SecretKind::Otp});
  EXPECT_EQ(secret_kinds("hunter2"), (std::vector<SecretKind>{SecretKind::Otp, SecretKind::Permanent}));
}

TEST(SecretEq, IsTheStateComparison) {
  EXPECT_TRUE(secret_eq("", ""));
  EXPECT_TRUE(secret_eq("hunter2", "hunter2"));
  EXPECT_FALSE(secret_eq("hunter2", "hunter3"));
  EXPECT_FALSE(secret_eq("hunter2", "hunter22"));
}

}  // namespace
}  // namespace quillory::auth
