// Two whole apps share the clipboard: a text copied on the host's screen
// is offered to the viewer's page ("clip-offer"), and the page takes it
// with clip_take into the viewer's own clipboard, where another program
// reads it; a folder copied on the host raises the clipboard bar of the
// viewer's session, and its Paste here saves the folder on the viewer; an
// image copied on the host and taken from the bar is in the viewer's
// clipboard pixel for pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/shared/clipboard/encode.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/png_file.h"
#include "testing/xclip.h"

namespace {

using quillory_testing::wait_for;
using namespace std::chrono_literals;
using namespace quillory_base::short_names;

class ClipboardEndToEnd : public quillory_testing::TwoApps {
 protected:
  // Copies `file` as `target` on the host's `screen` with xclip again and again until the
  // viewer's page `seen` script answers (the host's watch, which the viewer turns on soon after
  // the play starts, may miss the first copies); the script's last answer.
  nlohmann::json copy_until_seen(const std::string& screen, const std::string& target, const std::filesystem::path& file,
                                 const std::string& seen) {
    ::setenv("DISPLAY", screen.c_str(), 1);
    nlohmann::json answer;
    for (int attempt = 0; attempt < 30; ++attempt) {
      EXPECT_TRUE(quillory_testing::xclip_in(target, file));
      answer = wait_for(*viewer_, "main", seen, 4);
      if (answer.contains("ok") && !answer["ok"].is_null() && answer["ok"] != false) break;
    }
    return answer;
  }
};

TEST_F(ClipboardEndToEnd, TextCopiedOnTheHostIsTakenIntoTheViewersClipboard) {
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  const std::string& screen = host_display();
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
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  const std::string& screen = host_display();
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
  const auto bar = copy_until_seen(screen, "text/uri-list", list, R"(
    const text = document.querySelector('[data-clip-bar="offer"][data-kind="files"] [data-clip-text]');
    return text ? { text: text.textContent, names: text.title } : null;
  )");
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

// An opaque picture whose every pixel differs from its neighbours (a lost row, a swapped channel or a
// shift shows), as 8-bit RGBA.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                               static_cast<std::uint8_t>((x * 7 + y * 3) & 255), 255});
    }
  }
  return rgba;
}

TEST_F(ClipboardEndToEnd, AnImageCopiedOnTheHostIsTakenFromTheClipboardBarIntoTheViewersClipboard) {
  ASSERT_NO_FATAL_FAILURE(start_in_page_pair());
  const std::string& screen = host_display();
  // With the host's copies not taken at once, an image waits in the bar.
  auto off = wait_for(*viewer_, "main", R"(
    const sw = document.querySelector('[data-switch="hostClipboard"]');
    if (!sw) {
      document.querySelector('[data-nav="settings"]')?.click();
      document.querySelector('[data-tab="security"]')?.click();
      return null;
    }
    if (sw.getAttribute('aria-checked') === 'true') { sw.click(); return null; }
    document.querySelector('[data-nav="home"]').click();
    return true;
  )", 40);
  ASSERT_EQ(off.value("ok", nlohmann::json()), true) << off.dump();
  ASSERT_EQ(wait_for(*viewer_, "main", "return !!document.querySelector('#home-target');", 20).value("ok", nlohmann::json()), true);
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  auto shown = wait_for(*viewer_, "main", "return !!document.querySelector('[data-session-view][data-play-id]');");
  ASSERT_EQ(shown.value("ok", nlohmann::json()), true) << shown.dump() << logs();

  constexpr std::uint32_t kWidth = 64, kHeight = 48;
  const auto pixels = test_picture(kWidth, kHeight);
  const auto png = quillory_testing::png_file({.width = kWidth, .height = kHeight}, pixels);
  const auto file = home("host") / "copied.png";
  ASSERT_TRUE(quillory_testing::put_file(file, std::string(png.begin(), png.end())));
  const auto bar = copy_until_seen(screen, "image/png", file, R"(
    const bar = document.querySelector('[data-clip-bar="offer"][data-kind="image"]');
    return bar ? bar.querySelector('[data-clip-text]').textContent : null;
  )");
  ASSERT_TRUE(bar.contains("ok") && bar["ok"].is_string()) << bar.dump() << logs();
  EXPECT_NE(bar["ok"].get<std::string>().find("image"), std::string::npos) << bar.dump();

  ASSERT_EQ(quillory_testing::click(*viewer_, "main", "[data-clip-bar=\"offer\"] [data-clip-take=\"clipboard\"]").value("ok", nlohmann::json()),
            true);
  // Read on the viewer's screen, as another program there pastes it.
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  quillory::clipboard::encode::Rgba pasted;
  EXPECT_TRUE(quillory_testing::eventually(
      [&] {
        const auto out = quillory_testing::xclip_out("image/png");
        auto image = quillory::clipboard::encode::rgba_from_png(
            std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
        if (!image) return false;
        pasted = std::move(*image);
        return true;
      },
      30s))
      << logs();
  EXPECT_EQ(pasted.width, kWidth);
  EXPECT_EQ(pasted.height, kHeight);
  EXPECT_TRUE(pasted.rgba == pixels) << "the pasted picture differs from the copied one";
  auto gone = wait_for(*viewer_, "main", "return !document.querySelector('[data-clip-bar=\"offer\"]');", 40);
  EXPECT_EQ(gone.value("ok", nlohmann::json()), true) << logs();
}

}  // namespace
