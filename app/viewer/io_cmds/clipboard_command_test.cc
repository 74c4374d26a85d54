// read_clipboard_text as the web UI calls it, through the bridge and the
// dispatcher on the GTK main thread, while a window of this same app owns
// the clipboard: the text copied in the app's own page comes back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "app/shell/commands/bridge_test_support.h"
#include "app/viewer/io_cmds/clipboard.h"
#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::io_cmds {
namespace {

using namespace std::chrono_literals;

class ClipboardCommand : public commands::Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    install_clipboard_commands(*dispatcher_, clipboard_);
  }

  // Selects `text` in the page of `label` and copies it as the user's
  // Ctrl+C would: WebKit hands it to this process's GTK clipboard.
  void copy_in_page(const std::string& label, const std::string& text) {
    const std::string body =
        "const p = document.createElement('p'); p.textContent = " + json::Value(text).dump() +
        "; document.body.append(p); getSelection().selectAllChildren(p); return 'selected';";
    ASSERT_EQ(js(label, body), "selected");
    webkit_web_view_execute_editing_command(app_->web_view(label), WEBKIT_EDITING_COMMAND_COPY);
    pump_until([&] { return own_text() == text; });
    ASSERT_EQ(own_text(), text) << "the copy did not reach this process's clipboard";
  }

  // True while a widget of this process owns the CLIPBOARD (GDK also knows
  // other clients' windows that it was told about).
  static bool owned_here() {
    GdkWindow* owner =
        gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    gpointer widget = nullptr;
    if (owner != nullptr) gdk_window_get_user_data(owner, &widget);
    return widget != nullptr;
  }
  // The text GTK serves for this process's own owner; none for another's.
  static std::optional<std::string> own_text() {
    if (!owned_here()) return std::nullopt;
    GtkClipboard* clipboard =
        gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

  // What the command answers: its text, or "err: " and its error.
  std::string read() {
    const auto reply = json::Value::parse(call("read_clipboard_text", "{}"));
    if (reply.contains("ok") && reply["ok"].is_string()) return reply["ok"].get<std::string>();
    return "err: " + reply.dump();
  }

  // The desktop's clipboard of the commands, which no call reaches once
  // TearDown has dropped the shell.
  clipboard::os::Clipboard clipboard_;
};

TEST_F(ClipboardCommand, TextCopiedInAWindowOfThisAppIsReadBack) {
  page("main");
  for (const std::string& text :
       {std::string("copied in the app"), std::string("second copy \u00e9 \U0001F600")}) {
    copy_in_page("main", text);
    EXPECT_EQ(read(), text);
  }
}

TEST_F(ClipboardCommand, TextOfAnotherOwnerIsStillReadOverX) {
  page("main");
  copy_in_page("main", "the app's own copy");
  // Another client takes the clipboard: this app's windows no longer own it.
  ASSERT_TRUE(write_clipboard_text(clipboard_, "written by another owner"));
  pump_until([] { return !owned_here(); });
  ASSERT_FALSE(owned_here());
  EXPECT_EQ(read(), "written by another owner");
}

}  // namespace
}  // namespace quillory::io_cmds
