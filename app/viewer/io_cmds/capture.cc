#include "app/viewer/io_cmds/capture.h"

#include <boost/asio/awaitable.hpp>

#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "base/log/log.h"

namespace quillory::io_cmds {

namespace linux = kbdhook::linux;
using Async = boost::asio::awaitable<commands::Result>;

namespace {

// The capture's events (they carry no payload) to every window of `app`.
std::function<void(std::string_view)> null_emitter(shell::App& app) {
  return [a = &app](std::string_view name) { (void)events::emit_null(*a, name); };
}

}  // namespace

linux::Env app_env(shell::App& app, state::AppState& state, const controllers::Locks& locks) {
  linux::Env env;
  env.kbm_lock_owner = [locks = &locks](const std::string& dev) { return locks->kbm_owner(dev); };
  env.emit = null_emitter(app);
  env.pane_count = [st = &state] { return st->pane_count.load(); };
  env.play_sender = [st = &state](std::uint64_t id) -> std::optional<linux::InputSender> {
    std::lock_guard lock(st->plays_mu);
    auto it = st->plays.find(id);
    if (it == st->plays.end()) return std::nullopt;
    return it->second.input_tx;
  };
  return env;
}

std::optional<std::string> capture_start(Capture& capture, const linux::Env& env, state::AppState& state,
                                         const std::string& window,
                                         std::uint64_t play_id, bool mouse, const WindowFocused& focused,
                                         const WindowOf& window_of) {
  const auto is_focused = focused(window);
  if (window_of(play_id) != window || !is_focused || !*is_focused) return std::string(kFocusFirst);
  quillory_base::log::get("quillory::io_cmds")->info("viewer took control of the session id={} mouse={}", play_id, mouse);
  std::optional<linux::InputSender> tx;
  linux::Env armed = env;
  {
    std::lock_guard lock(state.plays_mu);
    auto it = state.plays.find(play_id);
    if (it != state.plays.end()) {
      tx = it->second.input_tx;
      armed.keys_as_codes = it->second.game_mode;
    }
  }
  if (!tx) return std::string(i18n::t("err.session"));
  std::lock_guard lock(capture.owner_mutex());
  capture.hooks().enable(std::move(armed), std::move(*tx), mouse, play_id, false);
  capture.owner() = CaptureOwner{play_id, window};
  return std::nullopt;
}

void capture_stop(Capture& capture, const std::string& window) {
  std::lock_guard lock(capture.owner_mutex());
  if (!capture.owner() || capture.owner()->window == window) {
    capture.hooks().disable();
    capture.owner().reset();
  }
}

void capture_engage(Capture& capture, const linux::Env& env, const std::string& window) {
  bool mine = false;
  {
    std::lock_guard lock(capture.owner_mutex());
    mine = !capture.owner() || capture.owner()->window == window;
  }
  if (mine) capture.hooks().engage(env);
}

void release_capture_window(Capture& capture, const std::string& label) {
  std::lock_guard lock(capture.owner_mutex());
  if (capture.owner() && capture.owner()->window == label) {
    capture.hooks().disable();
    capture.owner().reset();
  }
}

bool window_key(Capture& capture, const std::string& label, std::uint16_t code, bool down) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(capture.owner_mutex());
    if (!capture.owner() || capture.owner()->window != label) return false;
    gen = capture.hooks().flags().GEN.load();
  }
  // Outside the owner's lock: the chords' events may reach listeners that stop the capture.
  return capture.hooks().window_key(gen, code, down);
}

void window_focus_lost(Capture& capture, const std::string& label) {
  std::lock_guard lock(capture.owner_mutex());
  if (capture.owner() && capture.owner()->window == label) capture.hooks().release_window_keys();
}

void engage_render(Capture& capture, shell::App& app) {
  linux::Env env;
  env.emit = null_emitter(app);
  capture.hooks().engage_render(env);
}

void install_capture_commands(commands::Dispatcher& d, Capture& capture, const controllers::Locks& locks,
                              WindowFocused focused, WindowOf window_of) {
  // The capture and the locks outlive the dispatcher and the runtime its calls run on.
  Capture* const cap = &capture;
  const controllers::Locks* const held = &locks;
  d.set_async("kbd_capture_start", [cap, held, focused, window_of](commands::Call c) -> Async {
    auto failed = capture_start(*cap, app_env(c.app(), c.state(), *held), c.state(), c.window(),
                                c.arg<std::uint64_t>("id"), c.arg<bool>("mouse"), focused, window_of);
    if (failed) co_return commands::fail(*failed);
    co_return commands::ok_null();
  });
  d.set_async("kbd_capture_stop", [cap](commands::Call c) -> Async {
    capture_stop(*cap, c.window());
    co_return commands::ok_null();
  });
  d.set_sync("kbd_engage", [cap, held](const commands::Call& c) -> commands::Result {
    capture_engage(*cap, app_env(c.app(), c.state(), *held), c.window());
    return commands::ok_null();
  });
  // No effect on Linux: the grab covers the whole keyboard.
  d.set_sync("kbd_capture_area", [cap](const commands::Call&) -> commands::Result {
    std::lock_guard lock(cap->owner_mutex());
    return commands::ok_null();
  });
  d.set_sync("kbd_capture_pointer", [cap](const commands::Call&) -> commands::Result {
    std::lock_guard lock(cap->owner_mutex());
    return commands::ok_null();
  });
  d.set_async("list_input_devices",
              [cap](commands::Call) -> Async { co_return commands::ok(cap->hooks().captured_input_devices()); });
}

}  // namespace quillory::io_cmds
