#include "app/viewer/io_cmds/window.h"

#include <optional>

#include <gtk/gtk.h>

#include "app/shared/i18n/i18n.h"
#include "app/shell/gtk/shell.h"
#include "base/log/log.h"
#include "base/short_names.h"

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;
using Async = boost::asio::awaitable<commands::Result>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::io_cmds::window");
  return log;
}

std::optional<rt::Sender<wire::DataMsg>> data_sender(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  auto it = state.plays.find(id);
  if (it == state.plays.end()) return std::nullopt;
  return it->second.data_tx;
}

}  // namespace

void set_window_fullscreen(shell::App& app, const std::string& label, bool on) {
  logger()->info("set_window_fullscreen on={}", on);
  (void)app.main_thread()->post([a = &app, label, on] {
    if (!on) (void)a->set_keep_above(label, false);
    (void)a->set_fullscreen(label, on);
    (void)a->set_focus(label);
  });
}

std::string window_button_layout(GtkSettings* settings) {
  if (settings == nullptr) return "";
  gchar* layout = nullptr;
  g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
  if (layout == nullptr) return "";
  std::string out(layout);
  g_free(layout);
  return out;
}

Async privacy_set(state::AppState& state, std::uint64_t id, bool on) {
  auto tx = data_sender(state, id);
  if (!tx) co_return commands::fail(i18n::t("err.session"));
  auto sent = co_await tx->send(wire::DataMsg(wire::data::Privacy{.on = on}));
  if (!sent) co_return commands::fail("channel closed");
  co_return commands::ok_null();
}

void install_window_commands(commands::Dispatcher& d) {
  d.set_sync("set_window_fullscreen", [](const commands::Call& c) -> commands::Result {
    set_window_fullscreen(c.app(), c.window(), c.arg<bool>("on"));
    return commands::ok_null();
  });
  d.set_sync("window_button_layout", [](const commands::Call&) -> commands::Result {
    return commands::ok(window_button_layout(gtk_settings_get_default()));
  });
  d.set_async("privacy_set", [](commands::Call c) -> Async {
    co_return co_await privacy_set(c.state(), c.arg<std::uint64_t>("id"), c.arg<bool>("on"));
  });
}

}  // namespace quillory::io_cmds
