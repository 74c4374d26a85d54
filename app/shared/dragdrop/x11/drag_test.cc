#include "app/shared/dragdrop/x11/drag.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/dragdrop/x11.h"
#include "app/shared/dragdrop/x11/drop.h"
#include "app/shared/dragdrop/x11/gtk_dnd_peer_test_support.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/xdnd.h"

namespace quillory::dragdrop::x11::drag {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
using Answer = qt::DragSource::Answer;
using Paths = std::vector<std::filesystem::path>;

TEST(IsX11, TheSessionTypeWinsWithoutCaseThenTheWaylandDisplayDecides) {
  struct Case {
    std::optional<std::string_view> type, wayland, display;
    bool x11;
  };
  const Case cases[] = {
      {"X11", "wayland-0", ":0", true},
      {"wayland", std::nullopt, ":0", false},
      {"WayLand", "", ":1", false},
      {std::nullopt, "", ":0", true},
      {std::nullopt, std::nullopt, ":0", true},
      {std::nullopt, "wayland-0", ":0", false},
      {"tty", std::nullopt, ":0", true},
      {"tty", "wayland-1", ":0", false},
      {"x11", std::nullopt, "", false},
      {"x11", std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.value_or("-")) + "/" + std::string(c.wayland.value_or("-")) + "/" +
                 std::string(c.display.value_or("-")));
    EXPECT_EQ(is_x11(c.type, c.wayland, c.display), c.x11);
  }
}

class DragWatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qt::use_program_display();
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  void SetUp() override {
    watch_.start();
    ASSERT_TRUE(qt::eventually([&] { return watch_.live(); }));
    logs_->take();
  }

  // A drag that starts after a press, as a viewer's press-and-move makes it.
  std::unique_ptr<qt::DragSource> start_drag(qt::DragSource::Script script) {
    watch_.note_press();
    const auto press = watch_.press();
    auto source = std::make_unique<qt::DragSource>(std::move(script));
    EXPECT_TRUE(source->ready());
    EXPECT_TRUE(qt::eventually([&] { return watch_.count() != press; }));
    return source;
  }

  qt::TempDir dir_;
  std::shared_ptr<qt::LogCapture> logs_ = qt::capture_logs("quillory_app::dragdrop");
  drop::Source drops_;  // this host's drop source, whose own drop the watch passes over
  Watch watch_;         // this host's drag watch, one per test
};

TEST_F(DragWatch, ThisIsAnX11Session) { EXPECT_TRUE(x11_session()); }

TEST_F(DragWatch, ADragStartedAfterThePressGivesItsExistingFiles) {
  const auto kept = dir_.path() / "kept ä.txt";
  std::ofstream(kept) << "x";
  const auto gone = dir_.path() / "gone.txt";
  auto source = start_drag({.uri_list = clipboard::encode::uri_list({kept, gone})});
  auto paths = watch_.drag_files(drops_);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, Paths{kept});
  EXPECT_TRUE(logs_->contains("drag: the files of the drag on this computer (n: 1)"));
}

TEST_F(DragWatch, AfterTheButtonIsUpNothingIsDragged) {
  const auto file = dir_.path() / "a";
  std::ofstream(file) << "x";
  auto source = start_drag({.uri_list = clipboard::encode::uri_list({file})});
  source->release();
  EXPECT_EQ(watch_.drag_files(drops_), Paths{});
  EXPECT_TRUE(logs_->contains("drag: the drag selection has an owner, but no drag runs"));
}

TEST_F(DragWatch, AnOwnerFromBeforeThePressIsNoNewDrag) {
  const auto file = dir_.path() / "a";
  std::ofstream(file) << "x";
  auto stale = start_drag({.uri_list = clipboard::encode::uri_list({file})});
  watch_.note_press();
  EXPECT_EQ(watch_.drag_files(drops_), Paths{});
  EXPECT_TRUE(logs_->contains("drag: no new drag since the last press"));
}

TEST_F(DragWatch, TheSourcesAnswersMapToTheirOutcomes) {
  struct Case {
    Answer answer;
    std::expected<Paths, std::string> out;
    std::string logged;
  };
  const Case cases[] = {
      {Answer::Incr, std::unexpected(std::string(kTooLong)), ""},
      {Answer::Silent, std::unexpected(std::string(kNoAnswer)), ""},
      {Answer::Refuse, Paths{}, "drag: the drag source gives no file list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    auto source = start_drag({.answer = c.answer});
    EXPECT_EQ(watch_.drag_files(drops_), c.out);
    if (!c.logged.empty()) EXPECT_TRUE(logs_->contains(c.logged));
  }
}

TEST_F(DragWatch, OurOwnDropIsNotTakenForADrag) {
  qt::XWindows x;
  qt::DropTarget target({.accepts = {false}});  // keeps the drop in its position phase
  ASSERT_TRUE(x.grab_pointer());                // as a drag source would hold it
  auto dropping = std::async(std::launch::async, [&] { return drops_.drop_files({dir_.path()}); });
  ASSERT_TRUE(qt::eventually([&] { return drops_.window() != 0; }));
  // No press noted on this watch, so nothing to compare with: only the
  // own-drop check stands.
  ASSERT_EQ(watch_.press(), kNoPress);
  EXPECT_EQ(watch_.drag_files(drops_), Paths{});
  EXPECT_EQ(dropping.get(), false);
  x.ungrab_pointer();
}

// Runs xdotool with `args` on the program's display; whether it succeeded.
bool xdotool(std::vector<std::string> args) {
  proc::Command cmd("xdotool");
  cmd.args(std::move(args)).stdin_from(proc::Stdio::Null).stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// A GTK 3 drag source in a process of its own, its press and moves made by
// xdotool: while the button is held the drag gives its files, once the
// button is up nothing.
TEST_F(DragWatch, AGtkDragMovedByXdotoolGivesItsFilesWhileTheButtonIsHeld) {
  const auto a = dir_.path() / "first.txt";
  const auto b = dir_.path() / "second file.txt";
  std::ofstream(a) << "1";
  std::ofstream(b) << "2";
  auto peer = test::start_dnd_peer(QUILLORY_GTK_DND_PEER, {"source", a.string(), b.string()});
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_TRUE(xdotool({"mousemove", "100", "100"}));
  watch_.note_press();
  const auto press = watch_.press();
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  ASSERT_TRUE(xdotool({"mousemove", "120", "120", "mousemove", "160", "160", "mousemove", "200", "200"}));
  ASSERT_EQ(peer->line(), "begun");
  ASSERT_TRUE(qt::eventually([&] { return watch_.count() != press; }));
  auto paths = watch_.drag_files(drops_);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (Paths{a, b}));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(qt::eventually([&] {
    auto after = watch_.drag_files(drops_);
    return after && after->empty();
  }));
  auto status = peer->end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace quillory::dragdrop::x11::drag
