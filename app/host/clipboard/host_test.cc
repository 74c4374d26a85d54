// The host's clipboard watcher and echo guard on a private X server: another
// owner's copies (text, image, file list) reach the watching sessions as
// their rights allow, the host's own writes and a viewer's noted text never
// come back, and the thread ends with its last watcher.

#include "app/host/clipboard/host.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/clipboard/os/linux.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"
#include "testing/xclip.h"

namespace quillory::clipboard::host {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;
namespace linux = os::linux;

qt::UiEvents& app_events() {
  static qt::UiEvents events;
  return events;
}

using qt::xclip_out;

// One session as the watcher sees it: its channel, its rights (switchable)
// and its handler.
struct Session {
  Session(Service& service, file_send::Service& sends, rt::Runtime& runtime, std::uint64_t sid, bool files,
          WatchOptions watch = {})
      : sid(sid), files(files) {
    auto [s, r] = rt::Channel<wire::DataMsg>::bounded(256);
    tx = std::move(s);
    rx = std::move(r);
    on_clip = make_on_clip(
        service,
        AppHandle{.emit = [](std::string_view n, std::string p) { app_events().add(n, std::move(p)); }},
        "peer-" + std::to_string(sid), sid, tx,
        [allowed = allowed]() -> std::expected<void, std::string> {
          if (allowed->load()) return {};
          return std::unexpected(std::string("view-only session"));
        },
        [this] { return this->files; }, {},
        {.executor = runtime.executor(), .sends = &sends, .watch = watch});
  }
  void watch(bool on) { on_clip(wire::DataMsg(data::ClipWatch{on})); }

  // The next message, waiting for it; none when nothing came.
  std::optional<wire::DataMsg> next() {
    std::optional<wire::DataMsg> got;
    qt::eventually([&] {
      auto m = rx.try_recv();
      if (m) got = std::move(*m);
      return got.has_value();
    });
    return got;
  }
  std::optional<wire::DataMsg> now() {
    auto m = rx.try_recv();
    return m ? std::optional(std::move(*m)) : std::nullopt;
  }

  std::uint64_t sid;
  bool files;
  std::shared_ptr<std::atomic<bool>> allowed = std::make_shared<std::atomic<bool>>(true);
  rt::Sender<wire::DataMsg> tx;
  rt::Receiver<wire::DataMsg> rx;
  OnClip on_clip;
};

std::string text_of(const std::optional<wire::DataMsg>& m) {
  if (!m) return "<nothing>";
  if (const auto* c = std::get_if<data::Clipboard>(&*m)) return c->text;
  if (const auto* o = std::get_if<data::ClipOffer>(&*m)) return "offer " + o->kind;
  return "<other>";
}

class HostWatch : public qt::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }
  void SetUp() override {
    service.set_app(AppHandle{.emit = [](std::string_view n, std::string p) { app_events().add(n, std::move(p)); }});
  }

  // The clipboard's owner threads, which serve what a test copies.
  linux::Helpers& helpers() { return clipboard.helpers; }
  // Copies `text` as another owner would.
  void copy_text(const std::string& text) { ASSERT_TRUE(helpers().set_targets({{"UTF8_STRING", text}})); }

  // Copies fresh markers until `s` receives one: the watcher runs and has
  // its baseline. The marker received.
  std::string sync(Session& s) {
    for (int i = 0; i < 40; ++i) {
      const std::string marker = "sync " + std::to_string(++markers_);
      copy_text(marker);
      if (qt::eventually([&] { return s.rx.size() > 0; }, 1500ms)) return text_of(s.now());
    }
    return "<no sync>";
  }
  // Takes what `s` receives until `text` came.
  static bool skip_to(Session& s, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      auto m = s.next();
      if (!m) return false;
      if (text_of(m) == text) return true;
    }
    return false;
  }
  // A fresh marker copied; what `s` receives next must be it.
  std::string marker() {
    const std::string m = "marker " + std::to_string(++markers_);
    copy_text(m);
    return m;
  }

  static inline int markers_ = 0;
  // The desktop's clipboard of the service and of the test's copies.
  os::Clipboard clipboard;
  // The sessions' service: made before the runtime, so it outlives their
  // tasks; it joins its watcher thread when it goes.
  Service service{clipboard};
  file_send::Service sends;  // the sessions' offers', outliving the runtime
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "watch"}};
};

TEST_F(HostWatch, CopiesReachTheWatchingSessionsAsTheirRightsAllow) {
  Session a(service, sends, runtime, 1, /*files=*/true), b(service, sends, runtime, 2, /*files=*/false),
      c(service, sends, runtime, 3, /*files=*/true);
  a.watch(true);
  b.watch(true);
  c.watch(true);
  c.allowed->store(false);  // view-only since its ClipWatch: its watch stays set
  ASSERT_TRUE(sync(a).starts_with("sync"));
  ASSERT_TRUE(skip_to(b, marker()));
  while (a.now()) {
  }

  // A short text goes whole, to every session the policy lets have it.
  copy_text("hello watcher");
  EXPECT_EQ(text_of(a.next()), "hello watcher");
  EXPECT_EQ(text_of(b.next()), "hello watcher");
  // Each session's report is written once its offer is out: wait for them.
  auto reported = [](std::string_view path) {
    auto reports = app_events().named("fs-access");
    return std::ranges::count_if(reports, [&](const auto& e) { return e["path"] == path; });
  };
  EXPECT_TRUE(qt::eventually([&] { return reported("clipboard text (13 characters)") >= 2; }));
  EXPECT_EQ(reported("clipboard text (13 characters)"), 2);

  // The same text again is not offered again.
  copy_text("hello watcher");
  auto after = marker();
  EXPECT_EQ(text_of(a.next()), after);
  EXPECT_EQ(text_of(b.next()), after);

  // Whole up to 6000 bytes written as a JSON string, quotes included.
  copy_text(std::string(5998, 'y'));
  EXPECT_EQ(text_of(a.next()), std::string(5998, 'y'));
  copy_text(std::string(5999, 'y'));
  EXPECT_EQ(text_of(a.next()), "offer text");
  ASSERT_TRUE(skip_to(b, marker()));
  while (a.now()) {
  }

  // A text longer than a message carries, an image: offers, with ids of
  // each session's own.
  copy_text(std::string(7000, 'x'));
  auto long_a = a.next();
  auto long_b = b.next();
  ASSERT_TRUE(long_a && std::holds_alternative<data::ClipOffer>(*long_a)) << text_of(long_a);
  ASSERT_TRUE(long_b && std::holds_alternative<data::ClipOffer>(*long_b)) << text_of(long_b);
  const auto& offer_a = std::get<data::ClipOffer>(*long_a);
  EXPECT_EQ(offer_a.kind, "text");
  EXPECT_EQ(offer_a.total, 7000u);
  EXPECT_FALSE(offer_a.paste);
  EXPECT_NE(offer_a.clip, std::get<data::ClipOffer>(*long_b).clip);

  std::vector<std::uint8_t> rgba(4 * 3 * 4, 0x80);
  auto png = encode::png_from_rgba(4, 3, rgba, 1 << 20);
  ASSERT_TRUE(png);
  ASSERT_TRUE(helpers().set_targets({{"image/png", std::string(png->begin(), png->end())}}));
  EXPECT_EQ(text_of(a.next()), "offer image");
  EXPECT_EQ(text_of(b.next()), "offer image");
  EXPECT_TRUE(qt::eventually([&] { return reported("clipboard image 4×3") > 0; }));

  // The same from xclip, which serves its image for any target asked.
  rgba.assign(6 * 2 * 4, 0x40);
  png = encode::png_from_rgba(6, 2, rgba, 1 << 20);
  ASSERT_TRUE(png);
  qt::TempDir copied;
  std::ofstream(copied.path() / "copied.png", std::ios::binary) << std::string(png->begin(), png->end());
  ASSERT_TRUE(qt::xclip_in("image/png", copied.path() / "copied.png"));
  EXPECT_EQ(text_of(a.next()), "offer image");
  EXPECT_EQ(text_of(b.next()), "offer image");
  EXPECT_TRUE(qt::eventually([&] { return reported("clipboard image 6×2") > 0; }));

  // A file list only to the session whose access includes files.
  qt::TempDir dir;
  std::ofstream(dir.path() / "report.txt") << "numbers";
  ASSERT_TRUE(helpers().set_targets({{"text/uri-list", encode::uri_list({dir.path() / "report.txt"})}}));
  EXPECT_EQ(text_of(a.next()), "offer files");
  after = marker();
  EXPECT_EQ(text_of(a.next()), after);
  EXPECT_EQ(text_of(b.next()), after);

  // The view-only session got nothing at all.
  EXPECT_EQ(text_of(c.now()), "<nothing>");
}

TEST_F(HostWatch, TheHostsOwnWritesAndAViewersNotedTextAreNotSentBack) {
  Session a(service, sends, runtime, 11, /*files=*/true);
  a.watch(true);
  ASSERT_TRUE(sync(a).starts_with("sync"));

  auto written = runtime.block_on(service.write_guarded(model::Text{"pasted by the viewer"}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(xclip_out("UTF8_STRING"), "pasted by the viewer");
  const Guard guard = service.guard();
  EXPECT_EQ(guard.hash, model::hash_text("pasted by the viewer"));
  EXPECT_EQ(guard.count, os::live_change_count(clipboard));  // the counter right after our own write
  auto after = marker();
  EXPECT_EQ(text_of(a.next()), after);

  service.note_text("typed on the viewer");
  copy_text("typed on the viewer");
  after = marker();
  EXPECT_EQ(text_of(a.next()), after);
}

TEST_F(HostWatch, TheThreadEndsWithItsLastWatcherAndANewOneStartsFromAFreshBaseline) {
  auto logs = qt::capture_logs("quillory_app::clipboard");
  {
    Session a(service, sends, runtime, 21, /*files=*/true);
    a.watch(true);
    ASSERT_TRUE(sync(a).starts_with("sync"));
    logs->take();
  }
  ASSERT_TRUE(qt::eventually([&] { return !service.watching(); }));
  ASSERT_TRUE(qt::eventually([&] {
    auto lines = logs->lines();
    return std::ranges::count(lines, "clipboard: the watch of the host clipboard stops") == 1;
  }));

  // A view-only session's ClipWatch sets nothing and starts nothing.
  Session v(service, sends, runtime, 22, /*files=*/true);
  v.allowed->store(false);
  v.watch(true);
  service.subs([](auto& m) { EXPECT_FALSE(m.at(22).watch); });
  EXPECT_FALSE(service.watching());

  // What the clipboard holds when a watch starts is never offered.
  copy_text("there before the watch");
  Session b(service, sends, runtime, 23, /*files=*/true);
  b.watch(true);
  EXPECT_TRUE(service.watching());
  EXPECT_TRUE(sync(b).starts_with("sync"));
}

// Without the change counter, as on a display without XFixes, the watcher
// reads the clipboard itself on every kSlowEvery-th tick (and without
// images): a copy of another owner reaches the session on the first such
// read after it, an image alone is never seen.
TEST_F(HostWatch, WithoutTheChangeCounterCopiesAreSeenByTheReadsOfEveryFewTicks) {
  // A thread of an earlier test has ended: the session's ClipWatch starts one with its options.
  ASSERT_TRUE(qt::eventually([&] { return !service.watching(); }));
  rt::ManualClock clock;
  // Sleeps again after the tick's work (its read, the message queued).
  auto tick = [&] {
    clock.advance(kTick);
    ASSERT_TRUE(clock.wait_for_timers(1));
  };
  {
    Session a(service, sends, runtime, 31, /*files=*/true, {.clock = &clock, .change_counter = false});
    copy_text("there before the slow watch");
    a.watch(true);
    ASSERT_TRUE(clock.wait_for_timers(1));  // its baseline taken, the thread waits for its first tick

    copy_text("copied for the slow watch");
    for (int i = 1; i < kSlowEvery; ++i) tick();
    EXPECT_EQ(text_of(a.now()), "<nothing>");  // not read yet
    tick();
    EXPECT_EQ(text_of(a.now()), "copied for the slow watch");

    std::vector<std::uint8_t> rgba(4 * 3 * 4, 0x80);
    auto png = encode::png_from_rgba(4, 3, rgba, 1 << 20);
    ASSERT_TRUE(png);
    ASSERT_TRUE(helpers().set_targets({{"image/png", std::string(png->begin(), png->end())}}));
    for (int i = 0; i < kSlowEvery; ++i) tick();
    copy_text("after the image, slowly");
    for (int i = 0; i < kSlowEvery; ++i) tick();
    EXPECT_EQ(text_of(a.now()), "after the image, slowly");
    EXPECT_EQ(text_of(a.now()), "<nothing>");
  }
  // The clock goes only after the thread has left its last sleep on it.
  ASSERT_TRUE(qt::eventually([&] {
    if (clock.pending_timers() > 0) clock.advance(kTick);
    return !service.watching();
  }));
}

TEST(OfferFilter, SecretFoldersOfTheHomeFolderAreLeftOutAndEverythingElseGoes) {
  qt::TempDir home;
  fs::create_directories(home.path() / ".ssh");
  fs::create_directories(home.path() / "Documents");
  std::ofstream(home.path() / ".ssh" / "id_ed25519") << "key";
  std::ofstream(home.path() / "Documents" / "a.txt") << "a";
  qt::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "b.txt") << "b";
  const auto canonical_home = fs::canonical(home.path());
  const auto allow = allow_fn(canonical_home, {".ssh"});
  const auto no_home = allow_fn(std::nullopt, {".ssh"});
  struct Case {
    fs::path path;
    bool allowed;
    bool allowed_without_home;
  };
  const std::vector<Case> cases = {
      {home.path() / ".ssh" / "id_ed25519", false, true},
      {home.path() / ".ssh", false, true},
      {home.path() / "Documents" / "a.txt", true, true},
      {home.path() / "Documents" / ".." / ".ssh" / "id_ed25519", false, true},
      {elsewhere.path() / "b.txt", true, true},
      {home.path() / "gone" / "missing.txt", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(allow(c.path), c.allowed);
    EXPECT_EQ(no_home(c.path), c.allowed_without_home);
  }
  // A link inside the home folder to a secret file is judged by its target.
  fs::create_symlink(home.path() / ".ssh" / "id_ed25519", home.path() / "Documents" / "key");
  EXPECT_FALSE(allow(home.path() / "Documents" / "key"));
}

}  // namespace
}  // namespace quillory::clipboard::host
