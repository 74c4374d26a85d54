// Two whole apps share the clipboard: a text copied on the host's screen
// is offered to the viewer's page ("clip-offer"), and the page takes it
// with clip_take into the viewer's own clipboard, where another program
// reads it; a folder copied on the host raises the clipboard bar of the
// viewer's session, and its Paste here saves the folder on the viewer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/lifecycle/two_apps_test_support.h"
#include "base/proc/proc.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/xclip.h"

namespace {

using quillory_testing::wait_for;
using namespace std::chrono_literals;
namespace proc = quillory_base::proc;

class ClipboardEndToEnd : public quillory_testing::TwoApps {};

TEST_F(ClipboardEndToEnd, TextCopiedOnTheHostIsTakenIntoTheViewersClipboard) {
  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen}));
  ASSERT_NO_FATAL_FAILURE(start_viewer({.config = R"("native_video": false)"}));
  ASSERT_EQ(viewer_->script("main", quillory_testing::record_events("clip-offer", "__offers", 900179))
                .value("ok", nlohmann::json()),
            true);
  ASSERT_EQ(viewer_->script("main", quillory_testing::record_events("clip-done", "__done", 900180))
                .value("ok", nlohmann::json()),
            true);
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));

  // Longer than an inline text, so the take fetches it as a file transfer.
  std::string text;
  for (int i = 0; text.size() < 9000; ++i) text += "line " + std::to_string(i) + " of the minutes\n";
  // Copied again until the host's watch, which the viewer turns on soon
  // after the play starts, has seen a copy.
  auto copy = [&] {
    proc::Command cmd("sh");
    cmd.args({"-c", "printf %s \"$1\" | xclip -selection clipboard -i", "sh", text})
        .env("DISPLAY", screen)
        .stdin_from(proc::Stdio::Null)
        .stdout_to(proc::Stdio::Null)
        .stderr_to(proc::Stdio::Null);
    auto copier = proc::spawn(cmd);
    ASSERT_TRUE(copier) << copier.error();
    ASSERT_TRUE(copier->wait().value().success());
  };
  nlohmann::json offer;
  for (int attempt = 0; attempt < 30; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(copy());
    offer = wait_for(*viewer_, "main",
                     "const o = (window.__offers || []).find((v) => v.kind === 'text'); return o ?? null;", 4);
    if (offer.contains("ok") && offer["ok"].is_object()) break;
  }
  ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object())
      << viewer_->script("main", "return window.__offers;").dump() << logs();
  EXPECT_EQ(offer["ok"]["total"], text.size()) << offer.dump();
  const std::uint64_t play = offer["ok"]["id"];
  const std::uint32_t clip = offer["ok"]["clip"];
  auto taken = viewer_->script("main",
                               "return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage("
                               "JSON.stringify({ cmd: 'clip_take', args: { id: " +
                                   std::to_string(play) + ", clip: " + std::to_string(clip) +
                                   ", mode: 'clipboard' } })));");
  ASSERT_TRUE(taken.contains("ok")) << taken.dump();
  EXPECT_EQ(taken["ok"], nlohmann::json({{"ok", nlohmann::json::array()}})) << taken.dump() << logs();
  auto done = wait_for(*viewer_, "main", "return (window.__done || []).length ? window.__done[0] : null;");
  ASSERT_TRUE(done.contains("ok") && done["ok"].is_object()) << done.dump();
  EXPECT_EQ(done["ok"]["ok"], true) << done.dump();
  EXPECT_EQ(done["ok"]["clipboard"], true) << done.dump();
  EXPECT_EQ(done["ok"]["phase"], "take") << done.dump();

  // Read on the viewer's screen, as another program there sees it.
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  EXPECT_TRUE(quillory_testing::eventually([&] { return quillory_testing::xclip_out("UTF8_STRING") == text; }, 20s))
      << logs();
}

TEST_F(ClipboardEndToEnd, AFolderCopiedOnTheHostRaisesTheClipboardBarAndPasteHereSavesItOnTheViewer) {
  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen}));
  ASSERT_NO_FATAL_FAILURE(start_viewer({.config = R"("native_video": false)"}));
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto shown = wait_for(*viewer_, "main", "return !!document.querySelector('[data-session-view][data-play-id]');");
  ASSERT_EQ(shown.value("ok", nlohmann::json()), true) << shown.dump() << logs();

  // A folder of the host's user, copied there as a file manager does (a URI list).
  const auto folder = home("host") / "Minutes";
  std::filesystem::create_directories(folder / "notes");
  ASSERT_TRUE(quillory_testing::put_file(folder / "monday.txt", "Monday: budget\n"));
  ASSERT_TRUE(quillory_testing::put_file(folder / "notes" / "tuesday.txt", std::string(5000, 't')));
  const auto list = home("host") / "copied.uris";
  ASSERT_TRUE(quillory_testing::put_file(list, "file://" + folder.string() + "\r\n"));
  ::setenv("DISPLAY", screen.c_str(), 1);
  nlohmann::json bar;
  // Copied again until the host's watch, which the viewer turns on soon after the play starts, has seen a copy.
  for (int attempt = 0; attempt < 30; ++attempt) {
    ASSERT_TRUE(quillory_testing::xclip_in("text/uri-list", list));
    bar = wait_for(*viewer_, "main", R"(
      const text = document.querySelector('[data-clip-bar="offer"][data-kind="files"] [data-clip-text]');
      return text ? { text: text.textContent, names: text.title } : null;
    )", 4);
    if (bar.contains("ok") && bar["ok"].is_object()) break;
  }
  ASSERT_TRUE(bar.contains("ok") && bar["ok"].is_object()) << bar.dump() << logs();
  // The folder, its subfolder and their two files (5,015 bytes): 4 items.
  EXPECT_EQ(bar["ok"]["text"], "The remote computer copied 4 items (4.9 KB)") << bar.dump();
  EXPECT_EQ(bar["ok"]["names"].get<std::string>().rfind("Minutes", 0), 0u) << bar.dump();

  ASSERT_EQ(quillory_testing::click(*viewer_, "main", "[data-clip-bar=\"offer\"] [data-clip-take=\"clipboard\"]").value("ok", nlohmann::json()),
            true);
  const auto received = home("viewer") / "Quillory Received" / "Minutes";
  ASSERT_TRUE(quillory_testing::eventually(
      [&] {
        return std::filesystem::exists(received / "notes" / "tuesday.txt") &&
               std::filesystem::file_size(received / "notes" / "tuesday.txt") == 5000;
      },
      30s, 20ms))
      << logs();
  EXPECT_EQ(quillory_testing::slurp(received / "monday.txt"), "Monday: budget\n");
  auto gone = wait_for(*viewer_, "main", "return !document.querySelector('[data-clip-bar]');", 40);
  EXPECT_EQ(gone.value("ok", nlohmann::json()), true) << logs();
}

}  // namespace
