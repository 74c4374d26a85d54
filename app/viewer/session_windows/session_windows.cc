#include "app/viewer/session_windows/session_windows.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/shared/events/events.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/labels.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/native_view/render.h"
#include "app/viewer/play/stop.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::session_windows {
namespace {

namespace windows = native_view::windows;
constexpr const char kMain[] = "main";

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::session_windows");
  return log;
}

std::string text_of(shell::ShellError e) { return std::string(shell::error_text(e)); }

const json::Value* string_at(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_string() ? at : nullptr;
}

bool play_known(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  return state.plays.contains(id);
}

// What a detach found when it made the window.
enum class Made { Ok, Exists, Failed };

}  // namespace

std::optional<Services> SessionWindows::services() {
  std::lock_guard lock(services_mu_);
  if (services_.app == nullptr || services_.state == nullptr) return std::nullopt;
  return services_;
}

asio::awaitable<void> SessionWindows::close_task(Services s, std::string label, std::uint64_t id) {
  auto permit = co_await transfer_.acquire();
  shell::App& app = *s.app;
  if (windows_.take_detached(id)) {
    auto has_main = [&app] { return app.has_window(kMain); };
    auto main_exists = co_await shell::on_main(*app.main_thread(), std::move(has_main));
    // A failed move is ignored: the play is stopped anyway, and the surface is
    // not lost with the closing window when the move succeeds.
    std::string main_label = kMain;
    if (main_exists && *main_exists) (void)co_await move_video(app, std::move(main_label), id);
  }
  // Named first: g++ 12 mishandles braced temporaries inside a co_await.
  play::PlayContext ctx{.state = s.state, .executor = s.executor, .ui = s.ui, .locks = s.locks};
  co_await play::stop_stream(std::move(ctx), id);
  (void)events::emit_json(app, "play-ended", std::to_string(id));
  state::AppState* state = s.state;
  auto ended = [this, &app, label, id, state] {
    (void)app.destroy(label);
    windows_.unmark_closing(id);
    if (any() || !state->quit_on_close.load() || !app.has_window(kMain)) return;
    auto visible = app.is_visible(kMain);
    if (visible && !*visible) {
      logger()->info("session window closed with the main window hidden and no tray \u2014 exiting id={}", id);
      app.exit(0);
    }
  };
  (void)co_await shell::on_main(*app.main_thread(), std::move(ended));
}

void SessionWindows::set_services(Services s) {
  std::lock_guard lock(services_mu_);
  services_ = std::move(s);
}

std::string window_title(const json::Value& payload) {
  std::string name = "Session";
  if (const json::Value* label = string_at(payload, {"session", "label"})) {
    name = label->get<std::string>();
  } else if (const json::Value* target = string_at(payload, {"session", "target", "name"})) {
    name = target->get<std::string>();
  }
  return "Quillory \u2014 " + name;
}

shell::WindowSpec window_spec(std::uint64_t id, const json::Value& payload) {
  shell::WindowSpec spec;
  spec.label = label_of(id);
  spec.title = window_title(payload);
  spec.width = kWidth;
  spec.height = kHeight;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  spec.url = std::string(shell::assets::kStartUrl) + "?session=" + std::to_string(id);
  spec.visible = false;
  return spec;
}

asio::awaitable<Answer> move_video(shell::App& app, std::string target, std::uint64_t id) {
  co_return co_await native_view::render::move_to_window(app, id, std::move(target));
}

asio::awaitable<Answer> SessionWindows::detach_session(shell::App& app, state::AppState& state,
                                                       std::string caller, std::uint64_t id,
                                                       json::Value payload) {
  auto permit = co_await transfer_.acquire();
  if (caller != kMain || !play_known(state, id)) co_return std::unexpected(std::string("Session is not available to detach"));
  const std::string label = label_of(id);
  shell::WindowSpec spec = window_spec(id, payload);
  std::string error;
  auto make = [this, &app, &spec, &payload, &error, id]() -> Made {
    if (app.has_window(spec.label)) return Made::Exists;
    windows_.store_detached(id, payload);
    auto made = app.create_window(spec);
    if (made) return Made::Ok;
    windows_.take_detached(id);
    error = text_of(made.error());
    return Made::Failed;
  };
  auto made = co_await shell::on_main(*app.main_thread(), std::move(make));
  if (!made) co_return std::unexpected(text_of(made.error()));
  if (*made == Made::Exists) co_return std::unexpected(std::string("Session already has a window"));
  if (*made == Made::Failed) co_return std::unexpected(error);

  auto destroy = [&app, label] { (void)app.destroy(label); };
  auto moved = co_await move_video(app, label, id);
  if (!moved) {
    windows_.take_detached(id);
    (void)co_await shell::on_main(*app.main_thread(), destroy);
    co_return moved;
  }
  auto show = [&app, label] { return app.show(label); };
  auto shown = co_await shell::on_main(*app.main_thread(), std::move(show));
  std::optional<std::string> show_error;
  if (!shown) show_error = text_of(shown.error());
  else if (!*shown) show_error = text_of(shown->error());
  if (show_error) {
    std::string main_label = kMain;
    (void)co_await move_video(app, std::move(main_label), id);
    windows_.take_detached(id);
    (void)co_await shell::on_main(*app.main_thread(), destroy);
    co_return std::unexpected(*show_error);
  }
  auto focus = [&app, label] { (void)app.set_focus(label); };
  (void)co_await shell::on_main(*app.main_thread(), std::move(focus));
  co_return Answer{};
}

asio::awaitable<Answer> SessionWindows::reattach_session(shell::App& app, std::string caller,
                                                         std::uint64_t id, json::Value payload) {
  auto permit = co_await transfer_.acquire();
  if (is_closing(id)) co_return std::unexpected(std::string("Session is closing"));
  if (caller != owner(id) || caller == kMain) co_return std::unexpected(std::string("Wrong session window"));
  auto has_main = [&app] { return app.has_window(kMain); };
  auto main_exists = co_await shell::on_main(*app.main_thread(), std::move(has_main));
  if (!main_exists || !*main_exists) co_return std::unexpected(std::string("Main window is unavailable"));
  std::string main_label = kMain;
  auto moved = co_await move_video(app, std::move(main_label), id);
  if (!moved) co_return moved;
  auto removed = windows_.take_detached(id);
  auto sent = events::emit_json_to(app, kMain, "session-reattached", json::write(payload));
  if (sent) {
    auto finish = [&app, caller] {
      (void)app.show(kMain);
      (void)app.set_focus(kMain);
      (void)app.destroy(caller);
    };
    (void)co_await shell::on_main(*app.main_thread(), std::move(finish));
    co_return Answer{};
  }
  if (removed) windows_.store_detached(id, std::move(*removed));
  (void)co_await move_video(app, caller, id);
  co_return std::unexpected(sent.error());
}

asio::awaitable<std::expected<json::Value, std::string>> SessionWindows::detached_session(std::string caller,
                                                                                          std::uint64_t id) {
  auto permit = co_await transfer_.acquire();
  if (caller != label_of(id)) co_return std::unexpected(std::string("Wrong session window"));
  auto payload = windows_.detached_payload(id);
  if (!payload) co_return std::unexpected(std::string("Session window has closed"));
  co_return std::move(*payload);
}

Answer SessionWindows::close_session_window(shell::App& app, const std::string& caller, std::uint64_t id) {
  if (caller != kMain && caller != owner(id)) return std::unexpected(std::string("Wrong session window"));
  if (close(app, label_of(id))) return Answer{};
  return std::unexpected(std::string("Session window is unavailable"));
}

bool SessionWindows::close(shell::App& app, const std::string& label) {
  auto id = shell::labelled_number(label, windows::kLabelPrefix);
  if (!id) return false;
  // A close under way has already taken the window back from the detached ones.
  if (windows_.is_closing(*id)) return true;
  if (!windows_.is_detached(*id)) return false;
  auto s = services();
  if (!s) {
    logger()->warn("session window close before the app's services were set label={}", label);
    return false;
  }
  if (!windows_.mark_closing(*id)) return true;  // a close is under way
  s->app = &app;
  io_cmds::release_capture_window(capture_, label);
  (void)tasks_.adopt(rt::spawn(s->executor, close_task(*s, label, *id), "session-window-close"));
  return true;
}

void SessionWindows::stop() { tasks_.stop_and_wait(); }

}  // namespace quillory::session_windows
