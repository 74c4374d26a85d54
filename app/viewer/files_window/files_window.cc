#include "app/viewer/files_window/files_window.h"

#include <gtk/gtk.h>

#include <utility>

#include "app/shared/files/received_dir.h"
#include "app/shared/i18n/i18n.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/shell/gtk/raise.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/start_script.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::files_window {
namespace {

constexpr shell::PageSize kSize{.width = kWidth, .height = kHeight, .min_width = kMinWidth, .min_height = kMinHeight};

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::files_window");
  return log;
}

// The object of the start script; members in this order.
struct FilesPage {
  std::uint64_t id = 0;
  std::string peer;
};
constexpr auto json_shape(json::Tag<FilesPage>) {
  return json::record("FilesPage", json::req("id", &FilesPage::id), json::req("peer", &FilesPage::peer));
}

bool play_exists(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  return state.plays.contains(id);
}

// Main thread: raises the window of the plan, or makes it.
std::expected<void, std::string> open_on_main(shell::App& app, const FilesPlan& p) {
  const auto spec = shell::page_window(p.label, p.title, p.script, kSize);
  if (auto done = shell::raise_or_create(app, spec); !done) return std::unexpected(std::string(shell::error_text(done.error())));
  return {};
}

// Main thread: the picker's answer; it runs its own loop until it is closed.
std::vector<std::string> pick_on_main() {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  std::vector<std::string> out;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      out.push_back(quillory_base::text::from_utf8_lossy(static_cast<const char*>(n->data)));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(dialog);
  return out;
}

}  // namespace

std::string label_of(std::uint64_t id) { return "files-" + std::to_string(id); }

std::expected<FilesPlan, std::string> plan(std::uint64_t id, std::string_view peer, std::string_view title_base,
                                           bool exists) {
  if (!exists) return std::unexpected(std::string("the session is not connected"));
  FilesPage page{.id = id, .peer = std::string(peer)};
  return FilesPlan{.label = label_of(id),
                   .title = std::string(title_base) + " \u2014 " + std::string(peer),
                   .script = shell::start_script("__FILES__", json::write(page))};
}

asio::awaitable<std::expected<void, std::string>> open_files_window(shell::App& app, state::AppState& state,
                                                                    std::uint64_t id, std::string peer) {
  auto job = [&app, &state, id, peer = std::move(peer)]() -> std::expected<void, std::string> {
    auto p = plan(id, peer, i18n::t("title.files"), play_exists(state, id));
    std::expected<void, std::string> answer = p ? open_on_main(app, *p) : std::unexpected(p.error());
    if (!answer) logger()->warn("files window failed to open (error: {})", answer.error());
    return answer;
  };
  auto answered = co_await shell::on_main(*app.main_thread(), std::move(job));
  if (!answered) co_return std::unexpected(std::string(shell::error_text(answered.error())));
  co_return std::move(*answered);
}

void close(shell::App& app, std::uint64_t id) {
  auto job = [&app, label = label_of(id)] {
    if (app.has_window(label)) (void)app.close(label);
  };
  (void)app.main_thread()->post(std::move(job));
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> pick_files(shell::App& app) {
  auto picked = co_await shell::on_main(*app.main_thread(), pick_on_main);
  if (!picked) co_return std::unexpected(std::string(shell::error_text(picked.error())));
  co_return std::move(*picked);
}

std::string open_received_dir(const std::function<void(const std::filesystem::path&)>& opener) {
  const auto dir = files::received_dir();
  if (opener) opener(dir);
  return quillory_base::text::from_utf8_lossy(dir.native());
}

}  // namespace quillory::files_window
