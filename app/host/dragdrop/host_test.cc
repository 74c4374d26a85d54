// The host's drag handler of a session against a viewer over the session
// link, on a private X server with an XDND target and drag sources written
// here: drops fetched into "drops" and dropped where the viewer let go,
// every refusal with its text, rights withdrawn during a drop, drag-outs
// with their entry bounds, and the release of a DragEnd once per seq.

#include "app/host/dragdrop/host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/exchange_test_support.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/dragdrop/x11/drag.h"
#include "base/log/limited.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"
#include "testing/xdnd.h"

namespace quillory::dragdrop::host {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;
namespace ev = wire::event;
namespace offers = clipboard::offers;
using clipboard::testing_support::ClipPair;
using clipboard::testing_support::PairOptions;

bool allow_all(const fs::path&) { return true; }

class HostDrag : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qt::use_program_display();
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }

  PairOptions options(bool serve) {
    return PairOptions{.saves = saves.path(), .spool = spool.path(), .serve = serve, .slots = &slots};
  }
  // What the viewer receives.
  void watch_viewer(ClipPair& pair) {
    pair.tap_a = [this](wire::DataMsg m) {
      std::lock_guard lock(mu);
      if (auto* d = std::get_if<data::ClipDone>(&m)) done.push_back(*d);
      if (auto* o = std::get_if<data::DragOffer>(&m)) drag_offers.push_back(*o);
    };
  }
  clipboard::host::OnClip handler(ClipPair& pair, std::function<bool()> x11 = [] { return true; }) {
    clipboard::host::AppHandle app{
        .emit = [this](std::string_view n, std::string p) { events.add(n, std::move(p)); },
        .folders = {},
        .cache_dir = [dir = cache.path()]() -> std::expected<fs::path, std::string> { return dir; },
        .private_tmp = &private_tmp};
    auto policy = [r = refused]() -> std::expected<void, std::string> {
      if (const char* why = r->load()) return std::unexpected(std::string(why));
      return {};
    };
    return clipboard::host::make_on_clip(
        service, std::move(app), "Viewer", 7, pair.b(), policy, [f = files] { return f->load(); },
        make_drag(recorder(), std::move(x11)),
        {.executor = runtime.executor(), .clock = &forget_clock, .sends = &sends, .slots = &pair.slots});
  }
  // Records each event and moves the real pointer for a motion, as the
  // desktop input would.
  InputFn recorder() {
    return [this](const wire::InputEvent& e) {
      if (auto* m = std::get_if<ev::PointerMotion>(&e)) {
        x.warp(static_cast<int>(std::lround(m->x * 1279)), static_cast<int>(std::lround(m->y * 719)));
      }
      std::lock_guard lock(mu);
      injected.push_back(e);
    };
  }
  std::string answer(std::uint32_t clip) {
    std::string out = "<no answer>";
    qt::eventually([&] {
      std::lock_guard lock(mu);
      for (const auto& d : done) {
        if (d.clip == clip) {
          out = d.ok ? "ok" : d.error;
          return true;
        }
      }
      return false;
    }, 60s);
    return out;
  }
  std::size_t answers(std::uint32_t clip) {
    std::lock_guard lock(mu);
    return std::ranges::count_if(done, [&](const auto& d) { return d.clip == clip; });
  }
  std::vector<wire::InputEvent> events_injected() {
    std::lock_guard lock(mu);
    return injected;
  }
  // A drop of offer `clip` of `p` at (x, y).
  static wire::DataMsg drop(std::uint32_t clip, const offers::Prepared& p, double x, double y) {
    return data::DropFiles{.clip = clip, .x = x, .y = y, .count = p.count, .total = p.total, .names = {}};
  }
  std::uint32_t offer(ClipPair& pair, offers::Prepared p) {
    return pair.offers->add(std::make_shared<const offers::Prepared>(std::move(p)));
  }
  offers::Prepared two_files_and_a_folder() {
    fs::create_directories(source.path() / "folder");
    EXPECT_TRUE(qt::put_file(source.path() / "folder" / "inner.txt", "inner"));
    EXPECT_TRUE(qt::put_file(source.path() / "a.txt", "alpha"));
    EXPECT_TRUE(qt::put_file(source.path() / "b.bin", std::string("\0\1\2", 3)));
    auto p = offers::Prepared::files({source.path() / "a.txt", source.path() / "b.bin", source.path() / "folder"},
                                     allow_all);
    EXPECT_TRUE(p) << p.error();
    return *p;
  }
  std::size_t drop_folders() {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache.path() / "drops", ec)) n += e.is_directory() ? 1 : 0;
    return n;
  }

  qt::XWindows x;
  rt::ManualClock forget_clock;
  std::mutex mu;  // guards done, drag_offers, injected
  std::vector<data::ClipDone> done;
  std::vector<data::DragOffer> drag_offers;
  std::vector<wire::InputEvent> injected;
  std::shared_ptr<std::atomic<const char*>> refused = std::make_shared<std::atomic<const char*>>(nullptr);
  std::shared_ptr<std::atomic<bool>> files = std::make_shared<std::atomic<bool>>(true);
  qt::UiEvents events;
  qt::TempDir saves, spool, cache, source;
  // The pairs' claim table: a paste still waiting when a test ends gives its
  // id up from the runtime's tasks, so the table outlives the runtime.
  clipboard::xfer::Slots slots;
  // The desktop's clipboard, the sessions' clipboard service, which their
  // drop tasks use, and both sides' file sends: made before the runtime, so
  // they outlive them.
  clipboard::os::Clipboard os_clipboard;
  clipboard::host::Service service{os_clipboard};
  file_send::Service sends;
  private_tmp::PrivateTmp private_tmp{rt::system_clock()};  // the drops' work folders
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "drag"}};
};

TEST_F(HostDrag, ADropIsPulledIntoDropsAndDroppedWhereTheViewerLetGo) {
  qt::DropTarget target({});
  ClipPair pair(runtime, sends, options(true));
  watch_viewer(pair);
  auto on_clip = handler(pair);
  const auto p = two_files_and_a_folder();
  const auto clip = offer(pair, p);
  on_clip(drop(clip, p, 1.7, -0.2));  // clamped to the right edge, top row
  EXPECT_EQ(answer(clip), "ok");
  const auto injected = events_injected();
  ASSERT_FALSE(injected.empty());
  EXPECT_EQ(injected[0], wire::InputEvent(ev::PointerMotion{.x = 1.0, .y = 0.0}));
  const auto log = target.log();
  EXPECT_EQ(log.of("XdndPosition").at(0).data[2], 1279u << 16);
  const auto paths = clipboard::encode::parse_uri_list(log.reads.at("text/uri-list").bytes);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].parent_path().parent_path(), cache.path() / "drops");
  EXPECT_EQ(qt::slurp(paths[0]), "alpha");
  EXPECT_EQ(qt::slurp(paths[1]), std::string("\0\1\2", 3));
  EXPECT_EQ(qt::slurp(paths[2] / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(paths[0].parent_path() / "manifest.json"));
  const auto session = events.named("session");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0]["kind"], "drop");
  EXPECT_EQ(session[0]["detail"], "3 files in " + paths[0].parent_path().string());
  EXPECT_EQ(session[0]["peer"], "Viewer");
  EXPECT_EQ(session[0]["sid"], 7);
  for (const auto& d : done) EXPECT_EQ(d.error, "");

  // The same drop again is ignored until its id is forgotten.
  on_clip(drop(clip, p, 0.5, 0.5));
  ASSERT_TRUE(forget_clock.wait_for_timers(1));
  EXPECT_EQ(answers(clip), 1u);
  EXPECT_EQ(target.log().of("XdndDrop").size(), 1u);
}

TEST_F(HostDrag, EveryRefusalAnswersWithItsTextAndDropsNothing) {
  qt::DropTarget target({});
  ClipPair pair(runtime, sends, options(false));
  watch_viewer(pair);
  auto on_clip = handler(pair);
  auto not_x11 = handler(pair, [] { return false; });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* refused;
    data::DropFiles msg;
    bool x11;
    std::string want;
  };
  const Case cases[] = {
      {"view-only session", {.clip = 1, .x = 0.5, .y = 0.5, .count = 1, .total = 1, .names = {}}, true,
       "view-only session"},
      {nullptr, {.clip = 2, .x = 0.5, .y = 0.5, .count = 1, .total = 1, .names = {}}, false, std::string(kNotX11)},
      {nullptr, {.clip = 3, .x = nan, .y = 0.5, .count = 1, .total = 1, .names = {}}, true, std::string(kBadPoint)},
      {nullptr, {.clip = 4, .x = 0.5, .y = INFINITY, .count = 1, .total = 1, .names = {}}, true,
       std::string(kBadPoint)},
      {nullptr, {.clip = 5, .x = 0.5, .y = 0.5, .count = kDropCount + 1, .total = 1, .names = {}}, true,
       std::string(clipboard::host::kTooManyFiles)},
      {nullptr, {.clip = 6, .x = 0.5, .y = 0.5, .count = 1, .total = kDropTotal + 1, .names = {}}, true,
       std::string(clipboard::host::kTooManyFiles)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.clip);
    refused->store(c.refused);
    (c.x11 ? on_clip : not_x11)(wire::DataMsg(c.msg));
    EXPECT_EQ(answer(c.msg.clip), c.want);
  }
  EXPECT_TRUE(pair.asked().empty());
  EXPECT_TRUE(events_injected().empty());
  EXPECT_TRUE(target.log().messages.empty());
}

TEST_F(HostDrag, WithoutTheFilesRightDragsAreDroppedUnanswered) {
  ClipPair pair(runtime, sends, options(false));
  watch_viewer(pair);
  auto on_clip = handler(pair);
  files->store(false);
  on_clip(wire::DataMsg(data::DropFiles{.clip = 9, .x = 0.5, .y = 0.5, .count = 1, .total = 1, .names = {}}));
  on_clip(wire::DataMsg(data::DragOut{.seq = 4}));
  on_clip(wire::DataMsg(data::DragEnd{.seq = 4, .dropped = true, .release = true}));
  // A message that is answered, so the three before it have been handled.
  files->store(true);
  refused->store("view-only session");
  on_clip(wire::DataMsg(data::DropFiles{.clip = 10, .x = 0.5, .y = 0.5, .count = 1, .total = 1, .names = {}}));
  EXPECT_EQ(answer(10), "view-only session");
  EXPECT_EQ(answers(9), 0u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(drag_offers.empty());
  EXPECT_TRUE(injected.empty());
}

TEST_F(HostDrag, ADropWhileAPasteOfTheSessionRunsIsRefused) {
  ClipPair pair(runtime, sends, options(false));  // the viewer never serves: the paste waits
  watch_viewer(pair);
  auto on_clip = handler(pair);
  on_clip(wire::DataMsg(data::ClipOffer{.clip = 20, .kind = "files", .count = 1, .total = 1, .names = {},
                                        .text = {}, .paste = true}));
  ASSERT_TRUE(qt::eventually([&] { return !pair.asked().empty(); }));
  const auto p = two_files_and_a_folder();
  on_clip(drop(21, p, 0.5, 0.5));
  EXPECT_EQ(answer(21), clipboard::host::kInProgress);
  EXPECT_EQ(answers(20), 0u);
}

TEST_F(HostDrag, TheSessionsEndEndsItsDropInFlight) {
  ClipPair pair(runtime, sends, options(false));  // the viewer never serves: the drop's fetch waits
  watch_viewer(pair);
  auto on_clip = handler(pair);
  const auto p = two_files_and_a_folder();
  on_clip(drop(31, p, 0.5, 0.5));
  ASSERT_TRUE(qt::eventually([&] { return !pair.asked().empty(); }));
  EXPECT_EQ(service.paste_permits().available(), clipboard::host::kPastePermits - 1);
  on_clip = nullptr;  // the session's handler goes
  EXPECT_TRUE(
      qt::eventually([&] { return service.paste_permits().available() == clipboard::host::kPastePermits; }));
  EXPECT_EQ(answers(31), 0u);
}

TEST_F(HostDrag, ARightWithdrawnDuringTheFetchEndsTheDropAndRemovesItsFolder) {
  qt::DropTarget target({});
  ClipPair pair(runtime, sends, options(true));
  watch_viewer(pair);
  pair.tap_a = [this, tap = pair.tap_a](wire::DataMsg m) {
    if (std::get_if<data::ClipGet>(&m) != nullptr) files->store(false);
    tap(std::move(m));
  };
  auto on_clip = handler(pair);
  const auto p = two_files_and_a_folder();
  const auto clip = offer(pair, p);
  on_clip(drop(clip, p, 0.5, 0.5));
  EXPECT_EQ(answer(clip), clipboard::host::kNoFiles);
  EXPECT_EQ(drop_folders(), 0u);
  EXPECT_TRUE(target.log().messages.empty());
}

TEST_F(HostDrag, NothingAwareAtThePointRemovesTheFolder) {
  ClipPair pair(runtime, sends, options(true));
  watch_viewer(pair);
  auto on_clip = handler(pair);
  const auto p = two_files_and_a_folder();
  const auto clip = offer(pair, p);
  on_clip(drop(clip, p, 0.2, 0.2));
  EXPECT_EQ(answer(clip), kNobodyTook);
  EXPECT_EQ(drop_folders(), 0u);
}

TEST_F(HostDrag, ADragEndWithReleaseLetsGoOncePerSeq) {
  ClipPair pair(runtime, sends, options(false));
  watch_viewer(pair);
  auto on_clip = handler(pair);
  on_clip(wire::DataMsg(data::DragEnd{.seq = 1, .dropped = false, .release = false}));
  on_clip(wire::DataMsg(data::DragEnd{.seq = 2, .dropped = true, .release = true}));
  on_clip(wire::DataMsg(data::DragEnd{.seq = 2, .dropped = true, .release = true}));
  const std::vector<wire::InputEvent> release{ev::Key{.code = 1, .down = true}, ev::Key{.code = 1, .down = false},
                                              ev::PointerButton{.button = 0, .down = false}};
  ASSERT_TRUE(qt::eventually([&] { return events_injected().size() >= 3; }));
  on_clip(wire::DataMsg(data::DragEnd{.seq = 3, .dropped = true, .release = true}));
  ASSERT_TRUE(qt::eventually([&] { return events_injected().size() >= 6; }));
  auto twice = release;
  twice.insert(twice.end(), release.begin(), release.end());
  EXPECT_EQ(events_injected(), twice);
}

TEST_F(HostDrag, ADragOutOffersTheDraggedFilesUpToThirtyTwo) {
  ClipPair pair(runtime, sends, options(false));
  watch_viewer(pair);
  auto on_clip = handler(pair);
  auto next_offer = [&](std::uint32_t seq) {
    data::DragOffer out;
    qt::eventually([&] {
      std::lock_guard lock(mu);
      for (const auto& o : drag_offers) {
        if (o.seq == seq) {
          out = o;
          return true;
        }
      }
      return false;
    });
    return out;
  };
  on_clip(wire::DataMsg(data::DragOut{.seq = 1}));
  EXPECT_EQ(next_offer(1), empty_answer(1));

  std::vector<fs::path> many;
  for (int i = 0; i < 33; ++i) {
    many.push_back(source.path() / ("f" + std::to_string(i)));
    ASSERT_TRUE(qt::put_file(many.back(), "x"));
  }
  for (const std::size_t n : {33u, 32u}) {
    SCOPED_TRACE(n);
    service.drag_watch().note_press();
    const auto press = service.drag_watch().press();
    const std::vector<fs::path> dragged(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(n));
    qt::DragSource source_app({.uri_list = clipboard::encode::uri_list(dragged)});
    ASSERT_TRUE(source_app.ready());
    const auto& watch = service.drag_watch();
    ASSERT_TRUE(qt::eventually([&] { return watch.count() != press || !watch.live(); }));
    const std::uint32_t seq = 100 + static_cast<std::uint32_t>(n);
    on_clip(wire::DataMsg(data::DragOut{.seq = seq}));
    const auto got = next_offer(seq);
    if (n == 33) {
      EXPECT_EQ(got, empty_answer(seq));
      continue;
    }
    ASSERT_NE(got.clip, data::kNoId);
    EXPECT_EQ(got.names.size(), 32u);
    EXPECT_EQ(got.folders, std::vector<bool>(32, false));
    EXPECT_EQ(got.count, 32u);
    EXPECT_EQ(got.total, 32u);
  }
}

// A viewer repeating its messages as fast as it likes writes a bounded
// number of lines, and they say how many were left out.
TEST_F(HostDrag, RepeatedMessagesOfAFloodAreLoggedAtABoundedRateWithTheirCount) {
  auto logs = qt::capture_logs("quillory_app::dragdrop");
  ClipPair pair(runtime, sends, options(/*serve=*/false));
  {
    auto on_clip = handler(pair);
    logs->take();
    for (std::uint32_t i = 0; i < 500; ++i)
      on_clip(wire::DataMsg(data::DragEnd{.seq = 9, .dropped = false, .release = false}));
    EXPECT_EQ(logs->take(), (std::vector<std::string>{
                                "drag: the drag of the client ended (seq: 9, dropped: false, release: false, sid: 7)"}));
    forget_clock.advance(quillory_base::log::kLimitedEvery);
    on_clip(wire::DataMsg(data::DragEnd{.seq = 10, .dropped = true, .release = false}));
    on_clip(wire::DataMsg(data::DragEnd{.seq = 10, .dropped = true, .release = false}));
    EXPECT_EQ(logs->take(), (std::vector<std::string>{"drag: the drag of the client ended (seq: 10, dropped: true, "
                                                       "release: false, sid: 7, suppressed: 499)"}));
  }
  // The one left out after the last line goes out with the session.
  EXPECT_TRUE(qt::eventually([&] { return !logs->lines().empty(); }));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "drag: the drag of the client ended (seq: 10, dropped: true, release: false, sid: 7)"}));
}

// The drag watch is the service's, started with an X11 session's handler.
TEST_F(HostDrag, AnX11HostAdvertisesDropAndDragOutAndItsSessionsWatchDrags) {
  EXPECT_EQ(host_features(), (std::vector<std::string>{"drop", "drag-out"}));
  ClipPair pair(runtime, sends, options(false));
  auto on_clip = handler(pair);
  EXPECT_TRUE(qt::eventually([&] { return service.drag_watch().live(); }));
}

}  // namespace
}  // namespace quillory::dragdrop::host
