#include "app/host/auth/preauth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/state/state.h"
#include "base/rt/test_support.h"

namespace quillory::auth::preauth {
namespace {

using namespace std::chrono_literals;
using quillory_base::rt::LockRuleBreach;
using quillory_base::rt::ManualClock;
using quillory_base::rt::test_support::LockRuleRecorder;

PeerKey key_of(std::uint8_t n) {
  PeerKey k{};
  k.fill(n);
  return k;
}

const PeerKey kAlice = key_of(1);
const PeerKey kBob = key_of(2);

// A table on a manual clock with its own connection records.
struct Fixture {
  ManualClock clock;
  Table table{clock};
  state::AppState app;

  std::optional<bool> check(const PeerKey& key) { return table.check(key, app); }

  void set_record(std::uint64_t sid, bool view_only) {
    std::lock_guard lock(app.connections_mu);
    app.connections.insert_or_assign(sid, state::ConnInfo::admitted("111 222 333", view_only, false));
  }
};

TEST(PreauthApproval, CountsForWholeSecondsBelowNinety) {
  struct Case {
    ManualClock::duration elapsed;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {0s, false},         {1s, false},         {89s, false},       {89s + 999ms, false},
      {90s, std::nullopt}, {91s, std::nullopt}, {1h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count());
    Fixture f;
    f.table.approve(kAlice, 7, false);
    f.table.leave(kAlice, 7);  // no live session: only the approval speaks
    f.clock.advance(c.elapsed);
    EXPECT_EQ(f.check(kAlice), c.expected);
    EXPECT_EQ(f.check(kBob), std::nullopt);
  }
}

TEST(PreauthApproval, ViewOnlyApprovalMakesFollowUpsViewOnly) {
  Fixture f;
  f.table.approve(kAlice, 7, true);
  f.table.leave(kAlice, 7);
  f.clock.advance(89s);
  EXPECT_EQ(f.check(kAlice), true);

  // With a live full-control session the approval's flag is still ORed in.
  Fixture g;
  g.table.approve(kAlice, 7, true);
  g.table.join(kAlice, 8, false);
  g.table.leave(kAlice, 7);
  EXPECT_EQ(g.check(kAlice), true);
  g.clock.advance(90s);
  EXPECT_EQ(g.check(kAlice), false);  // aged out: only the live session counts
}

TEST(PreauthSessions, ViewOnlyIsTheOrOverLiveSessionsReadFromTheirRecords) {
  // Each session: its stored flag, and its connection record's flag if it has one.
  struct Session {
    bool stored;
    std::optional<bool> record;
  };
  struct Case {
    std::string name;
    std::vector<Session> sessions;
    bool expected;
  };
  const Case cases[] = {
      {"one full-control session", {{false, false}}, false},
      {"record switched to view-only after admission", {{false, true}}, true},
      {"record switched back to full control", {{true, false}}, false},
      {"no record: the stored flag", {{true, std::nullopt}}, true},
      {"no record, stored full control", {{false, std::nullopt}}, false},
      {"two sessions, one view-only", {{false, false}, {true, true}}, true},
      {"two sessions, the second's record view-only", {{false, false}, {false, true}}, true},
      {"two full-control sessions", {{false, false}, {false, std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::uint64_t sid = 10;
    for (const auto& s : c.sessions) {
      f.table.join(kAlice, sid, s.stored);
      if (s.record) f.set_record(sid, *s.record);
      ++sid;
    }
    f.clock.advance(1h);  // long past any approval: the sessions alone answer
    EXPECT_EQ(f.check(kAlice), c.expected);
    EXPECT_EQ(f.check(kBob), std::nullopt);
  }
}

TEST(PreauthSessions, JoinOverwritesTheSessionsFlag) {
  Fixture f;
  f.table.join(kAlice, 3, true);
  EXPECT_EQ(f.check(kAlice), true);
  f.table.join(kAlice, 3, false);
  EXPECT_EQ(f.check(kAlice), false);
}

TEST(PreauthSessions, JoinDoesNotRefreshTheApproval) {
  Fixture f;
  f.table.approve(kAlice, 1, false);
  f.clock.advance(60s);
  f.table.join(kAlice, 2, false);
  f.table.leave(kAlice, 1);
  f.table.leave(kAlice, 2);
  f.clock.advance(29s);  // 89 s after the approval
  EXPECT_EQ(f.check(kAlice), false);
  f.clock.advance(1s);  // 90 s after it, 30 s after the join
  EXPECT_EQ(f.check(kAlice), std::nullopt);
}

TEST(PreauthSessions, ALaterApprovalReplacesTheOlder) {
  Fixture f;
  f.table.approve(kAlice, 1, true);
  f.clock.advance(60s);
  f.table.approve(kAlice, 2, false);
  f.table.leave(kAlice, 1);
  f.table.leave(kAlice, 2);
  f.clock.advance(89s);
  EXPECT_EQ(f.check(kAlice), false);  // the newer flag, the newer instant
  f.clock.advance(1s);
  EXPECT_EQ(f.check(kAlice), std::nullopt);
}

TEST(PreauthLeave, LastSessionLeavingKeepsTheApprovalUntilItAges) {
  Fixture f;
  f.table.approve(kAlice, 1, false);
  f.clock.advance(30s);
  f.table.leave(kAlice, 1);
  EXPECT_EQ(f.check(kAlice), false);
  f.clock.advance(59s);
  EXPECT_EQ(f.check(kAlice), false);
  f.clock.advance(1s);  // 60 s after the leave
  EXPECT_EQ(f.check(kAlice), std::nullopt);
}

TEST(PreauthLeave, OtherSessionsOfTheKeyStayAndUnknownOnesChangeNothing) {
  Fixture f;
  f.table.join(kAlice, 1, true);
  f.table.join(kAlice, 2, false);
  f.table.leave(kAlice, 9);  // not listed
  f.table.leave(kBob, 1);    // listed, but under another key
  EXPECT_EQ(f.check(kAlice), true);
  f.table.leave(kAlice, 1);
  EXPECT_EQ(f.check(kAlice), false);
  f.table.leave(kAlice, 2);
  EXPECT_EQ(f.check(kAlice), std::nullopt);
}

TEST(PreauthRevoke, ForgetsTheWholeKeyAndItsApproval) {
  Fixture f;
  f.table.approve(kAlice, 1, false);
  f.table.join(kAlice, 2, false);
  f.table.approve(kBob, 3, true);
  f.table.revoke(2);
  EXPECT_EQ(f.check(kAlice), std::nullopt);  // the fresh approval went too
  EXPECT_EQ(f.check(kBob), true);            // other keys untouched
  f.table.leave(kAlice, 1);                  // the other session ending later is harmless
  EXPECT_EQ(f.check(kAlice), std::nullopt);
}

TEST(PreauthRevoke, UnknownSessionChangesNothing) {
  Fixture f;
  f.table.approve(kAlice, 1, false);
  f.table.approve(kBob, 2, true);
  f.table.leave(kBob, 2);
  f.table.revoke(99);
  EXPECT_EQ(f.check(kAlice), false);
  EXPECT_EQ(f.check(kBob), true);
}

TEST(PreauthRestrict, WithdrawsTheApprovalAndKeepsTheSessionViewOnly) {
  Fixture f;
  f.table.approve(kAlice, 1, false);
  f.table.join(kAlice, 2, false);
  f.table.approve(kBob, 3, false);
  f.table.restrict(1);
  EXPECT_EQ(f.check(kAlice), true);  // still listed, now view-only
  EXPECT_EQ(f.check(kBob), false);   // other keys untouched
  f.table.leave(kAlice, 1);
  EXPECT_EQ(f.check(kAlice), false);  // only the full-control session is left
  f.table.leave(kAlice, 2);
  EXPECT_EQ(f.check(kAlice), std::nullopt);  // no approval to fall back on
}

TEST(PreauthRestrict, UnknownSessionChangesNothing) {
  Fixture f;
  f.table.approve(kAlice, 1, false);
  f.table.leave(kAlice, 1);
  f.table.restrict(1);  // no longer listed: the approval stays
  EXPECT_EQ(f.check(kAlice), false);
}

TEST(PreauthClear, EmptiesBothMapsAndIsFineWhenEmpty) {
  Fixture f;
  f.table.clear_all();  // nothing to clear
  EXPECT_EQ(f.check(kAlice), std::nullopt);
  f.table.approve(kAlice, 1, false);
  f.table.join(kBob, 2, true);
  f.table.approve(kBob, 3, false);
  f.table.leave(kBob, 3);
  f.table.clear_all();
  EXPECT_EQ(f.check(kAlice), std::nullopt);
  EXPECT_EQ(f.check(kBob), std::nullopt);
}

TEST(PreauthLocks, CheckTakesOnlyOneCountedLockAtATime) {
  LockRuleRecorder breaches;
  Fixture f;
  f.table.join(kAlice, 1, false);
  f.table.join(kAlice, 2, false);
  f.set_record(2, true);
  EXPECT_EQ(f.check(kAlice), true);
  EXPECT_EQ(breaches.count(LockRuleBreach::SecondLock), 0);
}

// The app's table is its host environment's, on the real clock; every
// operation reads and changes that one table.
TEST(PreauthShared, ATableOnTheRealClockServesEveryCaller) {
  state::AppState app;
  Table table;
  table.clear_all();  // with no sessions at all
  EXPECT_EQ(table.check(kAlice, app), std::nullopt);
  table.join(kAlice, 1, false);
  {
    std::lock_guard lock(app.connections_mu);
    app.connections.emplace(1, state::ConnInfo::admitted("111 222 333", true, false));
  }
  EXPECT_EQ(table.check(kAlice, app), true);
  table.restrict(1);
  table.revoke(1);
  EXPECT_EQ(table.check(kAlice, app), std::nullopt);
  table.approve(kBob, 2, false);
  EXPECT_EQ(table.check(kBob, app), false);
  table.leave(kBob, 2);
  table.clear_all();
  EXPECT_EQ(table.check(kBob, app), std::nullopt);
}

}  // namespace
}  // namespace quillory::auth::preauth
