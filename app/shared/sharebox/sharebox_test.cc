// The share box's rules through its commands and messages, on a real app
// state with a hosted session and a play whose queues the test reads.

#include "app/shared/sharebox/sharebox.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory::sharebox {
namespace {

namespace data = wire::data;
using namespace std::chrono_literals;

class ShareBoxTest : public ::testing::Test {
 protected:
  ShareBoxTest() {
    auto [htx, hrx] = rt::Channel<wire::DataMsg>::bounded(64);
    host_rx = std::move(hrx);
    {
      std::lock_guard lock(state.session_senders_mu);
      state.session_senders.emplace(kHosted, state::SessionOutbox{.peer = "Viewer", .tx = std::move(htx)});
    }
    {
      std::lock_guard lock(state.connections_mu);
      state.connections.emplace(kHosted, state::ConnInfo::admitted("Viewer", false, false));
    }
    auto [itx, irx] = rt::Channel<wire::InputEvent>::bounded(1);
    auto [ptx, prx] = rt::Channel<wire::DataMsg>::bounded(64);
    play_rx = std::move(prx);
    input_rx = std::move(irx);
    std::lock_guard lock(state.plays_mu);
    state.plays.emplace(kPlay, state::PlaySession{
                                   .input_tx = std::move(itx),
                                   .data_tx = std::move(ptx),
                                   .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }

  App app() {
    return App{.state = &state,
               .emit = [this](std::string_view n, std::string p) {
                 std::lock_guard lock(mu);
                 events.emplace_back(std::string(n), std::move(p));
               }};
  }
  std::vector<std::string> share_events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events)
      if (n == "share-box") out.push_back(p);
    events.clear();
    return out;
  }
  fs::path file(const std::string& name, std::size_t size = 3) {
    const fs::path p = dir.path() / name;
    quillory_testing::put_file(p, std::string(size, 'x'));
    return p;
  }
  std::vector<data::BoxList> lists(rt::Receiver<wire::DataMsg>& rx) {
    std::vector<data::BoxList> out;
    while (auto m = rx.try_recv())
      if (auto* l = std::get_if<data::BoxList>(&*m)) out.push_back(*l);
    return out;
  }
  AddResult add(bool host, std::uint64_t id, std::vector<std::string> paths) {
    auto r = runtime.block_on(boxes.box_add(app(), host, id, std::move(paths)));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : AddResult{};
  }

  static constexpr std::uint64_t kHosted = 9001;
  static constexpr std::uint64_t kPlay = 9002;
  quillory_testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "box"}};
  state::AppState state;
  rt::Receiver<wire::DataMsg> host_rx, play_rx;
  rt::Receiver<wire::InputEvent> input_rx;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
  Service boxes{{}, runtime.executor()};  // last: stopped before what its tasks read goes
};

TEST_F(ShareBoxTest, AddingKeepsOneItemPerPathAndLeavesOutWhatIsNoRegularFile) {
  const auto a = file("a.txt").string();
  const auto b = file("b.txt", 10).string();
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);
  auto r = add(false, kPlay, {a, a, dir.path().string(), (dir.path() / "missing").string(),
                              (dir.path() / "pipe").string(), b, (dir.path() / "." / "a.txt").string()});
  EXPECT_EQ(r.skipped, 0u);
  ASSERT_EQ(r.box.mine.size(), 3u);  // a, b, and ./a.txt differs as a path
  EXPECT_EQ(r.box.mine[0], (wire::BoxItem{.id = 1, .name = "a.txt", .size = 3}));
  EXPECT_EQ(r.box.mine[1], (wire::BoxItem{.id = 2, .name = "b.txt", .size = 10}));
  r = add(false, kPlay, {a});
  EXPECT_EQ(r.box.mine.size(), 3u);
  // Published and emitted each time, also for nothing added.
  auto sent = lists(play_rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].items, r.box.mine);
  EXPECT_EQ(share_events().size(), 2u);
  r = add(false, kPlay, {});
  EXPECT_EQ(share_events().size(), 1u);
  EXPECT_EQ(json::write(r), json::write(AddResult{.box = r.box, .skipped = 0}));
}

TEST_F(ShareBoxTest, TheListStaysWithin6000BytesAndSkippedCountsWhatWasLeftOut) {
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) paths.push_back(file(std::string(80, 'n') + std::to_string(i)).string());
  auto r = add(true, kHosted, paths);
  ASSERT_GT(r.box.mine.size(), 0u);
  ASSERT_LT(r.box.mine.size(), 100u);
  EXPECT_LE(encoded_len(r.box.mine), kMaxListBytes);
  EXPECT_EQ(r.skipped, 100u - r.box.mine.size());
  auto with_next = r.box.mine;
  with_next.push_back(wire::BoxItem{.id = static_cast<std::uint32_t>(with_next.size() + 1),
                                    .name = std::string(80, 'n') + std::to_string(with_next.size()), .size = 3});
  EXPECT_GT(encoded_len(with_next), kMaxListBytes);
  // The next add tries nothing past the limit either, and ids did not move.
  auto again = add(true, kHosted, {file("small").string()});
  EXPECT_EQ(again.skipped, 1u);
}

TEST_F(ShareBoxTest, IdsAreNeverHandedOutTwice) {
  add(false, kPlay, {file("1").string(), file("2").string(), file("3").string()});
  auto v = boxes.box_remove(app(), false, kPlay, 2);
  ASSERT_EQ(v.mine.size(), 2u);
  auto unchanged = boxes.box_remove(app(), false, kPlay, 77);
  EXPECT_EQ(unchanged, v);
  auto r = add(false, kPlay, {file("4").string()});
  EXPECT_EQ(r.box.mine.back().id, 4u);
  EXPECT_EQ(share_events().size(), 4u);  // every add and remove, the unchanged one too
}

TEST_F(ShareBoxTest, AStateOfNoBoxIsEmptyAndMakesNone) {
  const auto v = boxes.box_state(true, 123456);
  EXPECT_EQ(json::write(v), R"({"host":true,"id":123456,"mine":[],"theirs":[]})");
  boxes.remove(app(), true, 123456);  // no box: no event
  EXPECT_TRUE(share_events().empty());
}

TEST_F(ShareBoxTest, AReceivedListEmitsOnlyWhenItChanges) {
  const data::BoxList one{.items = {{.id = 1, .name = "x", .size = 5}, {.id = 2, .name = "y", .size = 6}}};
  const data::BoxList reordered{.items = {one.items[1], one.items[0]}};
  boxes.on_msg(app(), false, kPlay, wire::DataMsg(data::BoxList{}));  // a first empty list: no change
  EXPECT_TRUE(share_events().empty());
  boxes.on_msg(app(), false, kPlay, wire::DataMsg(one));
  boxes.on_msg(app(), false, kPlay, wire::DataMsg(one));  // repeated every 4 s
  auto ev = share_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], R"({"host":false,"id":9002,"mine":[],"theirs":[{"id":1,"name":"x","size":5},{"id":2,"name":"y","size":6}]})");
  boxes.on_msg(app(), false, kPlay, wire::DataMsg(reordered));  // the order counts
  EXPECT_EQ(share_events().size(), 1u);
  boxes.remove(app(), false, kPlay);  // the end of the session: one event with both lists empty
  ev = share_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], R"({"host":false,"id":9002,"mine":[],"theirs":[]})");
}

TEST_F(ShareBoxTest, AMemberWithoutFullAccessFillsItsBoxButNothingReachesThePeer) {
  {
    std::lock_guard lock(state.connections_mu);
    state.connections.at(kHosted).no_files = true;
  }
  auto r = add(true, kHosted, {file("m").string()});
  EXPECT_EQ(r.box.mine.size(), 1u);
  EXPECT_TRUE(lists(host_rx).empty());
  auto got = runtime.block_on(box_get(app(), true, kHosted, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "session not found");
}

TEST_F(ShareBoxTest, BoxGetAsksThePeerOrNamesTheFault) {
  ASSERT_TRUE(runtime.block_on(box_get(app(), false, kPlay, 5)));
  auto m = play_rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, wire::DataMsg(data::BoxGet{.id = 5}));
  auto none = runtime.block_on(box_get(app(), false, 4242, 5));
  EXPECT_EQ(none.error(), "session not found");
  play_rx.close();
  auto closed = runtime.block_on(box_get(app(), false, kPlay, 5));
  EXPECT_EQ(closed.error(), "couldn't send the file");
  auto missing = runtime.block_on(boxes.box_add(app(), true, 4242, {}));
  EXPECT_EQ(missing.error(), "session not found");
}

TEST_F(ShareBoxTest, APeersBoxGetOfADeletedFileLogsAndSendsNothing) {
  auto logs = quillory_testing::capture_logs("quillory_app::sharebox");
  const auto gone = file("gone.txt");
  add(true, kHosted, {gone.string()});
  (void)lists(host_rx);
  fs::remove(gone);
  logs->take();
  boxes.on_msg(app(), true, kHosted, wire::DataMsg(data::BoxGet{.id = 1}));
  boxes.on_msg(app(), true, kHosted, wire::DataMsg(data::BoxGet{.id = 99}));
  ASSERT_TRUE(quillory_testing::eventually([&] {
    for (const auto& l : logs->lines())
      if (l.starts_with("share box: the file could not be sent")) return true;
    return false;
  }));
  const auto lines = logs->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "share box: the peer asks for a file (host: true, session: 9001, item: 1, found: true)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "share box: the peer asks for a file (host: true, session: 9001, item: 99, found: false)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "share box: the file could not be sent (path: " + gone.string() + ")"),
            lines.end());
  while (auto m = host_rx.try_recv()) EXPECT_FALSE(std::holds_alternative<data::FileBegin>(*m));
}

TEST_F(ShareBoxTest, EachServiceKeepsItsOwnBoxesAndItsStopEndsItsOwnResenderOnly) {
  rt::ManualClock clock;
  Service a({}, runtime.executor(), clock);
  Service b({}, runtime.executor(), clock);
  ASSERT_TRUE(runtime.block_on(a.box_add(app(), false, kPlay, {file("a").string()})));
  ASSERT_TRUE(runtime.block_on(b.box_add(app(), true, kHosted, {file("b").string()})));
  EXPECT_EQ(a.box_state(false, kPlay).mine.size(), 1u);
  EXPECT_TRUE(a.box_state(true, kHosted).mine.empty());
  EXPECT_TRUE(b.box_state(false, kPlay).mine.empty());
  EXPECT_TRUE(boxes.box_state(false, kPlay).mine.empty());
  ASSERT_TRUE(clock.wait_for_timers(2));  // each resender asleep
  (void)lists(play_rx);
  (void)lists(host_rx);

  a.stop();
  EXPECT_EQ(clock.pending_timers(), 1u);  // a's resender has ended, b's sleeps on
  ASSERT_TRUE(runtime.block_on(a.box_add(app(), false, kPlay, {file("c").string()})));
  EXPECT_EQ(lists(play_rx).size(), 1u);  // still published at once, but no resender starts again
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(kResendEvery);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !lists(host_rx).empty(); }));
  EXPECT_TRUE(lists(play_rx).empty());
}

}  // namespace
}  // namespace quillory::sharebox
