#include "app/shared/account/audit.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/account/account_app.h"
#include "testing/account/audit_routes.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace {

namespace account = quillory::account;
namespace audit = quillory::account::audit;
using namespace quillory_base::short_names;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;
using quillory_testing::slurp;
using namespace std::chrono_literals;

audit::Entry entry(std::string id, std::string kind = "session_start") {
  return {.id = std::move(id), .at = "2026-01-02T03:04:05.678Z", .kind = std::move(kind), .peer_name = "",
          .peer_id = "", .direction = "", .duration_ms = std::nullopt, .detail = json::Value::object(), .user = "u-1"};
}

// ---- the pure parts

TEST(AuditCut, ControlsGoAndTheCountIsInCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"peer\n\tid", 64, "peerid"},
      {std::string(200, 'a'), 128, std::string(128, 'a')},
      {"a\u0085b\x7f" "c", 64, "abc"},  // C1 controls and DEL
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit::cut(c.in, c.n), c.out) << c.in;
}

TEST(AuditCut, BytesStopBeforeASplitCharacter) {
  const std::string text = std::string(255, 'x') + "\u00e9" + std::string(44, 'y');  // é spans bytes 256 and 257
  EXPECT_EQ(audit::cut_bytes(text, 256), std::string(255, 'x'));
  EXPECT_EQ(audit::cut_bytes(std::string(70, 'k'), 64), std::string(64, 'k'));
}

TEST(AuditFitDetail, AtTheLimitStaysWholeAndOneByteMoreLosesTheLargestMember) {
  // {"a":"<n x>","b":"<m y>"}: 15 bytes of syntax around the two texts.
  auto make = [](std::size_t a, std::size_t b) {
    return json::Value{{"a", std::string(a, 'x')}, {"b", std::string(b, 'y')}};
  };
  auto exact = make(1000, 985);
  ASSERT_EQ(json::write(exact).size(), 2000u);
  audit::fit_detail(exact);
  EXPECT_EQ(exact, make(1000, 985));

  auto over = make(1001, 985);
  ASSERT_EQ(json::write(over).size(), 2001u);
  audit::fit_detail(over);
  EXPECT_EQ(over, (json::Value{{"b", std::string(985, 'y')}, {"cut", true}}));

  auto tie = make(1000, 1000);  // equal sums: the key that sorts last goes
  audit::fit_detail(tie);
  EXPECT_EQ(tie, (json::Value{{"a", std::string(1000, 'x')}, {"cut", true}}));
}

TEST(AuditDoneIds, TheAnswerDecidesWhatLeavesTheQueue) {
  std::vector<audit::Entry> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(entry("id" + std::to_string(i)));
  std::set<std::string> all;
  for (const auto& e : batch) all.insert(e.id);
  auto refused = [](std::uint16_t status, json::Value body) {
    return std::expected<json::Value, account::api::ApiError>(
        std::unexpect, account::api::ServerError{.message = "no", .body = std::move(body), .status = status});
  };
  struct Case {
    const char* name;
    std::expected<json::Value, account::api::ApiError> answer;
    std::optional<std::set<std::string>> done;  // none: the batch stays
  };
  const std::vector<Case> cases = {
      {"200 with any body", json::Value("ok"), all},
      {"400 index 3", refused(400, {{"index", 3}, {"detail", "bad kind"}}), std::set<std::string>{"id3"}},
      {"400 index at the length", refused(400, {{"index", 100}}), all},
      {"400 index as text", refused(400, {{"index", "3"}}), all},
      {"400 without index", refused(400, json::Value()), all},
      {"404", refused(404, json::Value()), all},
      {"413", refused(413, json::Value()), all},
      {"422", refused(422, json::Value()), all},
      {"500", refused(500, json::Value()), std::nullopt},
      {"401", refused(401, json::Value()), std::nullopt},
      {"403", refused(403, json::Value()), std::nullopt},
      {"no answer",
       std::expected<json::Value, account::api::ApiError>(std::unexpect,
                                                          account::api::TransportError{.cause = "refused"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto done = audit::done_ids(c.answer, batch);
    if (c.done) {
      ASSERT_TRUE(done) << c.name;
      EXPECT_EQ(*done, *c.done) << c.name;
    } else {
      EXPECT_FALSE(done) << c.name;
    }
  }
}

TEST(AuditFile, TheReaderNeedsIdAtAndKindAndIgnoresTheRest) {
  EXPECT_FALSE(audit::read_entries(R"([{"id": "a", "at": "t"}])"));
  EXPECT_FALSE(audit::read_entries(R"({"id": "a"})"));
  EXPECT_FALSE(audit::read_entries("not json"));
  auto read = audit::read_entries(R"([{"id": "a", "at": "t", "kind": "restart", "extra": [1], "duration_ms": 5}])");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].duration_ms, 5u);
  EXPECT_TRUE((*read)[0].detail.is_null());
  EXPECT_EQ((*read)[0].user, "");
}

TEST(AuditEntry, TheFileFormHasNoDurationWhenNoneAndTheUploadNeverAUser) {
  auto e = entry("0123");
  EXPECT_EQ(audit::write_entries({e}),
            R"([{"id":"0123","at":"2026-01-02T03:04:05.678Z","kind":"session_start","peer_name":"","peer_id":"",)"
            R"("direction":"","detail":{},"user":"u-1"}])");
  EXPECT_EQ(json::write(e.wire()), R"({"at":"2026-01-02T03:04:05.678Z","detail":{},"direction":"","id":"0123",)"
                                   R"("kind":"session_start","peer_id":"","peer_name":""})");
  e.duration_ms = 7;
  e.detail = json::Value();
  EXPECT_EQ(json::write(e.wire()), R"({"at":"2026-01-02T03:04:05.678Z","direction":"","duration_ms":7,"id":"0123",)"
                                   R"("kind":"session_start","peer_id":"","peer_name":""})");
}

// ---- the queue and its uploader against the account double

class AuditQueue : public ::testing::Test {
 protected:
  AuditQueue() { routes = quillory_testing::account::install_audit_routes(*app.server); }
  ~AuditQueue() override {
    app.lent.reset();
    app.runtime.reset();  // the uploader's tasks end before the queue goes
  }

  void sign_in(const std::string& user = "u-1") {
    app.set_signed_in(R"("user": {"id": ")" + user + R"(", "email": "a@example.test"})");
  }
  std::filesystem::path file() const { return app.config_dir() / "audit_queue.json"; }

  // Waits until the uploader's one timer is due exactly `d` from now.
  bool next_wait_is(std::chrono::seconds d) {
    return eventually([&] {
      auto next = app.clock.next_deadline();
      return app.clock.pending_timers() == 1 && next && *next - app.clock.now() == d;
    });
  }

  void record_n(int n, std::string_view kind = "restart") {
    for (int i = 0; i < n; ++i) queue.record(audit::Event{.kind = kind, .peer_id = "p"});
  }
  // `n` records made before the uploader runs, as a burst it finds all at
  // once: one wake, one gathering pause.
  void burst(int n) {
    app.lent.reset();
    // The uploader of the lending that went has left its timers. One that had
    // not started yet has none and is not waited for here: a test that
    // records before the burst waits for that uploader's first timer itself.
    ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 0; }));
    record_n(n);
    app.lent =
        app.account.attach({.state = &app.state, .executor = app.runtime->executor(), .clock = &app.clock});
    queue.start();
  }

  AccountApp app;
  // The queue of the app's account; the destructor ends the app's runtime,
  // and with it the uploader's tasks, before the queue goes.
  audit::Queue queue{app.account};
  std::shared_ptr<quillory_testing::account::AuditRoutes> routes;
};

TEST_F(AuditQueue, AnUnknownKindIsRefusedWithAWarning) {
  sign_in();
  auto logs = quillory_testing::capture_logs("quillory_app::account::audit");
  logs->take();
  for (std::string_view kind : {"Session_start", "session_starts", "file_recieved", ""}) {
    queue.record(audit::Event{.kind = kind});
  }
  EXPECT_TRUE(queue.queued().empty());
  EXPECT_EQ(logs->take().size(), 4u);
}

TEST_F(AuditQueue, SignedOutNothingIsQueuedAndNoFileIsMade) {
  app.set_account("");
  record_n(3);
  EXPECT_TRUE(queue.queued().empty());
  queue.save_if_dirty();
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AuditQueue, AnEntryKeepsItsTextsWithinTheirLimits) {
  sign_in();
  queue.record(audit::Event{.kind = "file_sent", .peer_name = std::string(200, 'n'),
                            .peer_id = "line\nbreak\t" + std::string(100, 'i'),
                            .direction = audit::Direction::Out, .duration_ms = 42}
                   .detail({{std::string(70, 'k'), std::string(300, 'v')}, {"size", 5}}));
  queue.record(audit::Event{.kind = "restart"}.detail("a string"));
  queue.record(audit::Event{.kind = "restart"}.detail(json::Value::array({1, 2})));
  const auto q = queue.queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].peer_name, std::string(128, 'n'));
  EXPECT_EQ(q[0].peer_id, "linebreak" + std::string(55, 'i'));
  EXPECT_EQ(q[0].direction, "out");
  EXPECT_EQ(q[0].duration_ms, 42u);
  EXPECT_EQ(q[0].detail, (json::Value{{std::string(64, 'k'), std::string(256, 'v')}, {"size", 5}}));
  EXPECT_EQ(q[0].user, "u-1");
  EXPECT_EQ(q[0].id.size(), 32u);
  EXPECT_NE(q[0].id, q[1].id);
  EXPECT_EQ(q[0].at.size(), 24u);
  EXPECT_EQ(q[0].at.back(), 'Z');
  EXPECT_EQ(q[1].detail, json::Value::object());
  EXPECT_EQ(q[2].detail, json::Value::object());
}

TEST_F(AuditQueue, TheOldestGoBeyondTheBound) {
  sign_in();
  queue.record(audit::Event{.kind = "session_start", .peer_id = "first"});
  record_n(static_cast<int>(audit::kMaxEntries));
  const auto q = queue.queued();
  EXPECT_EQ(q.size(), audit::kMaxEntries);
  EXPECT_EQ(q.front().peer_id, "p");
}

TEST_F(AuditQueue, TheQueueSurvivesARestartAndABadFileIsKeptAside) {
  sign_in();
  record_n(2);
  queue.save_if_dirty();
  const auto saved = queue.queued();
  EXPECT_EQ(audit::read_entries(slurp(file())), saved);
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_EQ(audit::Queue(app.account).queued(), saved);  // as a new process

  audit::Queue after_bad_file(app.account);
  std::ofstream(file(), std::ios::trunc) << R"([{"id": "x", "at": "t"}])";
  EXPECT_TRUE(after_bad_file.queued().empty());
  after_bad_file.record(audit::Event{.kind = "restart", .peer_id = "p"});
  after_bad_file.save_if_dirty();
  EXPECT_EQ(slurp(app.config_dir() / "audit_queue.json.bad"), R"([{"id": "x", "at": "t"}])");
  EXPECT_EQ(audit::read_entries(slurp(file()))->size(), 1u);
}

TEST_F(AuditQueue, TenRecordsInABurstGoAsOneUploadAfterThreeSeconds) {
  sign_in();
  burst(10);
  ASSERT_TRUE(next_wait_is(audit::kGather));
  EXPECT_TRUE(routes->batches().empty());
  app.clock.advance(audit::kGather);
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == 1; }));
  EXPECT_EQ(routes->batches()[0].size(), 10u);
  ASSERT_TRUE(next_wait_is(audit::kIdleWait));
  EXPECT_TRUE(queue.queued().empty());
  EXPECT_EQ(slurp(file()), "[]");
  EXPECT_FALSE(routes->batches()[0][0].contains("user"));
}

TEST_F(AuditQueue, TwoHundredFiftyGoAsThreeRequests) {
  sign_in();
  burst(250);
  ASSERT_TRUE(next_wait_is(audit::kGather));
  app.clock.advance(audit::kGather);
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == 3; }));
  ASSERT_TRUE(next_wait_is(audit::kIdleWait));
  const auto b = routes->batches();
  EXPECT_EQ(b[0].size(), 100u);
  EXPECT_EQ(b[1].size(), 100u);
  EXPECT_EQ(b[2].size(), 50u);
  EXPECT_EQ(routes->batches().size(), 3u);
}

TEST_F(AuditQueue, ARefusedEventIsDroppedAndTheRestResentAtOnce) {
  sign_in();
  burst(100);
  const auto fourth = queue.queued()[3].id;
  routes->set_answers({Reply::json({{"index", 3}, {"detail", "bad"}}, 400)});
  ASSERT_TRUE(next_wait_is(audit::kGather));
  app.clock.advance(audit::kGather);
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == 2; }));
  ASSERT_TRUE(next_wait_is(audit::kIdleWait));
  const auto second = routes->batches()[1];
  EXPECT_EQ(second.size(), 99u);
  for (const auto& e : second) EXPECT_NE(e["id"], fourth);
}

TEST_F(AuditQueue, AServerThatIsDownKeepsEverythingAndBacksOffUntilANewRecord) {
  sign_in();
  routes->set_always(Reply::error(500, "down"));
  burst(5);
  ASSERT_TRUE(next_wait_is(audit::kGather));
  app.clock.advance(audit::kGather);
  std::size_t sent = 1;
  for (auto wait : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
    ASSERT_TRUE(eventually([&] { return routes->batches().size() == sent; }));
    ASSERT_TRUE(next_wait_is(std::chrono::duration_cast<std::chrono::seconds>(wait))) << wait.count();
    app.clock.advance(wait);
    ASSERT_TRUE(next_wait_is(audit::kGather));
    app.clock.advance(audit::kGather);
    ++sent;
  }
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == sent; }));
  ASSERT_TRUE(next_wait_is(600s));
  EXPECT_EQ(queue.queued().size(), 5u);

  // A new record cuts the back-off short; the server is back: one upload, all six once.
  routes->set_always(std::nullopt);
  record_n(1);
  ASSERT_TRUE(next_wait_is(audit::kGather));
  app.clock.advance(audit::kGather);
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == sent + 1; }));
  EXPECT_EQ(routes->batches().back().size(), 6u);
  ASSERT_TRUE(next_wait_is(audit::kIdleWait));
  EXPECT_TRUE(queue.queued().empty());
}

TEST_F(AuditQueue, AnotherUsersEntriesLeaveQueueAndFileAtTheFirstFlush) {
  sign_in("u-1");
  record_n(3);
  // The first lending's uploader has started before its lending goes: one
  // cancelled before its start still runs that start, and would take the wake
  // that the second user's record leaves for the next uploader.
  ASSERT_TRUE(next_wait_is(audit::kGather));
  queue.save_if_dirty();
  sign_in("u-2");
  burst(1);
  ASSERT_TRUE(next_wait_is(audit::kGather));
  app.clock.advance(audit::kGather);
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == 1; }));
  EXPECT_EQ(routes->batches()[0].size(), 1u);
  ASSERT_TRUE(next_wait_is(audit::kIdleWait));
  EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(AuditQueue, TheSessionTokenNeverReachesTheLog) {
  quillory_testing::SecretWatch watch({quillory_testing::account::kSessionToken});
  sign_in();
  routes->set_answers({Reply::error(500, "down")});
  burst(2);
  ASSERT_TRUE(next_wait_is(audit::kGather));
  app.clock.advance(audit::kGather);
  ASSERT_TRUE(eventually([&] { return routes->batches().size() == 1; }));
  ASSERT_TRUE(next_wait_is(audit::kFirstBackoff));
}

}  // namespace
