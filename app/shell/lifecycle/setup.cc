#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <glib.h>

#include "app/shared/account/account.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/caps/caps.h"
#include "app/shared/events/events.h"
#include "app/shared/files/spool.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/state/app_file.h"
#include "app/shell/deep_link/deep_link.h"
#include "app/shell/gl_probe/gl_probe.h"
#include "app/shell/instance/instance.h"
#include "app/shell/lifecycle/run.h"
#include "app/shell/lifecycle/shell_start.h"
#include "app/viewer/controllers/pads.h"
#include "app/viewer/io_cmds/capture.h"
#include "base/log/log.h"

namespace quillory::lifecycle {
namespace {

constexpr const char kTarget[] = "quillory::lifecycle";


std::string env_or_none(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string("none");
}

void log_environment(const quillory_base::log::Logger& log, const quillory_core::config::Config& config) {
  log->info("config loaded relay={}", config.relay);
  if (const char* gl = std::getenv("QUILLORY_SOFTWARE_GL")) {
    log->info("software GL: UI accelerated compositing off renderer={}", gl);
  }
  if (log->should_log(spdlog::level::info)) {
    log->info("webview environment nvidia={} dmabuf_off={} compositing_off={} gdk_backend={} appimage={}",
              gl_probe::nvidia_driver(), env_or_none("WEBKIT_DISABLE_DMABUF_RENDERER"),
              env_or_none("WEBKIT_DISABLE_COMPOSITING_MODE"), env_or_none("GDK_BACKEND"),
              std::getenv("APPIMAGE") != nullptr);
  }
}

void engage_kiosk_if_asked(io_cmds::Capture& capture, const std::optional<AutoConnect>& auto_connect) {
  if (!auto_connect) return;
  std::error_code ec;
  auto marker = state::app_file("config.json").parent_path() / ".skip-autoconnect";
  bool skip = std::filesystem::exists(marker, ec) && !ec;
  if (!skip) capture.hooks().flags().KIOSK_ENGAGE.store(true, std::memory_order_seq_cst);
}

}  // namespace

struct SafetyNet::Armed {
  shell::App* app;
  guint source = 0;  // 0 once the timeout has fired
};

SafetyNet::SafetyNet(shell::App& app, std::chrono::milliseconds delay) : armed_(new Armed{.app = &app}) {
  auto fire = [](gpointer data) -> gboolean {
    auto* armed = static_cast<Armed*>(data);
    armed->source = 0;
    auto visible = armed->app->is_visible(kMainLabel);
    if (visible && !*visible) {
      quillory_base::log::get(kTarget)->warn("the page did not show the main window in 4 s; the safety net shows it");
      (void)armed->app->show(kMainLabel);
    }
    return G_SOURCE_REMOVE;
  };
  armed_->source = g_timeout_add(static_cast<guint>(delay.count()), fire, armed_.get());
}

SafetyNet::SafetyNet() = default;
SafetyNet::SafetyNet(SafetyNet&& other) noexcept = default;

SafetyNet& SafetyNet::operator=(SafetyNet&& other) noexcept {
  if (this != &other) {
    disarm();
    armed_ = std::move(other.armed_);
  }
  return *this;
}

SafetyNet::~SafetyNet() { disarm(); }

void SafetyNet::disarm() {
  if (armed_ && armed_->source != 0) g_source_remove(armed_->source);
  armed_.reset();
}

namespace {

// Tells the page about every game controller plugged in while the app runs.
quillory_base::rt::Thread start_pad_watcher(shell::App& app, controllers::PadService& pads) {
  std::shared_ptr<shell::MainThread> main_thread = app.main_thread();
  shell::App* target = &app;
  auto announce = [main_thread, target](const std::string& payload) {
    // Emitted from the main loop, which runs only while `target` lives.
    (void)main_thread->post([target, payload] {
      (void)events::emit_json(*target, "controller-connected", payload);
    });
  };
  try {
    return controllers::start_pad_watcher(pads, std::move(announce));
  } catch (const std::system_error&) {
    abort_run("failed to spawn thread");
  }
}

}  // namespace

std::expected<std::unique_ptr<shell::Tray>, std::string> setup(shell::App& app, AppState& state,
                                                               const AppContext& context, Helpers& helpers,
                                                               controllers::PadService& pads,
                                                               io_cmds::Capture& capture,
                                                               deep_link::Pending& pending,
                                                               const std::optional<std::string>& launch_link,
                                                               const std::optional<AutoConnect>& auto_connect) {
  auto log = quillory_base::log::get(kTarget);
  state.machine.start_watch();
  app.listen("play-ready", [log](const std::string& payload) {
    log->info("viewer drew its first video frame payload={}", payload);
  });
  helpers.safety_net = start_safety_net(app, kSafetyNetDelay);
  const deep_link::Effects links = deep_link::app_effects(app, pending, reveal_main);
  helpers.show_watcher = instance::start_show_watcher(instance::app_hooks(links));
  if (launch_link) deep_link::deliver(links, *launch_link, "launch");
  deep_link::init(links, {});  // the launch link came from the command line read at the start
  helpers.caps_probe = caps::spawn_startup_probe(app, state);
  helpers.pad_watcher = start_pad_watcher(app, pads);
  engage_kiosk_if_asked(capture, auto_connect);
  auto config = quillory_core::config::Config::load(state::app_file("config.json"));
  log_environment(log, config);
  {
    std::lock_guard lock(state.config_mu);
    state.config = std::move(config);
  }
  account::init(account::of(state), state);
  if (state.audit_watch != nullptr) state.audit_watch->listen(app);
  (void)files::spool_dir();  // its first call of the run removes what an earlier run left there
  shell::App* target = &app;
  return shell::Tray::create(
      shell::TraySpec{.id = "main",
                      .title = "Quillory",
                      .icon_name = context.tray_icon,
                      .items = {{"show", std::string(i18n::t("tray.show"))}, {"quit", std::string(i18n::t("tray.quit"))}}},
      [target](const std::string& id) { on_tray_item(*target, id); });
}

}  // namespace quillory::lifecycle
