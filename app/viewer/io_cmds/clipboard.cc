#include "app/viewer/io_cmds/clipboard.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "base/text/text.h"

namespace quillory::io_cmds {

namespace {

// The CLIPBOARD of this process's GTK when one of its widgets owns the
// selection and the caller runs GTK's main loop (it holds the default main
// context); null otherwise. GDK also names windows of other clients it was
// told about (owner-change events): only a window with a widget is ours.
GtkClipboard* own_clipboard() {
  if (!g_main_context_is_owner(nullptr)) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkWindow* owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gpointer widget = nullptr;
  if (owner != nullptr) gdk_window_get_user_data(owner, &widget);
  return widget != nullptr ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// A request's answer, shared with GTK's callback, which may come after the
// request was given up.
struct OwnAnswer {
  bool answered = false;
  std::optional<std::string> text;
};

// The text of this process's own owner as GTK hands it to its handler,
// before the request returns. Nothing when GTK did not answer at once (the
// owner changed meanwhile, or another request of GTK's is under way): the
// caller reads over X then, and the late answer is dropped.
std::optional<std::expected<std::string, std::string>> own_text(GtkClipboard* clipboard) {
  auto answer = std::make_shared<OwnAnswer>();
  auto on_text = [](GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<std::shared_ptr<OwnAnswer>> held(static_cast<std::shared_ptr<OwnAnswer>*>(data));
    (*held)->answered = true;
    if (text != nullptr) (*held)->text = text;
  };
  gtk_clipboard_request_text(clipboard, on_text, new std::shared_ptr<OwnAnswer>(answer));
  if (!answer->answered) return std::nullopt;
  if (!answer->text) return std::unexpected(std::string(clipboard::os::kNoText));
  return quillory_base::text::from_utf8_lossy(*answer->text);
}

}  // namespace

std::expected<std::string, std::string> read_clipboard_text(clipboard::os::Clipboard& clipboard) {
  if (GtkClipboard* own = own_clipboard()) {
    if (auto text = own_text(own)) return std::move(*text);
  }
  return clipboard::os::get_text(clipboard);
}

void install_clipboard_commands(commands::Dispatcher& dispatcher, clipboard::os::Clipboard& clipboard) {
  dispatcher.set_sync("read_clipboard_text", [&clipboard](const commands::Call&) -> commands::Result {
    auto text = read_clipboard_text(clipboard);
    return text ? commands::ok(*text) : commands::fail(text.error());
  });
  dispatcher.set_sync("write_clipboard_text", [&clipboard](const commands::Call& call) -> commands::Result {
    auto done = write_clipboard_text(clipboard, call.arg<std::string>("text"));
    return done ? commands::ok_null() : commands::fail(done.error());
  });
}

}  // namespace quillory::io_cmds
