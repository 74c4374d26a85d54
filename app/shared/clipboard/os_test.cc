#include "app/shared/clipboard/os.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/os/linux.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/log_capture.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"
#include "testing/xclip.h"

namespace quillory::clipboard::os {
namespace {

namespace qt = quillory_testing;

class LocalClipboard : public qt::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  // The clipboard's owner threads, which serve what a test puts on it.
  linux::Helpers& helpers() { return clipboard.helpers; }

  Clipboard clipboard;
};

std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0x7f);
  auto png = encode::png_from_rgba(w, h, rgba, std::size_t(1) << 30);
  EXPECT_TRUE(png) << png.error();
  return png ? std::string(png->begin(), png->end()) : std::string();
}

Content image_of(std::uint32_t w, std::uint32_t h) {
  return Image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0x7f)};
}

TEST_F(LocalClipboard, TheReadOrderFollowsWhatTheOwnerOffers) {
  const std::string small_png = png_of(3, 2);
  struct Case {
    const char* name;
    linux::Targets targets;
    bool allow_image;
    std::optional<Content> want;
  };
  const std::vector<Case> cases = {
      {"files before text", {{"UTF8_STRING", "some text"}, {"text/uri-list", "file:///tmp/a\r\nfile:///tmp/b\r\n"}},
       true, Content(Files{{"/tmp/a", "/tmp/b"}})},
      {"no usable path, the text next", {{"text/uri-list", "# only a comment\r\n"}, {"UTF8_STRING", "next"}}, true,
       Content(Text{"next"})},
      {"a text with a link among words", {{"UTF8_STRING", "see https://x.org/a"}, {"image/png", small_png}}, true,
       Content(Text{"see https://x.org/a"})},
      {"one link gives way to the image", {{"UTF8_STRING", " https://x.org/a.png\n"}, {"image/png", small_png}}, true,
       image_of(3, 2)},
      {"one link without an image", {{"UTF8_STRING", "https://x.org/a.png"}}, true,
       Content(Text{"https://x.org/a.png"})},
      {"one link when images may not be read", {{"UTF8_STRING", "https://x.org/a.png"}, {"image/png", small_png}},
       false, Content(Text{"https://x.org/a.png"})},
      {"blanks stay as they are", {{"UTF8_STRING", "   "}}, true, Content(Text{"   "})},
      {"an empty text is nothing", {{"UTF8_STRING", ""}}, true, std::nullopt},
      {"not UTF-8 is made valid", {{"UTF8_STRING", "a\xff"}}, true, Content(Text{"a\xEF\xBF\xBD"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(helpers().set_targets(c.targets));
    EXPECT_EQ(read(clipboard, c.allow_image), c.want);
  }
}

TEST_F(LocalClipboard, AnImageOfFortyMillionPixelsPassesAndOneMoreColumnIsSkipped) {
  const std::string exact = png_of(8000, 5000);
  ASSERT_TRUE(helpers().set_targets({{"image/png", exact}, {"UTF8_STRING", "https://x.org/big.png"}}));
  auto got = read(clipboard, true);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<Image>(*got));
  EXPECT_EQ(std::get<Image>(*got).width, 8000u);

  // The same picture declaring one column more: refused from its header.
  std::string wider = exact;
  const std::uint32_t w = 8001;
  for (int i = 0; i < 4; ++i) wider[16 + i] = static_cast<char>(w >> (24 - 8 * i));
  auto logs = qt::capture_logs("quillory_app::clipboard");
  ASSERT_TRUE(helpers().set_targets({{"image/png", wider}, {"UTF8_STRING", "https://x.org/big.png"}}));
  EXPECT_EQ(read(clipboard, true), std::nullopt);
  bool logged = false;
  for (const auto& line : logs->lines())
    logged |= line.find("clipboard: the image has too many pixels, skipped (w: 8001, h: 5000)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(LocalClipboard, WhatIsWrittenIsReadBack) {
  const std::vector<Content> items = {Content(Text{"written\r\nback"}), image_of(17, 9),
                                      Content(Files{{"/tmp/one", "/tmp/two words"}})};
  for (const auto& item : items) {
    ASSERT_TRUE(write(clipboard, item));
    EXPECT_EQ(read(clipboard, true), item);
  }
  EXPECT_EQ(qt::xclip_out("UTF8_STRING"),
            "/tmp/one\n/tmp/two words");
}

TEST_F(LocalClipboard, AnImageThatXclipOwnsIsAnImageAndNoText) {
  // xclip serves its one item for whatever target is asked: only TARGETS
  // says it is an image.
  qt::TempDir dir;
  const std::filesystem::path file = dir.path() / "copied.png";
  std::ofstream(file, std::ios::binary) << png_of(5, 4);
  ASSERT_TRUE(qt::xclip_in("image/png", file));
  ASSERT_TRUE(qt::eventually([] { return qt::xclip_out("TARGETS") == "TARGETS\nimage/png\n"; }));
  EXPECT_EQ(read(clipboard, true), image_of(5, 4));
  EXPECT_EQ(read(clipboard, false), std::nullopt);
  EXPECT_EQ(get_text(clipboard), std::unexpected(std::string("the clipboard holds no text")));
}

TEST_F(LocalClipboard, AnEmptyFileListIsRefusedAndTheClipboardKept) {
  ASSERT_TRUE(write(clipboard, Content(Text{"kept"})));
  auto done = write(clipboard, Content(Files{}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no file");
  EXPECT_EQ(read(clipboard, false), Content(Text{"kept"}));
}

TEST_F(LocalClipboard, EachClipboardKeepsItsOwnThreadsAndTheyGoWithIt) {
  auto other = std::make_unique<Clipboard>();
  ASSERT_TRUE(put_text(*other, "served by the other"));
  (void)live_change_count(*other);  // starts its change watch
  EXPECT_EQ(other->helpers.owners_running(), 1u);
  EXPECT_EQ(helpers().owners_running(), 0u);
  // One desktop: this clipboard reads what the other serves.
  EXPECT_EQ(get_text(clipboard), "served by the other");

  other.reset();
  for (const auto& name : qt::thread_names()) EXPECT_FALSE(name.starts_with("clip-")) << name << " outlived its owner";
  EXPECT_TRUE(qt::eventually([&] { return !get_text(clipboard); }));
  EXPECT_EQ(get_text(clipboard), std::unexpected(std::string(kNoText)));
}

TEST(StripLineEnd, RemovesEveryTrailingLineEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b\r\n", "/a/b"}, {"/a/b\n\r\n\r", "/a/b"}, {"\r\n", ""}, {"/a\r\nb", "/a\r\nb"}, {"/a/b", "/a/b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_line_end(in).native(), want) << in;
}

}  // namespace
}  // namespace quillory::clipboard::os
