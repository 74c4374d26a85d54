// The clipboard text on a private X server, through the commands as the
// dispatcher runs them on the GTK main thread.
#include "app/viewer/io_cmds/clipboard.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/clipboard/os/linux_test_support.h"
#include "testing/desktop_suite.h"
#include "testing/ffprobe.h"

namespace quillory::io_cmds {
namespace {

class ClipboardText : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  clipboard::os::Clipboard clipboard_;
};

TEST_F(ClipboardText, AnEmptyClipboardHasNoText) {
  auto got = read_clipboard_text(clipboard_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the clipboard holds no text");
}

TEST_F(ClipboardText, WrittenTextIsReadBack) {
  for (const std::string& text : std::vector<std::string>{"plain", "", "two\nlines \u00e9\u2028 \U0001F600",
                                                          std::string(100000, 'x')}) {
    ASSERT_TRUE(write_clipboard_text(clipboard_, text));
    auto got = read_clipboard_text(clipboard_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, text);
  }
  // The handle stays: one for the clipboard's life.
  auto first = clipboard_.handle;
  ASSERT_TRUE(write_clipboard_text(clipboard_, "again"));
  EXPECT_EQ(clipboard_.handle, first);
}

TEST_F(ClipboardText, AWrittenTextStaysServedForOtherClients) {
  ASSERT_TRUE(write_clipboard_text(clipboard_, "for the others \u00e9"));
  EXPECT_EQ(quillory_testing::program_output("xclip", {"-selection", "clipboard", "-o"}), "for the others \u00e9");
}

TEST_F(ClipboardText, AReadReturnsWhileAStalledOwnerHoldsTheClipboard) {
  // Another client takes the clipboard and never answers a request.
  const clipboard::os::linux::test::SilentOwner silent;
  auto got = read_clipboard_text(clipboard_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the clipboard holds no text");
}

}  // namespace
}  // namespace quillory::io_cmds
