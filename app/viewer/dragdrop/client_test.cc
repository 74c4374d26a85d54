// The viewer's drag-and-drop against a host scripted on the play's data
// channel, on a manual clock: the drop's refusals, sends, answers and
// cancel; the drag-out's offer wait, its checks and the one DragEnd of
// each drag-out on every path; the fetch of a drag-out's files from a host
// that serves them over a link; the moves of fetched files.

#include "app/viewer/dragdrop/client.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/shared/clipboard/exchange_test_support.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "app/viewer/clipboard/client_test_support.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/mountns.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"

namespace quillory::dragdrop::client {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;
namespace cc = clipboard::client;

std::uint64_t fresh_id() {
  static std::atomic<std::uint64_t> next{5000};
  return next++;
}

class ViewerDrag : public ::testing::Test {
 protected:
  // The private temporary folder, where fetches make their pull folders,
  // lands in a folder of the tests.
  static void SetUpTestSuite() {
    static const qt::TempDir runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  }

  void SetUp() override {
    drag_outs.set_local_drags(LocalDrags{.available = [] { return true; },
                                         .begin = [this](os::LocalDrag d) { return record(this, std::move(d)); },
                                         .cancel = [this] { ++cancels; }});
    qt::put_file(dir.path() / "a.txt", "alpha");
  }

  // The watches and watchdogs end while the runtime they run on still runs.
  void TearDown() override {
    drag_outs.set_local_drags({});
    drag_outs.close();
    rt::spawn(runtime, plays.stop()).block();
    plays.clear();
  }

  App app() { return cc::test::app(events, runtime.executor(), &clock, sends, &state); }

  struct Play {
    std::uint64_t id;
    rt::Receiver<wire::DataMsg> rx;
    std::vector<wire::DataMsg> seen;
    // The messages other than the clipboard watch, once at least `n` came.
    std::vector<wire::DataMsg>& wait(std::size_t n) {
      EXPECT_TRUE(qt::eventually([&] {
        poll();
        return seen.size() >= n;
      }));
      return seen;
    }
    std::vector<wire::DataMsg>& poll() {
      while (auto m = rx.try_recv()) {
        if (!std::holds_alternative<data::ClipWatch>(*m)) seen.push_back(std::move(*m));
      }
      return seen;
    }
  };
  Play start(std::vector<std::string> features = {"drop", "drag-out"}, bool view_only = false) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(64);
    const std::uint64_t id = fresh_id();
    if (view_only) {
      auto [itx, irx] = rt::Channel<wire::InputEvent>::bounded(1);
      auto [ptx, prx] = rt::Channel<wire::DataMsg>::bounded(1);
      std::lock_guard lock(state.plays_mu);
      state.plays.emplace(id, state::PlaySession{
                                  .input_tx = std::move(itx),
                                  .data_tx = std::move(ptx),
                                  .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
      state.plays.at(id).view_only = true;
    }
    plays.on_play_start(app(), id, features, false, std::move(tx), {});
    return Play{id, std::move(rx), {}};
  }

  template <class T>
  static std::vector<T> of(const std::vector<wire::DataMsg>& msgs) {
    std::vector<T> out;
    for (const auto& m : msgs) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

  // Runs the clock in 250 ms steps until `task` ends: every play's watch
  // sleeps, plus `busy` sleeps of the task.
  template <class T>
  void run_until(const rt::Task<T>& task, std::size_t timers) {
    while (!task.is_finished()) {
      if (!clock.wait_for_timers(timers, 1s)) continue;
      clock.advance(250ms);
    }
  }

  // The local drag source of the tests: keeps each drag it is asked for.
  static boost::asio::awaitable<std::expected<void, std::string>> record(ViewerDrag* t, os::LocalDrag d) {
    std::lock_guard lock(t->mu);
    if (!t->begin_error.empty()) co_return std::unexpected(t->begin_error);
    t->drags.push_back(std::move(d));
    co_return std::expected<void, std::string>{};
  }

  // Fetches items 0 … n-1 into "out0" … of `dir` on a plain thread, as
  // the local drag's pull does: "ok" or the error text of each.
  std::vector<std::string> fetch_all(DragState& state, std::size_t n) {
    std::vector<std::string> answers;
    std::thread puller([&] {
      for (std::size_t i = 0; i < n; ++i) {
        auto got = state.fetch(i, dir.path() / ("out" + std::to_string(i)));
        answers.push_back(got ? "ok" : got.error());
      }
    });
    puller.join();
    return answers;
  }

  rt::ManualClock clock;
  file_send::Service sends;  // the plays' part sends, outliving the runtime's
  clipboard::os::Clipboard os_clipboard;  // the desktop's, which the plays use
  private_tmp::PrivateTmp tmp{rt::system_clock()};  // the takes' and the drag-outs' pull folders
  cc::Plays plays{os_clipboard, tmp};  // outlives the drags and the runtime, whose watches use it
  Drags drag_outs{plays};  // outlives the runtime, whose watchdogs use it
  rt::Runtime runtime;
  qt::UiEvents events;
  state::AppState state;
  qt::TempDir dir;
  std::mutex mu;
  std::vector<os::LocalDrag> drags;  // guarded by mu
  std::string begin_error;           // guarded by mu
  std::atomic<int> cancels{0};
};

// ---- the drop ---------------------------------------------------------------------

TEST_F(ViewerDrag, DropRefusalsComeBeforeAnythingIsPrepared) {
  Play plain = start({"clip"});
  Play watcher = start({"drop"}, /*view_only=*/true);
  Play dropper = start({"drop"});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> paths{(dir.path() / "a.txt").string()};
  struct Case {
    std::uint64_t play;
    double x, y;
    const char* error;
  } cases[] = {
      {fresh_id(), 0.5, 0.5, "session not found"},
      {plain.id, 0.5, 0.5, "the other computer cannot take a drop of files"},
      {watcher.id, 0.5, 0.5, "the host allows viewing only"},
      {dropper.id, nan, 0.5, "a bad drop point"},
      {dropper.id, 0.5, inf, "a bad drop point"},
  };
  for (const auto& c : cases) {
    auto failed = rt::spawn(runtime, send_drop(plays, app(), c.play, paths, c.x, c.y)).block();
    EXPECT_EQ(failed, std::optional<std::string>(c.error));
    auto done = events.named("clip-done");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back()["error"], c.error);
    EXPECT_EQ(done.back()["phase"], "drop");
    EXPECT_EQ(done.back()["ok"], false);
  }
  EXPECT_TRUE(events.named("clip-progress").empty());
  EXPECT_EQ(events.named("clip-done").size(), std::size(cases));
  // No paths: nothing at all.
  EXPECT_EQ(rt::spawn(runtime, send_drop(plays, app(), dropper.id, {}, nan, nan)).block(), std::nullopt);
  EXPECT_EQ(events.named("clip-done").size(), std::size(cases));
  for (Play* p : {&plain, &watcher, &dropper}) EXPECT_TRUE(p->poll().empty());
}

TEST_F(ViewerDrag, SilentHostGetsFiveDropsThenDoesNotAnswer) {
  Play p = start();
  auto task = rt::spawn(runtime, send_drop(plays, app(), p.id, {(dir.path() / "a.txt").string()}, -0.5, 1.7));
  const auto began = clock.now();
  run_until(task, 2);
  EXPECT_EQ(task.block(), std::optional<std::string>("the host does not answer"));
  EXPECT_GT(clock.now() - began, 5s);
  auto drops = of<data::DropFiles>(p.poll());
  ASSERT_EQ(drops.size(), 5u);
  for (const auto& d : drops) {
    EXPECT_EQ(d.x, 0.0);
    EXPECT_EQ(d.y, 1.0);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.total, 5u);
    EXPECT_EQ(d.names, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(d.clip, drops[0].clip);
  }
  EXPECT_EQ(events.names().front(), "clip-progress");
  EXPECT_EQ(events.named("clip-progress").front()["phase"], "prepare");
  EXPECT_EQ(events.named("clip-done").back()["error"], "the host does not answer");
}

// The host asks for the offer, takes its time, then answers: no DropFiles
// after the ask, "drop" progress while it fetches, then the success.
TEST_F(ViewerDrag, HostThatAsksGetsNoMoreDropsAndItsAnswerEndsTheDrop) {
  for (bool ok : {true, false}) {
    Play p = start();
    auto task = rt::spawn(runtime, send_drop(plays, app(), p.id, {(dir.path() / "a.txt").string()}, 0.25, 0.75));
    const auto first = of<data::DropFiles>(p.wait(1));
    ASSERT_EQ(first.size(), 1u);
    const std::uint32_t clip = first[0].clip;
    EXPECT_EQ(first[0].x, 0.25);
    EXPECT_EQ(first[0].y, 0.75);
    plays.on_msg(app(), p.id, data::ClipGet{.clip = clip, .index = clipboard::offers::kManifestIndex, .xfer = 77});
    for (int i = 0; i < 20; ++i) {  // five seconds of polls
      ASSERT_TRUE(clock.wait_for_timers(2));
      clock.advance(250ms);
    }
    // The answer comes as a poll runs out, and still counts.
    ASSERT_FALSE(task.is_finished());
    plays.on_msg(app(), p.id, data::ClipDone{.clip = clip, .ok = ok, .error = ok ? "" : "the disk is full"});
    auto failed = task.block();
    EXPECT_EQ(failed, ok ? std::nullopt : std::optional<std::string>("the disk is full"));
    EXPECT_EQ(of<data::DropFiles>(p.poll()).size(), 1u);
    auto done = events.named("clip-done");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back()["ok"], ok);
    EXPECT_EQ(done.back()["phase"], "drop");
  }
  auto names = events.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "clip-progress");
  EXPECT_EQ(events.named("clip-progress")[0]["phase"], "prepare");
  EXPECT_EQ(events.named("clip-progress")[1]["phase"], "drop");
  EXPECT_EQ(names[std::find(names.begin() + 1, names.end(), "clip-done") - names.begin() - 1], "clip-progress");
}

TEST_F(ViewerDrag, CancelEndsTheDropWithinOnePoll) {
  Play p = start();
  auto task = rt::spawn(runtime, send_drop(plays, app(), p.id, {(dir.path() / "a.txt").string()}, 0.5, 0.5));
  ASSERT_EQ(of<data::DropFiles>(p.wait(1)).size(), 1u);
  ASSERT_TRUE(clock.wait_for_timers(2));  // the watch and the poll
  plays.clip_cancel(p.id);
  clock.advance(250ms);  // one poll
  EXPECT_EQ(task.block(), std::optional<std::string>("cancelled"));
  EXPECT_EQ(events.named("clip-done").back()["error"], "cancelled");
}

// ---- the drag-out -----------------------------------------------------------------

// Starts drag_out and answers its DragOut with `offer` (its seq filled in).
struct Asked {
  rt::Task<std::expected<bool, std::string>> task;
  std::uint32_t seq;
};

TEST_F(ViewerDrag, NoDragOutWithoutFeatureSourceOrRights) {
  Play plain = start({"drop"});
  Play watcher = start({"drag-out"}, /*view_only=*/true);
  Play host = start({"drag-out"});
  for (std::uint64_t id : {plain.id, watcher.id, fresh_id()}) {
    EXPECT_EQ(rt::spawn(runtime, drag_outs.drag_out(app(), id)).block(), false);
  }
  drag_outs.set_local_drags(LocalDrags{.available = [] { return false; }, .begin = {}, .cancel = {}});
  EXPECT_EQ(rt::spawn(runtime, drag_outs.drag_out(app(), host.id)).block(), false);
  for (Play* p : {&plain, &watcher, &host}) EXPECT_TRUE(p->poll().empty());
}

class DragOut : public ViewerDrag {
 protected:
  Asked ask(Play& p) {
    const std::size_t before = of<data::DragOut>(p.poll()).size();
    auto task = rt::spawn(runtime, drag_outs.drag_out(app(), p.id));
    std::vector<data::DragOut> outs;
    EXPECT_TRUE(qt::eventually([&] {
      outs = of<data::DragOut>(p.poll());
      return outs.size() > before;
    }));
    EXPECT_EQ(outs.size(), before + 1);
    return Asked{std::move(task), outs.back().seq};
  }
  static data::DragOffer offer(std::uint32_t seq, std::vector<std::string> names = {"a.txt", "dir"}) {
    std::vector<bool> folders(names.size(), false);
    if (folders.size() > 1) folders[1] = true;
    return data::DragOffer{.seq = seq, .clip = 9, .count = 3, .total = 12, .names = std::move(names),
                           .folders = std::move(folders)};
  }
  // The local drag begun last.
  os::LocalDrag last_drag() {
    std::lock_guard lock(mu);
    return drags.back();
  }
  std::size_t drag_count() {
    std::lock_guard lock(mu);
    return drags.size();
  }
};

TEST_F(DragOut, UiEndSendsTheOnlyDragEnd) {
  Play p = start();
  Asked a = ask(p);
  drag_outs.on_msg(p.id, offer(a.seq));
  EXPECT_EQ(a.task.block(), true);
  auto drag = last_drag();
  EXPECT_EQ(drag.names, (std::vector<std::string>{"a.txt", "dir"}));
  EXPECT_EQ(drag.folders, (std::vector<bool>{false, true}));
  (*drag.started)();
  EXPECT_EQ(events.named("drag-out-started").back(), (json::Value{{"id", p.id}, {"seq", a.seq}}));
  (*drag.ended)(true, std::pair(100.0, 40.5));
  auto ended = events.named("drag-out-ended").back();
  EXPECT_EQ(ended["dropped"], true);
  EXPECT_EQ(ended["x"], 100.0);
  EXPECT_EQ(ended["y"], 40.5);
  rt::spawn(runtime, drag_outs.drag_out_end(p.id, a.seq, true, false)).block();
  ASSERT_TRUE(clock.wait_for_timers(2));  // the watch and the watchdog
  clock.advance(3s);
  rt::spawn(runtime, drag_outs.drag_out_end(p.id, a.seq, false, true)).block();
  rt::spawn(runtime, drag_outs.drag_out_cancel(p.id, true)).block();
  auto ends = of<data::DragEnd>(p.wait(2));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (data::DragEnd{.seq = a.seq, .dropped = true, .release = false}));
  ASSERT_TRUE(clock.wait_for_timers(1));  // the watchdog is gone
  EXPECT_EQ(of<data::DragEnd>(p.poll()).size(), 1u);
}

TEST_F(DragOut, WatchdogEndsWhatTheUiDoesNot) {
  Play p = start();
  Asked a = ask(p);
  drag_outs.on_msg(p.id, offer(a.seq));
  ASSERT_EQ(a.task.block(), true);
  (*last_drag().ended)(true, std::nullopt);
  auto ended = events.named("drag-out-ended").back();
  EXPECT_TRUE(ended["x"].is_null());
  EXPECT_TRUE(ended["y"].is_null());
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(3s - 1ms);
  EXPECT_TRUE(of<data::DragEnd>(p.poll()).empty());
  clock.advance(1ms);
  auto ends = of<data::DragEnd>(p.wait(2));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (data::DragEnd{.seq = a.seq, .dropped = true, .release = true}));
  rt::spawn(runtime, drag_outs.drag_out_end(p.id, a.seq, true, false)).block();
  rt::spawn(runtime, drag_outs.drag_out_cancel(p.id, true)).block();
  EXPECT_EQ(of<data::DragEnd>(p.poll()).size(), 1u);
}

// The app closes its drags before its runtime goes; a local drag that its
// closing windows end afterwards must neither report nor start a watchdog.
TEST_F(DragOut, AnEndAfterTheCloseDoesNothing) {
  Play p = start();
  Asked a = ask(p);
  drag_outs.on_msg(p.id, offer(a.seq));
  ASSERT_EQ(a.task.block(), true);
  const std::size_t ended_before = events.named("drag-out-ended").size();
  drag_outs.close();
  (*last_drag().ended)(true, std::nullopt);
  EXPECT_EQ(events.named("drag-out-ended").size(), ended_before);
  clock.advance(10s);
  EXPECT_TRUE(of<data::DragEnd>(p.poll()).empty());
  rt::spawn(runtime, drag_outs.drag_out_end(p.id, a.seq, true, false)).block();  // never ended locally
  EXPECT_TRUE(of<data::DragEnd>(p.poll()).empty());
}

// The close ends the watchdogs the local drags' ends started: none is left
// to report once the runtime goes on without the drags.
TEST_F(DragOut, TheCloseEndsTheWatchdogsStartedBeforeIt) {
  Play p = start();
  Asked a = ask(p);
  drag_outs.on_msg(p.id, offer(a.seq));
  ASSERT_EQ(a.task.block(), true);
  (*last_drag().ended)(true, std::nullopt);
  ASSERT_TRUE(clock.wait_for_timers(2));  // the watch and the watchdog
  drag_outs.close();
  EXPECT_EQ(clock.pending_timers(), 1u);  // the watch only
  clock.advance(10s);
  EXPECT_TRUE(of<data::DragEnd>(p.poll()).empty());
}

TEST_F(DragOut, SilentHostIsGivenUpAfterTwoSecondsAndItsLateOfferDropped) {
  Play p = start();
  Asked a = ask(p);
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(2s);
  EXPECT_EQ(a.task.block(), false);
  drag_outs.on_msg(p.id, offer(a.seq));
  EXPECT_EQ(drag_count(), 0u);
  auto ends = of<data::DragEnd>(p.wait(2));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (data::DragEnd{.seq = a.seq, .dropped = false, .release = false}));
  rt::spawn(runtime, drag_outs.drag_out_cancel(p.id, true)).block();  // that drag-out has ended
  EXPECT_EQ(of<data::DragEnd>(p.poll()).size(), 1u);
}

TEST_F(DragOut, CancelWhileWaitingEndsItOnce) {
  Play p = start();
  Asked a = ask(p);
  rt::spawn(runtime, drag_outs.drag_out_cancel(p.id, true)).block();
  EXPECT_GE(cancels.load(), 1);
  drag_outs.on_msg(p.id, offer(a.seq));
  EXPECT_EQ(a.task.block(), false);
  EXPECT_EQ(drag_count(), 0u);
  auto ends = of<data::DragEnd>(p.wait(2));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (data::DragEnd{.seq = a.seq, .dropped = false, .release = true}));
  // A play that never had a drag-out: nothing.
  Play other = start();
  rt::spawn(runtime, drag_outs.drag_out_cancel(other.id, false)).block();
  EXPECT_TRUE(other.poll().empty());
}

TEST_F(DragOut, RefusedOffersAreEndedAndBoundsAccepted) {
  const std::vector<std::string> names32(32, "n");
  const std::vector<std::string> names33(33, "n");
  struct Case {
    std::uint32_t clip, count;
    std::uint64_t total;
    std::vector<std::string> names;
    std::size_t folders;
    bool accepted;
  } cases[] = {
      {0, 1, 1, {"a"}, 1, false},
      {1, 1, 1, names33, 33, false},
      {1, 1, 1, {"a", "b"}, 1, false},
      {1, 1, 2'147'483'649ull, {"a"}, 1, false},
      {1, 1001, 1, {"a"}, 1, false},
      {1, 1, 1, {}, 0, false},
      {1, 1000, 2'147'483'648ull, names32, 32, true},
  };
  for (const auto& c : cases) {
    const auto checked = check_offer(c.clip, c.count, c.total, c.names, std::vector<bool>(c.folders, false));
    EXPECT_EQ(checked.has_value(), c.accepted) << c.clip << " " << c.names.size() << " " << c.total;
  }
  Play p = start();
  for (const auto& c : cases) {
    Asked a = ask(p);
    drag_outs.on_msg(p.id, data::DragOffer{.seq = a.seq, .clip = c.clip, .count = c.count, .total = c.total,
                                           .names = c.names, .folders = std::vector<bool>(c.folders, true)});
    EXPECT_EQ(a.task.block(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(of<data::DragEnd>(p.poll()).back(),
                (data::DragEnd{.seq = a.seq, .dropped = false, .release = false}));
    }
  }
  EXPECT_EQ(of<data::DragEnd>(p.poll()).size(), std::size(cases) - 1);
  EXPECT_EQ(last_drag().names.size(), 32u);
}

TEST_F(DragOut, ConcurrentDragOutsHaveTheirOwnSeqAndAFailedBeginIsTheText) {
  Play p = start();
  Asked a = ask(p);
  Asked b = ask(p);
  EXPECT_NE(a.seq, b.seq);
  {
    std::lock_guard lock(mu);
    begin_error = "no window for the drag";
  }
  drag_outs.on_msg(p.id, offer(b.seq));
  drag_outs.on_msg(p.id, offer(a.seq));
  EXPECT_EQ(a.task.block(), std::unexpected(std::string("no window for the drag")));
  EXPECT_EQ(b.task.block(), std::unexpected(std::string("no window for the drag")));
  EXPECT_TRUE(of<data::DragEnd>(p.poll()).empty());
}

TEST(DragNames, CheckedNamesAreShownAndUniqueWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"a.txt", "A.TXT", "a.txt"}, {"a.txt", "A (2).TXT", "a (3).txt"}},
      {{".profile", ".profile"}, {".profile", ".profile (2)"}},
      {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (2).gz"}},
      {{"x", "x", "x"}, {"x", "x (2)", "x (3)"}},
      {{"a (2).txt", "a.txt", "a.txt"}, {"a (2).txt", "a.txt", "a (3).txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_names(c.in), c.out);
  auto checked = check_offer(1, 1, 1, {"", "a"}, {false, true});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->names, (std::vector<std::string>{"file", "a"}));
  EXPECT_EQ(checked->folders, (std::vector<bool>{false, true}));
}

// ---- the fetch and the moves -----------------------------------------------------------

boost::asio::awaitable<bool> fetch_on_worker(DragState& state, fs::path dest) {
  co_return state.fetch(0, dest).has_value();
}

TEST_F(ViewerDrag, FetchOfAGonePlayGivesOneTextToEveryCall) {
  DragState state(plays, app(), fresh_id(), 9, 12, 3);
  const auto answers = fetch_all(state, 3);
  EXPECT_EQ(answers, (std::vector<std::string>(3, "session not found")));
  EXPECT_EQ(state.remaining(), 0u);
  auto done = events.named("clip-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["phase"], "drag");
  EXPECT_EQ(done[0]["error"], "session not found");
  // From a runtime worker it refuses at once.
  EXPECT_FALSE(rt::spawn(runtime, fetch_on_worker(state, dir.path() / "w")).block());
}

// The host's offer holds two items where its names said three: the two are
// handed over, the third call is answered with its text, and being the last
// call it removes the pull folder all the same.
TEST_F(ViewerDrag, FewerItemsThanNamesHandsOverWhatCameAndAnswersTheRest) {
  qt::TempDir saves, spool, source;
  clipboard::testing_support::ClipPair pair(
      runtime, sends, {.saves = saves.path(), .spool = spool.path(), .slots = &plays.transfers()});
  ASSERT_TRUE(qt::put_file(source.path() / "a.txt", "alpha"));
  fs::create_directories(source.path() / "folder");
  ASSERT_TRUE(qt::put_file(source.path() / "folder" / "inner.txt", "inner"));
  auto prepared = clipboard::offers::Prepared::files({source.path() / "a.txt", source.path() / "folder"},
                                                     [](const fs::path&) { return true; });
  ASSERT_TRUE(prepared) << prepared.error();
  const std::uint64_t total = prepared->total;
  const std::uint32_t clip = pair.offers->add(std::make_shared<const clipboard::offers::Prepared>(std::move(*prepared)));
  const std::uint64_t id = fresh_id();
  plays.on_play_start(app(), id, {"drop", "drag-out"}, false, pair.b(), {});
  auto private_dir = tmp.dir();
  ASSERT_TRUE(private_dir);
  const auto listing = [&] {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(*private_dir)) out.insert(e.path());
    return out;
  };
  const auto before = listing();

  DragState state(plays, app(), id, clip, total, 3);
  const auto answers = fetch_all(state, 3);
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", std::string(kFewerItems)}));
  EXPECT_EQ(qt::slurp(dir.path() / "out0"), "alpha");
  EXPECT_EQ(qt::slurp(dir.path() / "out1" / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(dir.path() / "out2"));
  EXPECT_EQ(state.remaining(), 0u);
  EXPECT_EQ(listing(), before);  // the pull folder is gone
  auto done = events.named("clip-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["phase"], "drag");
  EXPECT_EQ(done[0]["ok"], true) << done[0];
}

TEST(DragMoves, MoveAndCopyOfTrees) {
  qt::TempDir dir;
  fs::create_directories(dir.path() / "src" / "sub");
  qt::put_file(dir.path() / "src" / "sub" / "f.txt", "data");
  fs::create_symlink("/etc/passwd", dir.path() / "src" / "link");
  ASSERT_TRUE(os::copy_tree(dir.path() / "src", dir.path() / "copy"));
  EXPECT_EQ(qt::slurp(dir.path() / "copy" / "sub" / "f.txt"), "data");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "copy" / "link")));
  ASSERT_TRUE(os::move_item(dir.path() / "copy", dir.path() / "moved"));
  EXPECT_FALSE(fs::exists(dir.path() / "copy"));
  EXPECT_EQ(qt::slurp(dir.path() / "moved" / "sub" / "f.txt"), "data");
  // A destination under a file cannot be written; the source stays.
  qt::put_file(dir.path() / "plain", "x");
  auto failed = os::move_item(dir.path() / "moved", dir.path() / "plain" / "in");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot write " + (dir.path() / "plain" / "in").string() + ": "))
      << failed.error();
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / "sub" / "f.txt"));
}

// Between two file systems a rename cannot do it: the tree is copied and
// the source goes. In a thread of its own, which alone enters the private
// mount namespace.
TEST(DragMoves, MoveAcrossFileSystemsCopiesAndRemoves) {
  std::string failure;
  std::thread isolated([&] {
    if (auto r = qt::enter_private_mountns(); !r) {
      failure = r.error();
      return;
    }
    const fs::path other = "/tmp/other-fs";
    fs::create_directories(other);
    if (auto r = qt::mount_tmpfs(other); !r) {
      failure = r.error();
      return;
    }
    fs::create_directories("/tmp/src/sub");
    qt::put_file("/tmp/src/sub/f.txt", "data");
    std::error_code ec;
    fs::rename("/tmp/src", other / "probe", ec);
    if (ec != std::errc::cross_device_link) failure = "the two folders are on one file system";
    if (auto moved = os::move_item("/tmp/src", other / "dst"); !moved) failure = moved.error();
    if (fs::exists("/tmp/src")) failure += "; the source stayed";
    if (qt::slurp(other / "dst" / "sub" / "f.txt") != "data") failure += "; the copy differs";
  });
  isolated.join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace quillory::dragdrop::client
