// The clipboard text on a private X server, through the commands as the
// dispatcher runs them on the GTK main thread.
#include "app/io_cmds/clipboard.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/desktop_suite.h"

namespace quillory::io_cmds {
namespace {

class ClipboardText : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

TEST_F(ClipboardText, AnEmptyClipboardHasNoText) {
  auto got = read_clipboard_text();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the clipboard holds no text");
}

TEST_F(ClipboardText, WrittenTextIsReadBack) {
  for (const std::string& text : std::vector<std::string>{"plain", "", "two\nlines \u00e9\u2028 \U0001F600",
                                                          std::string(100000, 'x')}) {
    ASSERT_TRUE(write_clipboard_text(text));
    auto got = read_clipboard_text();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, text);
  }
  // The handle stays: one for the process.
  auto first = CLIPBOARD().handle;
  ASSERT_TRUE(write_clipboard_text("again"));
  EXPECT_EQ(CLIPBOARD().handle, first);
}

}  // namespace
}  // namespace quillory::io_cmds
