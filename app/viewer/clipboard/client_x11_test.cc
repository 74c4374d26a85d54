// The viewer's clipboard against a real host clipboard service on another
// display: the host service runs as its own process on display A, this
// process is the viewer on display B, and their session's data messages
// travel as lines over a socket pair between them. Copies on A are offered
// and taken into B's clipboard or the received-files folder, a paste chord
// on B brings B's item to A before the chord reaches A, an item that came
// from A is not sent back, and a cancel stops a large take.

#include "app/viewer/clipboard/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/line_peer_test_support.h"
#include "app/shared/clipboard/os.h"
#include "app/viewer/clipboard/client_test_support.h"
#include "base/proc/proc.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"
#include "testing/xclip.h"

namespace quillory::clipboard::client {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
namespace data = wire::data;
using testing_support::digest;
using testing_support::LinePeer;

// Runs `script` with $1 = `arg` on `display`, waiting for it.
// Whether `script` ran on `display` and succeeded.
bool succeeds_on(const std::string& display, const std::string& script, const std::string& arg = {}) {
  proc::Command cmd("sh");
  cmd.args({"-c", script, "sh", arg})
      .env("DISPLAY", display)
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

void on_display(const std::string& display, const std::string& script, const std::string& arg = {}) {
  ASSERT_TRUE(succeeds_on(display, script, arg)) << script;
}

// A file of `size` bytes that holds no blocks of the disk.
void make_sparse(const fs::path& path, std::streamoff size) {
  std::ofstream out(path, std::ios::binary);
  out.seekp(size - 1);
  out.put('\0');
}

std::string png_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& rgba) {
  rgba.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  auto png = encode::png_from_rgba(w, h, rgba, encode::kOfferPngMax).value();
  return std::string(png.begin(), png.end());
}

class ViewerClipboard : public qt::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    auto a = qt::Xvfb::start();
    ASSERT_TRUE(a) << a.error();
    host_display_.emplace(std::move(*a));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    proc::Fd mine(fds[0]);
    proc::Fd theirs(fds[1]);
    proc::Command cmd(QUILLORY_CLIP_HOST_PEER);
    cmd.env("DISPLAY", host_display_->display()).pass_fd(theirs.get(), 3).die_with_parent();
    auto child = proc::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    host_.emplace(std::move(*child));
    theirs.reset();
    fs::create_directories(home_.path() / "saves");
    fs::create_directories(home_.path() / "spool");
    play_ = next_play_++;
    peer_.emplace(
        runtime_, sends_, plays_.transfers(), std::move(mine), home_.path() / "saves", home_.path() / "spool",
        [this](wire::DataMsg m) {
          if (auto* text = std::get_if<data::Clipboard>(&m)) return plays_.on_text(play_, text->text);
          plays_.on_msg(app(), play_, m);
        },
        [this](std::string line) {
          std::lock_guard lock(mu_);
          notes_.push_back(std::move(line));
        });
    peer_->start();
    keys_ = [this](wire::InputEvent e) -> boost::asio::awaitable<void> {
      if (auto* k = std::get_if<wire::event::Key>(&e)) {
        peer_->note("key " + std::to_string(k->code) + " " + (k->down ? "1" : "0"));
      }
      co_return;
    };
    plays_.on_play_start(app(), play_, {"clip"}, false, peer_->tx(), keys_);
  }

  // The play starts again with its timers on the manual clock.
  void restart_on_manual_clock() {
    clock_ = &manual_;
    plays_.on_play_start(app(), play_, {"clip"}, false, peer_->tx(), keys_);
  }
  // Moves the manual clock in poll steps while the play's watch and one more
  // timer sleep on it, until `done` holds.
  template <class Done>
  bool run_manual_clock_until(Done done) {
    for (int step = 0; step < 2000 && !done() && !host_gone(); ++step) {
      if (manual_.wait_for_timers(2, 1s)) manual_.advance(250ms);
    }
    return done();
  }

  void TearDown() override {
    rt::spawn(runtime_, plays_.stop()).block();  // the watches end while their runtime still runs
    plays_.clear();
    peer_.reset();  // the host's process ends when its socket closes
    if (!host_ || host_reported_) return;
    auto status = host_->wait();
    EXPECT_TRUE(status && status->success())
        << "the host's clipboard process: " << (status ? status->to_string() : status.error());
  }

  // True once the host's process is gone. It ends by itself only after our
  // end of its socket closed (in TearDown), so an end before that is a
  // crash: a failure says how it ended, once.
  bool host_gone() {
    if (!host_) return false;
    auto status = host_->try_wait();
    if (status && !*status) return false;
    if (!host_reported_) {
      ADD_FAILURE() << "the host's clipboard process ended: "
                    << (status ? (*status)->to_string() : status.error());
    }
    host_reported_ = true;
    return true;
  }
  // Whether `done` holds within `limit`, as qt::eventually; a wait on the
  // host gives up at once when its process is gone.
  template <class Done>
  bool host_eventually(Done done, std::chrono::milliseconds limit) {
    bool gone = false;
    const bool held = qt::eventually(
        [&] {
          if (done()) return true;
          gone = host_gone();
          return gone;
        },
        limit);
    return held && !gone;
  }

  App app() { return test::app(events_, runtime_.executor(), clock_, sends_); }

  // The newest host offer of `kind` once one came after `after` offers.
  std::optional<OfferEvent> offer_of(std::string_view kind, std::size_t after = 0) {
    std::optional<OfferEvent> out;
    host_eventually(
        [&] {
          auto all = events_.named("clip-offer");
          for (std::size_t i = all.size(); i > after; --i) {
            if (all[i - 1]["kind"] == kind) {
              out = quillory_base::json::from_value<OfferEvent>(all[i - 1]).value();
              return true;
            }
          }
          return false;
        },
        60s);
    return out;
  }
  // Copies on the host's display until the host's watch offers it.
  std::optional<OfferEvent> copy_on_host(std::string_view kind, const std::string& script,
                                         const std::string& arg = {}) {
    return copy_until_offered(kind, [&] { on_display(host_display_->display(), script, arg); });
  }
  template <class Copy>
  std::optional<OfferEvent> copy_until_offered(std::string_view kind, Copy copy) {
    const std::size_t before = events_.named("clip-offer").size();
    for (int attempt = 0; attempt < 20; ++attempt) {
      copy();
      if (::testing::Test::HasFatalFailure()) return std::nullopt;
      std::optional<OfferEvent> got;
      host_eventually(
          [&] {
            auto all = events_.named("clip-offer");
            for (std::size_t i = before; i < all.size(); ++i) {
              if (all[i]["kind"] == kind) got = quillory_base::json::from_value<OfferEvent>(all[i]).value();
            }
            return got.has_value();
          },
          3s);
      if (got) return got;
      if (host_gone()) return std::nullopt;
    }
    return std::nullopt;
  }
  std::expected<std::vector<std::string>, std::string> take(std::uint32_t clip, std::string mode) {
    return rt::spawn(runtime_, plays_.clip_take(app(), play_, clip, std::move(mode))).block();
  }
  // Copies `text` on the host's display (through a file: it may be longer
  // than one argument may be).
  std::optional<OfferEvent> copy_text_on_host(const std::string& text) {
    const fs::path file = home_.path() / "copied.txt";
    if (!qt::put_file(file, text)) return std::nullopt;
    return copy_on_host("text", "xclip -selection clipboard -i \"$1\"", file.string());
  }
  // A paste chord whose V reaches the host while its clipboard holds the
  // picture `rgba`, pressed and released.
  void expect_paste_of_image(const std::vector<std::uint8_t>& rgba) {
    const std::string digest_text = std::to_string(
        digest(std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size())));
    hold_paste_chord();
    const auto got = replayed_notes(60s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "injected 47 1 image " + digest_text);
    EXPECT_EQ(got[1], "injected 47 0 image " + digest_text);
  }
  // Copies `folder` as a file list with xclip on the host's display.
  std::optional<OfferEvent> copy_folder_on_host(const fs::path& folder) {
    return copy_on_host("files", "printf 'file://%s\\n' \"$1\" | xclip -selection clipboard -t text/uri-list -i",
                        folder.string());
  }
  // Whether a progress event with some bytes received came.
  bool some_bytes_came() {
    return host_eventually(
        [&] {
          auto p = events_.named("clip-progress");
          return std::ranges::any_of(p, [](const auto& e) { return e["done"].template get<std::uint64_t>() > 0; });
        },
        60s);
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  void press(std::uint32_t code, bool down, bool expect_sent) {
    EXPECT_EQ(plays_.gate(play_, wire::InputEvent(wire::event::Key{.code = code, .down = down})), expect_sent) << code;
  }
  // Ctrl+V with Ctrl held: Ctrl goes to the host, V's press and release are held.
  void hold_paste_chord() {
    press(29, true, true);
    press(47, true, false);
    press(47, false, false);
  }
  // The host's two notes of the replayed V, after which Ctrl goes up; empty
  // when they did not come within `limit`.
  std::vector<std::string> replayed_notes(std::chrono::seconds limit) {
    if (!host_eventually([&] { return notes().size() >= 2; }, limit)) return {};
    press(29, false, true);
    return notes();
  }

  static inline std::uint64_t next_play_ = 7900;
  qt::TempDir home_;
  std::optional<qt::Xvfb> host_display_;
  std::optional<proc::Child> host_;
  bool host_reported_ = false;  // its early end is a failure already
  rt::ManualClock manual_;  // outlives the runtime whose timers sleep on it
  rt::Clock* clock_ = &rt::system_clock();
  // The play's part sends, which the peer's answers reach; outlives the
  // runtime.
  file_send::Service sends_;
  os::Clipboard clipboard_;  // this desktop's, which the play reads and writes
  private_tmp::PrivateTmp tmp_{rt::system_clock()};  // the takes' pull folders
  Plays plays_{clipboard_, tmp_};  // outlives the runtime, whose watches use it
  rt::Runtime runtime_;
  qt::UiEvents events_;
  std::uint64_t play_ = 0;
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::optional<LinePeer> peer_;
  KeySink keys_;
};

TEST_F(ViewerClipboard, HostCopiesAreTakenIntoThisClipboardOrTheReceivedFolder) {
  // A text longer than an inline one, and one of exactly the largest size.
  for (std::size_t size : {std::size_t{20'000}, std::size_t{1'048'576}}) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 97) text[i] = '\n';
    auto offer = copy_text_on_host(text);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->total, size);
    EXPECT_EQ(take(offer->clip, "clipboard"), std::vector<std::string>{});
    EXPECT_EQ(qt::xclip_out("UTF8_STRING"), text);
  }
  // A text taken with "download" still goes into the clipboard.
  const std::string note(9000, 'n');
  auto text_offer = copy_text_on_host(note);
  ASSERT_TRUE(text_offer);
  EXPECT_EQ(take(text_offer->clip, "download"), std::vector<std::string>{});
  EXPECT_EQ(qt::xclip_out("UTF8_STRING"), note);
  EXPECT_EQ(events_.named("clip-done").back()["clipboard"], false);

  // An image: into the clipboard, then downloaded twice under two names.
  std::vector<std::uint8_t> rgba;
  const fs::path png_path = home_.path() / "picture.png";
  ASSERT_TRUE(qt::put_file(png_path, png_of(64, 48, rgba)));
  auto image = copy_until_offered("image", [&] { peer_->note("copy-png " + png_path.string()); });
  ASSERT_TRUE(image);
  EXPECT_EQ(take(image->clip, "clipboard"), std::vector<std::string>{});
  const std::string on_b = qt::xclip_out("image/png");
  auto decoded = encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(on_b.data()), on_b.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, rgba);
  auto first = take(image->clip, "download");
  auto second = take(image->clip, "download");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_NE((*first)[0], (*second)[0]);
  for (const auto& p : {(*first)[0], (*second)[0]}) {
    EXPECT_EQ(fs::path(p).parent_path(), home_.path() / "Quillory Received");
    auto saved = qt::slurp(p);
    auto back = encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
    ASSERT_TRUE(back) << p;
    EXPECT_EQ(back->rgba, rgba);
  }

  // A folder, downloaded whole.
  const fs::path folder = home_.path() / "host files" / "Reports";
  fs::create_directories(folder / "inner");
  ASSERT_TRUE(qt::put_file(folder / "a.txt", std::string(5000, 'a')));
  ASSERT_TRUE(qt::put_file(folder / "inner" / "b.txt", "bee"));
  auto files = copy_folder_on_host(folder);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->names, std::vector<std::string>{"Reports"});
  auto got = take(files->clip, "download");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  const fs::path made = (*got)[0];
  EXPECT_EQ(made.parent_path(), home_.path() / "Quillory Received");
  EXPECT_EQ(qt::slurp(made / "a.txt"), std::string(5000, 'a'));
  EXPECT_EQ(qt::slurp(made / "inner" / "b.txt"), "bee");
  auto done = events_.named("clip-done").back();
  EXPECT_EQ(done["kind"], "files");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["clipboard"], false);
}

TEST_F(ViewerClipboard, PasteChordReachesTheHostAfterTheImage) {
  std::vector<std::uint8_t> rgba;
  const fs::path png_path = home_.path() / "mine.png";
  ASSERT_TRUE(qt::put_file(png_path, png_of(40, 30, rgba)));
  ASSERT_TRUE(os::write(clipboard_, model::Image{.width = 40, .height = 30, .rgba = rgba}));
  // Ctrl stays down until the replay: the host gets V pressed and released.
  expect_paste_of_image(rgba);
  auto done = events_.named("clip-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["phase"], "paste");
  EXPECT_EQ(done[0]["ok"], true);
}

// xclip serves its one item for whatever target is asked; only its TARGETS
// answer says what it holds. An image it owns on the host is offered as an
// image, and one it owns here goes to the host on a paste.
TEST_F(ViewerClipboard, AnImageThatXclipOwnsIsOfferedAndPasted) {
  std::vector<std::uint8_t> rgba;
  const fs::path host_png = home_.path() / "host.png";
  ASSERT_TRUE(qt::put_file(host_png, png_of(33, 21, rgba)));
  auto image = copy_on_host("image", "xclip -selection clipboard -t image/png -i \"$1\"", host_png.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(take(image->clip, "clipboard"), std::vector<std::string>{});
  const std::string on_b = qt::xclip_out("image/png");
  auto decoded = encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(on_b.data()), on_b.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 33u);
  EXPECT_EQ(decoded->rgba, rgba);
  for (const auto& e : events_.named("clip-offer")) EXPECT_NE(e["kind"], "text");

  const fs::path mine = home_.path() / "mine.png";
  const std::string mine_png = png_of(17, 9, rgba);
  ASSERT_TRUE(qt::put_file(mine, mine_png));
  ASSERT_TRUE(qt::xclip_in("image/png", mine));
  // Our own owner of the host's image lists the same targets: the bytes tell
  // when xclip's serving copy took over.
  ASSERT_TRUE(qt::eventually([&] { return qt::xclip_out("image/png") == mine_png; }));
  expect_paste_of_image(rgba);
}

TEST_F(ViewerClipboard, TextFromTheHostIsNotSentBack) {
  const std::string text(8000, 't');
  auto offer = copy_text_on_host(text);
  ASSERT_TRUE(offer);
  ASSERT_EQ(take(offer->clip, "clipboard"), std::vector<std::string>{});
  // The host's clipboard changes meanwhile; ours still holds what it wrote.
  on_display(host_display_->display(), "printf %s other | xclip -selection clipboard -i");
  // xclip's first process exits before its serving copy owns the selection.
  ASSERT_TRUE(qt::eventually([&] {
    return succeeds_on(host_display_->display(), "test \"$(xclip -selection clipboard -o)\" = other");
  }));
  hold_paste_chord();
  const auto got = replayed_notes(20s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "injected 47 1 text " + std::to_string(digest("other")));
  EXPECT_EQ(got[1].substr(0, 13), "injected 47 0");
  EXPECT_TRUE(plays_.with_play(play_, [](PlayClip& pc) { return pc.asked.empty() && pc.waiters.empty(); }).value());
  // Nothing of ours was offered to the host: no paste was prepared or sent.
  for (const auto& e : events_.named("clip-progress")) EXPECT_EQ(e["phase"], "receive");
  for (const auto& e : events_.named("clip-done")) EXPECT_EQ(e["phase"], "take");
}

TEST_F(ViewerClipboard, CancelStopsALargeTakeAndRemovesWhatWasMade) {
  const fs::path folder = home_.path() / "host files" / "Big";
  fs::create_directories(folder);
  make_sparse(folder / "video.bin", 200 * 1024 * 1024);
  auto files = copy_folder_on_host(folder);
  ASSERT_TRUE(files);
  auto running = rt::spawn(runtime_, plays_.clip_take(app(), play_, files->clip, "download"));
  ASSERT_TRUE(some_bytes_came());
  plays_.clip_cancel(play_);
  auto result = running.block();
  EXPECT_EQ(result, std::unexpected(std::string("cancelled")));
  auto done = events_.named("clip-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["error"], "cancelled");
  EXPECT_EQ(done[0]["ok"], false);
  EXPECT_FALSE(fs::exists(home_.path() / "Quillory Received" / "Big"));
}

// A folder of exactly 1000 entries (itself included) and 2 GiB in all is
// offered as it is and its take is accepted: the big file starts to come.
TEST_F(ViewerClipboard, FilesAtBothLimitsAreOfferedAndTheirTakeStarts) {
  const fs::path folder = home_.path() / "host files" / "Limits";
  fs::create_directories(folder);
  make_sparse(folder / "a-big.bin", 2'147'483'648);
  for (int i = 0; i < 998; ++i) ASSERT_TRUE(qt::put_file(folder / ("f" + std::to_string(i)), ""));
  auto files = copy_folder_on_host(folder);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->count, 1000u);
  EXPECT_EQ(files->total, 2'147'483'648ull);
  auto running = rt::spawn(runtime_, plays_.clip_take(app(), play_, files->clip, "download"));
  ASSERT_TRUE(some_bytes_came());
  plays_.clip_cancel(play_);
  EXPECT_EQ(running.block(), std::unexpected(std::string("cancelled")));
  EXPECT_FALSE(fs::exists(home_.path() / "Quillory Received" / "Limits"));
}

// A host that stopped answering: the paste gives up with "the host does not
// answer" and the held chord goes to the host all the same.
TEST_F(ViewerClipboard, ASilentHostGetsTheChordReplayedAfterThePasteGivesUp) {
  restart_on_manual_clock();
  peer_->note("silent");
  const fs::path mine = home_.path() / "mine.txt";
  ASSERT_TRUE(qt::put_file(mine, "for a silent host"));
  ASSERT_TRUE(qt::xclip_in("UTF8_STRING", mine));
  ASSERT_TRUE(qt::eventually([] { return qt::xclip_out("UTF8_STRING") == "for a silent host"; }));
  hold_paste_chord();
  ASSERT_TRUE(run_manual_clock_until([&] { return !events_.named("clip-done").empty(); }));
  auto done = events_.named("clip-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["phase"], "paste");
  EXPECT_EQ(done[0]["error"], "the host does not answer");
  const auto got = replayed_notes(20s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 14), "injected 47 1 ");
  EXPECT_EQ(got[1].substr(0, 14), "injected 47 0 ");
}

// A play in game mode keeps no clipboard record: a take names no session.
TEST_F(ViewerClipboard, AGameModePlayTakesNothing) {
  auto offer = copy_text_on_host(std::string(9000, 'g'));
  ASSERT_TRUE(offer);
  const std::uint64_t game_play = next_play_++;
  plays_.on_play_start(app(), game_play, {"clip"}, /*game=*/true, peer_->tx(), keys_);
  auto got = rt::spawn(runtime_, plays_.clip_take(app(), game_play, offer->clip, "clipboard")).block();
  EXPECT_EQ(got, std::unexpected(std::string("session not found")));
  EXPECT_TRUE(events_.named("clip-done").empty());
}

}  // namespace
}  // namespace quillory::clipboard::client
