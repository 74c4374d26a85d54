// The host's clipboard handler of a session against a viewer that offers
// and asks what it likes, over a lossy link, on a private X server: every
// refusal with its ClipDone text, the bounds at their exact values, pastes
// of text, image and files written to this clipboard, repeats ignored, a
// right withdrawn in the middle of a fetch, and ClipGet checked against the
// session's rights.

#include "app/host/clipboard/host.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/exchange_test_support.h"
#include "app/shared/clipboard/os.h"
#include "base/log/limited.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"
#include "testing/xclip.h"

namespace quillory::clipboard::host {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;
using testing_support::ClipPair;
using testing_support::PairOptions;

bool allow_all(const fs::path&) { return true; }

using qt::xclip_out;

// The rights of one session as the host's table would answer them now.
struct Rights {
  std::shared_ptr<std::atomic<const char*>> refused = std::make_shared<std::atomic<const char*>>(nullptr);
  std::shared_ptr<std::atomic<bool>> files = std::make_shared<std::atomic<bool>>(true);

  PolicyFn policy() const {
    return [r = refused]() -> std::expected<void, std::string> {
      if (const char* why = r->load()) return std::unexpected(std::string(why));
      return {};
    };
  }
  FilesFn files_fn() const {
    return [f = files] { return f->load(); };
  }
};

class HostPaste : public qt::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  // The viewer is side a of `pair`: its store serves the host's ClipGets,
  // and every message the host sends it passes `seen` first.
  PairOptions options(bool serve, bool lossy, rt::Clock* clock = &rt::system_clock()) {
    PairOptions o{.saves = saves.path(), .spool = spool.path(), .serve = serve, .clock = clock,
                  .slots = clock == &still ? &still_slots : &slots};
    if (lossy) o.link = {.a_to_b = {.drop = 0.02, .duplicate = 0.01, .reorder = 0.02}};
    return o;
  }
  void watch_viewer(ClipPair& pair) {
    pair.tap_a = [this](wire::DataMsg m) {
      std::lock_guard lock(mu);
      if (auto* d = std::get_if<data::ClipDone>(&m)) done.push_back(*d);
      if (auto* b = std::get_if<data::FileBegin>(&m)) begun.push_back(b->id);
      if (auto* e = std::get_if<data::FileEnd>(&m)) ended.push_back(e->id);
      if (on_viewer) on_viewer(m);
    };
  }
  OnClip handler(ClipPair& pair, std::uint64_t sid, const Rights& rights) {
    return make_on_clip(
        service, app(), "Viewer", sid, pair.b(), rights.policy(), rights.files_fn(), {},
        {.executor = runtime.executor(), .clock = &forget_clock, .sends = &sends, .slots = &pair.slots});
  }
  AppHandle app() {
    return AppHandle{
        .emit = [this](std::string_view n, std::string p) { events.add(n, std::move(p)); },
        .folders = {},
        .cache_dir = [dir = cache.path()]() -> std::expected<fs::path, std::string> { return dir; },
        .private_tmp = &private_tmp};
  }

  // The answers for `clip`, once at least one came.
  std::vector<data::ClipDone> answers(std::uint32_t clip) {
    std::vector<data::ClipDone> out;
    qt::eventually([&] {
      std::lock_guard lock(mu);
      out.clear();
      for (const auto& d : done)
        if (d.clip == clip) out.push_back(d);
      return !out.empty();
    }, 120s);
    return out;
  }
  std::string answer(std::uint32_t clip) {
    auto got = answers(clip);
    if (got.empty()) return "<no answer>";
    return got[0].ok ? "ok" : got[0].error;
  }
  bool asked_for(ClipPair& pair, std::uint32_t clip) {
    return qt::eventually([&] {
      return std::ranges::any_of(pair.asked(), [&](const auto& a) { return a.get.clip == clip; });
    });
  }

  // A paste offer of the viewer.
  static wire::DataMsg paste(std::uint32_t clip, std::string kind, std::uint32_t count, std::uint64_t total,
                             std::string text = {}) {
    return data::ClipOffer{.clip = clip, .kind = std::move(kind), .count = count, .total = total, .names = {},
                           .text = std::move(text), .paste = true};
  }
  static wire::DataMsg paste(std::uint32_t clip, const offers::Prepared& p) {
    return data::ClipOffer{.clip = clip, .kind = p.kind, .count = p.count, .total = p.total, .names = {},
                           .text = p.text, .paste = true};
  }
  std::uint32_t offer(ClipPair& pair, offers::Prepared p) {
    return pair.offers->add(std::make_shared<const offers::Prepared>(std::move(p)));
  }

  // The pastes' forgetting runs on this clock; fetches on the pair's.
  rt::ManualClock forget_clock;
  rt::ManualClock still;  // a pair's clock that never moves: its pulls wait until cancelled
  std::mutex mu;  // guards done, begun, ended, on_viewer
  std::vector<data::ClipDone> done;
  std::vector<std::uint32_t> begun;
  std::vector<std::uint32_t> ended;
  std::function<void(const wire::DataMsg&)> on_viewer;
  qt::UiEvents events;
  qt::TempDir saves, spool, cache, source;
  // The pairs' claim tables, on the system clock and on `still`: a paste
  // still fetching when a test ends gives its id up from the runtime's tasks,
  // so the tables outlive the runtime.
  xfer::Slots slots;
  xfer::Slots still_slots{still};
  // The desktop's clipboard that the pastes write, the sessions' service and
  // both sides' file sends: made before the runtime, so they outlive their
  // paste and send tasks.
  os::Clipboard clipboard;
  Service service{clipboard};
  file_send::Service sends;
  private_tmp::PrivateTmp private_tmp{rt::system_clock()};  // the pastes' work folders
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "paste"}};
};

TEST_F(HostPaste, EveryRefusalAnswersWithItsTextAndFetchesNothing) {
  ClipPair pair(runtime, sends, options(/*serve=*/false, /*lossy=*/false));
  watch_viewer(pair);
  struct Case {
    const char* refused;  // the policy's reason, if any
    bool files;
    wire::DataMsg offer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"view-only session", true, paste(101, "text", 1, 20, "twenty characters!!!"), "view-only session"},
      {"game mode has no clipboard", true, paste(102, "image", 1, 10), "game mode has no clipboard"},
      {"the session ended", true, paste(103, "files", 1, 10), "the session ended"},
      {nullptr, false, paste(104, "files", 1, 10), std::string(kNoFiles)},
      {nullptr, true, paste(105, "text", 1, kTextLimit + 1), std::string(kTextTooLong)},
      {nullptr, true, paste(106, "image", 1, kImageLimit + 1), std::string(kImageTooLarge)},
      {nullptr, true, paste(107, "files", kFilesCount + 1, 10), std::string(kTooManyFiles)},
      {nullptr, true, paste(108, "files", 1, kFilesTotal + 1), std::string(kTooManyFiles)},
      {nullptr, true, paste(109, "sound", 1, 10), "unknown item \"sound\""},
      {nullptr, true, paste(110, "te\"xt\n", 1, 10), "unknown item \"te\\\"xt\\n\""},
  };
  Rights rights;
  auto on_clip = handler(pair, 1, rights);
  for (const auto& c : cases) {
    const auto clip = std::get<data::ClipOffer>(c.offer).clip;
    SCOPED_TRACE(clip);
    rights.refused->store(c.refused);
    rights.files->store(c.files);
    on_clip(c.offer);
    EXPECT_EQ(answer(clip), c.want);
  }
  EXPECT_TRUE(pair.asked().empty());
  EXPECT_TRUE(events.named("session").empty());
}

TEST_F(HostPaste, TheBoundsThemselvesAreFetchedAndTwoFetchingPastesHoldTheHostForEveryoneElse) {
  ClipPair pair(runtime, sends,
                options(/*serve=*/false, /*lossy=*/false, &still));  // a viewer that never sends
  watch_viewer(pair);
  Rights rights;
  std::optional<OnClip> one = handler(pair, 1, rights);
  std::optional<OnClip> two = handler(pair, 2, rights);
  auto three = handler(pair, 3, rights);

  (*one)(paste(201, "text", 1, kTextLimit));
  EXPECT_TRUE(asked_for(pair, 201));
  (*two)(paste(202, "image", 1, kImageLimit));
  EXPECT_TRUE(asked_for(pair, 202));

  // One paste per session; the service's two permits are taken.
  (*one)(paste(203, "text", 1, 10));
  EXPECT_EQ(answer(203), kInProgress);
  three(paste(204, "files", kFilesCount, kFilesTotal));
  EXPECT_EQ(answer(204), kBusy);

  // A text carried in the offer needs neither, and is written.
  three(paste(205, "text", 20, 20, "inline while busy 20"));
  EXPECT_EQ(answer(205), "ok");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "inline while busy 20");

  // Sessions that end take their pastes with them.
  one.reset();
  two.reset();
  ASSERT_TRUE(qt::eventually([&] { return service.paste_permits().available() == kPastePermits; }));
  three(paste(206, "files", kFilesCount, kFilesTotal));
  EXPECT_TRUE(asked_for(pair, 206));
}

TEST_F(HostPaste, PastesOfTextImageAndFilesArriveOverALossyLinkAndLandInTheClipboard) {
  ClipPair pair(runtime, sends, options(/*serve=*/true, /*lossy=*/true));
  watch_viewer(pair);
  Rights rights;
  auto on_clip = handler(pair, 7, rights);

  // A text too long to travel in the offer.
  std::string long_text;
  while (long_text.size() < 20000) long_text += "zwölf Boxkämpfer jagen Viktor ";
  auto text = offers::Prepared::from_content(model::Text{long_text}, {});
  ASSERT_TRUE(text) << text.error();
  const auto text_clip = offer(pair, *text);
  on_clip(paste(text_clip, *text));
  EXPECT_EQ(answer(text_clip), "ok");
  EXPECT_EQ(xclip_out("UTF8_STRING"), long_text);

  // An image.
  std::vector<std::uint8_t> rgba(5 * 4 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  auto image = offers::Prepared::from_content(model::Image{5, 4, rgba}, {});
  ASSERT_TRUE(image) << image.error();
  const auto image_clip = offer(pair, *image);
  on_clip(paste(image_clip, *image));
  EXPECT_EQ(answer(image_clip), "ok");
  auto png = xclip_out("image/png");
  auto decoded = encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->rgba, rgba);

  // Files: a folder and a file, into the cache folder's paste folders.
  fs::create_directories(source.path() / "folder");
  ASSERT_TRUE(qt::put_file(source.path() / "folder" / "inner.txt", "inner"));
  ASSERT_TRUE(qt::put_file(source.path() / "top.txt", "top"));
  auto files = offers::Prepared::files({source.path() / "folder", source.path() / "top.txt"}, allow_all);
  ASSERT_TRUE(files) << files.error();
  const auto files_clip = offer(pair, *files);
  on_clip(paste(files_clip, *files));
  EXPECT_EQ(answer(files_clip), "ok");
  auto item = os::read(clipboard, false);
  ASSERT_TRUE(item && std::holds_alternative<model::Files>(*item));
  const auto& paths = std::get<model::Files>(*item).paths;
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].parent_path().parent_path(), cache.path() / "clipboard");
  EXPECT_EQ(qt::slurp(paths[0] / "inner.txt"), "inner");
  EXPECT_EQ(qt::slurp(paths[1]), "top");

  // Resent offers are not received again until their ids are forgotten.
  on_clip(paste(files_clip, *files));
  on_clip(paste(text_clip, *text));
  on_clip(paste(900, "text", 4, 4, "last"));
  EXPECT_EQ(answer(900), "ok");
  EXPECT_EQ(answers(files_clip).size(), 1u);
  EXPECT_EQ(answers(text_clip).size(), 1u);
  ASSERT_TRUE(forget_clock.wait_for_timers(4));
  forget_clock.advance(kForget);
  // The ids leave once their tasks ran on: a resend until then is ignored.
  ASSERT_TRUE(qt::eventually([&] {
    on_clip(paste(text_clip, *text));
    std::lock_guard lock(mu);
    return std::ranges::count_if(done, [&](const auto& d) { return d.clip == text_clip; }) == 2;
  }, 120s));

  // One session event per paste, with what it was.
  std::vector<std::string> details;
  for (const auto& e : events.named("session")) {
    EXPECT_EQ(e["kind"], "clipboard");
    EXPECT_EQ(e["sid"], 7);
    EXPECT_EQ(e["peer"], "Viewer");
    details.push_back(e["detail"]);
  }
  EXPECT_EQ(details, (std::vector<std::string>{"text", "image 5×4", "2 files", "text", "text"}));
  for (const auto& d : answers(900)) EXPECT_EQ(d.error, "");
}

TEST_F(HostPaste, FetchedBytesThatAreNotWhatTheOfferSaysAreRefused) {
  ClipPair pair(runtime, sends, options(/*serve=*/true, /*lossy=*/true));
  watch_viewer(pair);
  Rights rights;
  auto on_clip = handler(pair, 8, rights);
  struct Case {
    std::string kind;
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", "clipboard.txt", "caf\xe9 au lait\xff", std::string(kNotUtf8)},
      {"image", "clipboard.png", "GIF89a, not a PNG", "Not a PNG file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    offers::Prepared bad{.parts = {offers::Part{.name = c.name,
                                                .source = std::make_shared<const std::vector<std::uint8_t>>(
                                                    c.bytes.begin(), c.bytes.end()),
                                                .size = c.bytes.size()}},
                         .kind = c.kind,
                         .total = c.bytes.size(),
                         .count = 1};
    const auto clip = offer(pair, bad);
    on_clip(paste(clip, bad));
    EXPECT_EQ(answer(clip), c.want);
  }
  EXPECT_TRUE(events.named("session").empty());
}

TEST_F(HostPaste, ARightWithdrawnDuringAFileFetchRemovesWhatCameAndAnswersTheReason) {
  ASSERT_TRUE(qt::put_file(source.path() / "a.bin", std::string(3'000'000, 'a')));
  auto files = offers::Prepared::files({source.path() / "a.bin"}, allow_all);
  ASSERT_TRUE(files) << files.error();
  struct Case {
    const char* name;
    std::function<void(Rights&)> withdraw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the session turns view-only", [](Rights& r) { r.refused->store("view-only session"); }, "view-only session"},
      {"the access loses its files", [](Rights& r) { r.files->store(false); }, std::string(kNoFiles)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(os::write(clipboard, model::Text{"held before"}));
    ClipPair pair(runtime, sends, options(/*serve=*/true, /*lossy=*/true));
    watch_viewer(pair);
    Rights rights;
    auto on_clip = handler(pair, 9, rights);
    const auto clip = offer(pair, *files);
    {
      std::lock_guard lock(mu);
      // The viewer is asked for the file itself: the right goes.
      on_viewer = [&](const wire::DataMsg& m) {
        if (auto* get = std::get_if<data::ClipGet>(&m); get && get->index == 0) c.withdraw(rights);
      };
    }
    on_clip(paste(clip, *files));
    EXPECT_EQ(answer(clip), c.want);
    // Nothing of it stays in the paste folders, the clipboard keeps its item.
    std::size_t left = 0;
    if (fs::exists(cache.path() / "clipboard"))
      for (const auto& e : fs::directory_iterator(cache.path() / "clipboard")) left += fs::is_directory(e) ? 1 : 0;
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(xclip_out("UTF8_STRING"), "held before");
    EXPECT_TRUE(events.named("session").empty());
    std::lock_guard lock(mu);
    on_viewer = nullptr;
  }
}

TEST_F(HostPaste, AClipGetIsServedOnlyWhileTheRightsAllowIt) {
  ClipPair pair(runtime, sends, options(/*serve=*/true, /*lossy=*/false));
  watch_viewer(pair);
  Rights rights;
  auto on_clip = handler(pair, 10, rights);
  ASSERT_TRUE(qt::put_file(source.path() / "shared.txt", "shared"));
  auto files = offers::Prepared::files({source.path() / "shared.txt"}, allow_all);
  auto text = offers::Prepared::from_content(model::Text{std::string(7000, 't')}, {});
  ASSERT_TRUE(files && text);
  std::uint32_t files_clip = 0, text_clip = 0;
  service.subs([&](auto& m) {
    files_clip = m.at(10).offers->add(std::make_shared<const offers::Prepared>(*files));
    text_clip = m.at(10).offers->add(std::make_shared<const offers::Prepared>(*text));
  });

  rights.files->store(false);
  on_clip(data::ClipGet{.clip = files_clip, .index = 0, .xfer = 31});
  rights.files->store(true);
  rights.refused->store("view-only session");
  on_clip(data::ClipGet{.clip = files_clip, .index = 0, .xfer = 32});
  on_clip(data::ClipGet{.clip = text_clip, .index = 0, .xfer = 33});
  rights.refused->store(nullptr);
  rights.files->store(false);
  on_clip(data::ClipGet{.clip = text_clip, .index = 0, .xfer = 34});  // a text needs no files right
  rights.files->store(true);
  on_clip(data::ClipGet{.clip = files_clip, .index = 0, .xfer = 35});
  ASSERT_TRUE(qt::eventually([&] {
    std::lock_guard lock(mu);
    return std::ranges::count(begun, 34u) == 1 && std::ranges::count(begun, 35u) == 1;
  }));
  {
    std::lock_guard lock(mu);
    for (std::uint32_t refused : {31u, 32u, 33u}) EXPECT_EQ(std::ranges::count(begun, refused), 0) << refused;
  }
  // The file part was reported as read by this session.
  auto reads = events.named("fs-access");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["sid"], 10);
  EXPECT_EQ(reads[0]["kind"], "get");
  EXPECT_EQ(fs::path(std::string(reads[0]["path"])).filename(), "shared.txt");
}

// A viewer that sends made-up requests as fast as it likes writes a bounded
// number of lines into the host's log, and the lines say how many were left
// out.
TEST_F(HostPaste, MadeUpRequestsOfAFloodAreLoggedAtABoundedRateWithTheirCount) {
  auto logs = qt::capture_logs("quillory_app::clipboard");
  ClipPair pair(runtime, sends, options(/*serve=*/false, /*lossy=*/false));
  Rights rights;
  {
    auto on_clip = handler(pair, 14, rights);
    auto other = handler(pair, 15, rights);  // another session's line is its own
    logs->take();
    for (std::uint32_t i = 0; i < 1000; ++i) on_clip(data::ClipGet{.clip = 5000 + i, .index = 0, .xfer = 7000 + i});
    other(data::ClipGet{.clip = 42, .index = 0, .xfer = 1});
    EXPECT_EQ(logs->take(), (std::vector<std::string>{"clipboard: a ClipGet for an unknown offer (clip: 5000)",
                                                       "clipboard: a ClipGet for an unknown offer (clip: 42)"}));
    forget_clock.advance(quillory_base::log::kLimitedEvery);
    for (std::uint32_t i = 0; i < 5; ++i) on_clip(data::ClipGet{.clip = 9000 + i, .index = 0, .xfer = 9});
    EXPECT_EQ(logs->take(),
              (std::vector<std::string>{"clipboard: a ClipGet for an unknown offer (clip: 9000, suppressed: 999)"}));
  }
  // What was left out after the last line is written when the session goes.
  EXPECT_EQ(logs->take(),
            (std::vector<std::string>{"clipboard: a ClipGet for an unknown offer (clip: 9004, suppressed: 3)"}));

  // The same for pastes that fail at once: one line, then the count.
  {
    auto on_clip = handler(pair, 16, rights);
    watch_viewer(pair);
    logs->take();
    for (std::uint32_t i = 0; i < 200; ++i) {  // one at a time: a session receives one paste at once
      on_clip(paste(100 + i, "sound", 1, 10));
      ASSERT_EQ(answer(100 + i), "unknown item \"sound\"");
    }
    EXPECT_EQ(logs->take(), (std::vector<std::string>{
                                "clipboard: a paste from the client failed (clip: 100, e: unknown item \"sound\")"}));
  }
  // Its paste tasks end as they are cancelled, the last of them writes it.
  EXPECT_TRUE(qt::eventually([&] { return !logs->lines().empty(); }));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "clipboard: a paste from the client failed (clip: 299, e: unknown item \"sound\", "
                              "suppressed: 198)"}));
}

TEST_F(HostPaste, ASendOfAPartStopsWhenTheRightGoesWhileItRuns) {
  ClipPair pair(runtime, sends, options(/*serve=*/true, /*lossy=*/false));
  watch_viewer(pair);
  Rights rights;
  auto on_clip = handler(pair, 12, rights);
  ASSERT_TRUE(qt::put_file(source.path() / "large.bin", std::string(48'000'000, 'L')));
  auto files = offers::Prepared::files({source.path() / "large.bin"}, allow_all);
  ASSERT_TRUE(files) << files.error();
  std::uint32_t clip = 0;
  service.subs([&](auto& m) { clip = m.at(12).offers->add(std::make_shared<const offers::Prepared>(*files)); });
  {
    std::lock_guard lock(mu);
    // The first bytes reach the viewer: the session turns view-only.
    on_viewer = [&](const wire::DataMsg& m) {
      if (std::holds_alternative<data::FileBegin>(m)) rights.refused->store("view-only session");
    };
  }
  on_clip(data::ClipGet{.clip = clip, .index = 0, .xfer = 41});
  ASSERT_TRUE(qt::eventually([&] { return rights.refused->load() != nullptr; }));
  ASSERT_TRUE(qt::eventually([&] {
    forget_clock.advance(offers::kGateTick);
    std::lock_guard lock(mu);
    return std::ranges::any_of(done, [&](const auto& d) { return d.clip == clip; });
  }));
  EXPECT_EQ(answers(clip)[0], (data::ClipDone{.clip = clip, .ok = false, .error = std::string(offers::kCouldNotSend)}));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::ranges::count(ended, 41u), 0);
  on_viewer = nullptr;
}

}  // namespace
}  // namespace quillory::clipboard::host
