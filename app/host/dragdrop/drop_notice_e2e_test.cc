// Two whole apps: a file dropped on the viewer's picture is dropped on the host's screen, and
// both sides say so. The viewer's session bar tells how many files went to which host; the
// host's Connections row tells who dropped them and the folder that keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shared/clipboard/encode.h"
#include "app/shared/dragdrop/x11/drop.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/xdnd.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillory_testing::click;
using quillory_testing::wait_for;

// Every text the viewer's session bar notes, in window.__barNotes, checked every 100 ms (a note
// shows for a few seconds only).
constexpr const char* kRecordBarNotes = R"(
  if (!window.__barNotes) {
    window.__barNotes = [];
    setInterval(() => {
      const text = document.querySelector('[data-bar-note]')?.textContent.trim();
      if (text && window.__barNotes[window.__barNotes.length - 1] !== text) window.__barNotes.push(text);
    }, 100);
  }
  return true;
)";

class DropNotice : public quillory_testing::TwoApps {};

TEST_F(DropNotice, AFileDroppedOnThePictureIsToldToTheViewerAndTheHostSaysWhereItWent) {
  const auto screen = host_screen("1280x720x24");
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen}));
  ASSERT_NO_FATAL_FAILURE(start_viewer({.config = R"("native_video": false)"}));
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page_drawing());
  ASSERT_TRUE(click(*host_, "main", "[data-nav=\"connections\"]").contains("ok")) << logs();
  ASSERT_EQ(viewer_->script("main", kRecordBarNotes).value("ok", json()), true);
  // The host names itself to the viewer with its first stream.
  auto named = wait_for(*viewer_, "main",
                        "return document.querySelector('canvas[data-video]')?.getAttribute('aria-label') === 'host' || null;");
  ASSERT_TRUE(named.contains("ok")) << named.dump() << logs();

  // A file manager's window over the whole of the host's screen takes the drop.
  ::setenv("DISPLAY", host_xvfb_->display().c_str(), 1);
  quillory_testing::DropTarget target({});
  const auto outbox = home("viewer") / "Outbox";
  std::filesystem::create_directories(outbox);
  ASSERT_TRUE(quillory_testing::put_file(outbox / "report.txt", "first line\n"));

  // The viewer's desktop drags it onto the middle of the picture.
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  quillory_testing::XWindows viewer_screen;
  auto centre = viewer_->script("main", R"(
    const r = document.querySelector('canvas[data-video]').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
  )");
  ASSERT_TRUE(centre.contains("ok")) << centre.dump();
  viewer_screen.warp(centre["ok"][0].get<int>(), centre["ok"][1].get<int>());
  quillory::dragdrop::x11::drop::Source file_manager;
  auto took = file_manager.drop_files({outbox / "report.txt"});
  ASSERT_TRUE(took) << took.error();
  ASSERT_TRUE(*took) << "the viewer's window did not take the drop" << logs();
  ASSERT_TRUE(quillory_testing::eventually([&] { return target.log().finished; }, 60s)) << logs();
  const auto log = target.log();
  const auto paths = quillory::clipboard::encode::parse_uri_list(log.reads.at("text/uri-list").bytes);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].filename(), "report.txt");

  auto sent = wait_for(*viewer_, "main", "return window.__barNotes.includes('Sent 1 file to host') ? window.__barNotes : null;", 40);
  EXPECT_TRUE(sent.contains("ok")) << sent.dump() << viewer_->script("main", "return window.__barNotes;").dump() << logs();

  auto where = wait_for(*host_, "main", "return document.querySelector('[data-incoming] [data-drop-note]')?.textContent.trim() || null;", 40);
  ASSERT_TRUE(where.contains("ok")) << where.dump() << logs();
  EXPECT_EQ(where["ok"], "viewer dropped 1 file on this screen. It is kept in " + paths[0].parent_path().string())
      << where.dump();
}

}  // namespace
