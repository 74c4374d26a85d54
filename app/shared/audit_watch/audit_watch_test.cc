#include "app/shared/audit_watch/audit_watch.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/audit.h"
#include "app/shared/state/state.h"
#include "app/shared/audit_watch/audit_watch_test_support.h"
#include "testing/account/account_app.h"
#include "base/short_names.h"

namespace {

namespace audit = quillory::account::audit;
namespace watch = quillory::audit_watch;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountApp;
using namespace std::chrono_literals;

class AuditWatch : public ::testing::Test {
 protected:
  // The records made since the last call, oldest first.
  std::vector<audit::Entry> take() { return watched_.take(); }
  std::vector<std::string> kinds() {
    std::vector<std::string> k;
    for (const auto& e : take()) k.push_back(e.kind);
    return k;
  }
  void session(std::string_view kind, std::uint64_t sid, std::string_view peer = "viewer-1",
               std::string_view detail = "") {
    book().on_event("session", json::write(json::Value{{"kind", kind}, {"peer", peer}, {"sid", sid}, {"detail", detail}}));
  }
  void fs(std::uint64_t sid, std::string_view kind = "get") {
    book().on_event("fs-access", json::write(json::Value{{"sid", sid}, {"peer", "viewer-1"}, {"kind", kind}, {"path", "/home/u/a"}}));
  }
  void name_peer(const std::string& id, const std::string& name) {
    std::lock_guard lock(app.state.peer_profiles_mu);
    app.state.peer_profiles[id].name = name;
  }

  // The app state's watch, which the test drives.
  watch::Watch& book() { return *app.state.audit_watch; }

  AccountApp app;
  watch::test::WatchedAccount watched_{app};
};

TEST_F(AuditWatch, ASessionEventWithoutAUsableSidDoesNothing) {
  for (const char* payload : {R"({"kind": "connected", "peer": "p", "sid": 0})", R"({"kind": "connected", "peer": "p"})",
                              R"({"kind": "connected", "peer": "p", "sid": -4})", "not json"}) {
    book().on_event("session", payload);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(book().host_peer(0));
}

TEST_F(AuditWatch, AHostedSessionRecordsItsStartAndItsEndWithDurationModeAndALateName) {
  session("connected", 7);
  app.clock.advance(5s);
  {
    auto info = quillory::state::ConnInfo::admitted("viewer-1", false, false);
    info.mode = quillory::state::ConnMode::Game;
    std::lock_guard lock(app.state.connections_mu);
    app.state.connections.emplace(7, std::move(info));
  }
  name_peer("viewer-1", "Ada");
  session("stream", 7);
  session("disconnected", 7);
  const auto e = take();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, "session_start");
  EXPECT_EQ(e[0].peer_id, "viewer-1");
  EXPECT_EQ(e[0].peer_name, "");
  EXPECT_EQ(e[0].direction, "in");
  EXPECT_EQ(e[0].detail, json::Value::object());
  EXPECT_EQ(e[1].kind, "session_end");
  EXPECT_EQ(e[1].peer_name, "Ada");
  EXPECT_EQ(e[1].duration_ms, 5000u);
  EXPECT_EQ(e[1].detail, (json::Value{{"mode", "game"}}));
  session("disconnected", 7);  // no longer booked
  EXPECT_TRUE(take().empty());
}

TEST_F(AuditWatch, TheFileBrowserIsRecordedTwentyTimesAMinuteAndTheRestCounted) {
  session("connected", 3);
  (void)take();
  for (int i = 0; i < 25; ++i) fs(3, i == 0 ? "list" : "get");
  auto e = take();
  ASSERT_EQ(e.size(), 20u);
  EXPECT_EQ(e[0].detail, (json::Value{{"op", "list"}, {"path", "/home/u/a"}}));
  app.clock.advance(watch::kFsWindow);
  fs(3, "denied");
  e = take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].detail, (json::Value{{"op", "denied"}, {"path", "/home/u/a"}, {"skipped", 5}}));

  // Skipped ones that no later access reports go with the session's end.
  for (int i = 0; i < 22; ++i) fs(3);
  (void)take();
  session("disconnected", 3);
  e = take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].detail, (json::Value{{"fs_skipped", 3}, {"mode", "remote"}}));

  fs(99);  // not booked: recorded without a peer and without a limit
  e = take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].peer_id, "");
}

TEST_F(AuditWatch, PrivacyAndViewOnlyAreRecordedOnlyWhenTheyChange) {
  session("connected", 4);
  (void)take();
  for (bool on : {false, true, true, false}) book().host_privacy(4, on);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"privacy_on", "privacy_off"}));
  book().view_only(4, false);
  book().view_only(4, true);
  book().view_only(5, true);  // not booked
  const auto e = take();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, "view_only");
  EXPECT_EQ(e[0].detail, (json::Value{{"on", true}}));

  book().play_started(11, " desk-2 ", false);
  (void)take();
  for (bool on : {false, true, true, false}) {
    book().on_event("play-privacy", json::write(json::Value::array({11, on})));
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"privacy_on", "privacy_off"}));
}

TEST_F(AuditWatch, AReceivedFileBelongsToAViewedPlayOrAHostedPeer) {
  session("connected", 5, "777");
  book().play_started(9, "desk", false);
  (void)take();
  const std::string long_name(300, 'f');
  struct Case {
    json::Value payload;
    std::optional<std::string> direction;  // none: nothing recorded
    std::string peer_id;
  };
  const std::vector<Case> cases = {
      {{{"ok", false}, {"name", "a"}, {"peer", "9"}}, std::nullopt, ""},
      {{{"name", "a"}, {"peer", "9"}}, std::nullopt, ""},
      {{{"ok", true}, {"name", long_name}, {"peer", "+9"}, {"bytes", 12}}, "out", "desk"},
      {{{"ok", true}, {"name", "b"}, {"peer", "777"}}, "in", "777"},
      {{{"ok", true}, {"name", "c"}, {"peer", "stranger"}}, "in", "stranger"},
  };
  for (const auto& c : cases) {
    book().on_event("file-recv", json::write(c.payload));
    const auto e = take();
    if (!c.direction) {
      EXPECT_TRUE(e.empty()) << c.payload;
      continue;
    }
    ASSERT_EQ(e.size(), 1u) << c.payload;
    EXPECT_EQ(e[0].direction, *c.direction) << c.payload;
    EXPECT_EQ(e[0].peer_id, c.peer_id) << c.payload;
  }
  const auto all = book().audit_queue().queued();
  EXPECT_EQ(all[all.size() - 3].detail, (json::Value{{"name", std::string(255, 'f')}, {"size", 12}}));
}

TEST_F(AuditWatch, RestartsAndTerminalsCarryTheirDetails) {
  session("connected", 6);
  (void)take();
  session("restart", 6, "viewer-1", "");
  session("restart", 6, "viewer-1", std::string(300, 'e'));
  book().on_event("terminal-access", R"({"kind": "open", "term": 2, "peer": "viewer-1", "sid": 6})");
  book().on_event("terminal-access", R"({"kind": "close", "term": 2, "peer": "viewer-1", "sid": 6})");
  book().on_event("terminal-access", R"({"kind": "refused", "term": 3, "peer": "viewer-1", "sid": 6})");
  const auto e = take();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].detail, (json::Value{{"ok", true}, {"error", ""}}));
  EXPECT_EQ(e[1].detail, (json::Value{{"ok", false}, {"error", std::string(256, 'e')}}));
  EXPECT_EQ(e[2].detail, (json::Value{{"term", 2}}));
  EXPECT_EQ(e[3].detail, (json::Value{{"term", 2}, {"reason", ""}}));
}

TEST_F(AuditWatch, AViewedSessionGetsItsNameAndEndsOnce) {
  book().play_started(12, "  office  ", true);
  book().on_event("peer-name", R"(["12", "Office PC"])");
  book().file_sent(12, "notes.txt", 40);
  app.clock.advance(2s);
  book().play_ended(12, false);
  book().on_event("play-ended", "12");  // after the stop command: already closed
  const auto e = take();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].peer_id, "office");
  EXPECT_EQ(e[0].detail, (json::Value{{"mode", "game"}}));
  EXPECT_EQ(e[1].kind, "file_sent");
  EXPECT_EQ(e[1].peer_name, "Office PC");
  EXPECT_EQ(e[1].detail, (json::Value{{"name", "notes.txt"}, {"size", 40}}));
  EXPECT_EQ(e[2].duration_ms, 2000u);
  EXPECT_EQ(e[2].direction, "out");
}

TEST_F(AuditWatch, AtExitEveryBookedSessionEndsAndTheQueueIsWritten) {
  session("connected", 1, "a");
  session("connected", 2, "b");
  book().play_started(3, "c", false);
  (void)take();
  book().app_exit();
  const auto e = take();
  ASSERT_EQ(e.size(), 3u);
  for (const auto& entry : e) {
    EXPECT_EQ(entry.kind, "session_end");
    EXPECT_EQ(entry.detail["app_exit"], true);
  }
  EXPECT_TRUE(std::filesystem::exists(app.config_dir() / "audit_queue.json"));
  EXPECT_EQ(audit::read_entries([&] {
              std::ifstream in(app.config_dir() / "audit_queue.json");
              return std::string(std::istreambuf_iterator<char>(in), {});
            }())->size(),
            book().audit_queue().queued().size());
}

TEST_F(AuditWatch, SignedOutTheBookFollowsButNothingIsRecorded) {
  app.set_account("");
  session("connected", 8, "p");
  EXPECT_TRUE(book().host_peer(8));
  EXPECT_TRUE(book().audit_queue().queued().empty());
}

// Each app state keeps its own book: what one watch booked, another does not
// know, and another's exit ends none of it.
TEST_F(AuditWatch, EachStateBooksOnlyItsOwnSessions) {
  quillory::state::AppState other;
  watch::Watch other_watch{app.account, other};
  other.audit_watch = &other_watch;
  session("connected", 7);
  book().play_started(3, "peer-3", false);
  take();
  EXPECT_FALSE(other_watch.host_peer(7));
  EXPECT_FALSE(other_watch.client_peer(3));
  other_watch.app_exit();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(book().host_peer(7));
  EXPECT_TRUE(book().client_peer(3));
}

// Each watch records into the audit queue it owns: another app's records
// are not in this app's queue, nor this app's in the other's.
TEST(AuditWatchQueue, EachWatchRecordsIntoItsOwnQueue) {
  // Before the app, so that it outlives the runtime its queue's uploader
  // may run on.
  quillory::account::Account other_account;  // signed in as its own user
  other_account.with_inner([](quillory::account::Inner& in) {
    in.file.token = quillory::account::Secret("sess-other");
    in.file.user = quillory::account::User{.id = "u-2", .email = "b@example.test", .name = std::nullopt};
  });
  quillory::state::AppState other;
  watch::Watch other_watch{other_account, other};
  AccountApp app;
  watch::test::WatchedAccount watched{app};
  app.state.audit_watch->play_started(1, "mine", false);
  other_watch.play_started(2, "theirs", true);
  const auto mine = watched.take();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].peer_id, "mine");
  const auto theirs = other_watch.audit_queue().queued();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].peer_id, "theirs");
}

}  // namespace
