#include "app/shell/lifecycle/shell_start.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shared/process/process.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/grants.h"
#if QUILLORY_PAGE_DRIVER_BUILT
#include "app/shell/gtk/page_driver.h"
#endif
#include "base/version.h"

namespace quillory::lifecycle {
namespace {

constexpr const char kTarget[] = "quillory::lifecycle";


// The rest of the main window's record: the page draws its own title bar and
// window buttons, and its layout needs at least 1000 × 640.
void fit_main_window(shell::App& app) {
  GtkWidget* window = app.gtk_window(kMainLabel);
  if (window == nullptr) return;
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GdkGeometry limits{};
  limits.min_width = 1000;
  limits.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
}

}  // namespace

AppContext build_context() {
  AppContext c;
  c.version = quillory_base::kVersion;
  c.main_window = shell::WindowSpec{
      .label = kMainLabel, .title = "Quillory", .width = 1200, .height = 780, .min_width = 0, .min_height = 0,
      .url = std::string(shell::assets::kStartUrl), .html = "", .base_uri = "", .visible = false, .start_script = ""};
  c.tray_icon = "quillory";
  return c;
}

[[noreturn]] void abort_run(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

AppContext build_context_on_big_stack() {
  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<AppContext*>(out) = build_context();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) abort_run("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return context;
}

std::expected<std::unique_ptr<shell::App>, std::string> make_shell(int* argc, char*** argv,
                                                                   const AppContext& context, AppState& state) {
  auto created = shell::App::create(argc, argv);
  if (!created) return std::unexpected(created.error());
  shell::App& app = **created;
  shell::assets::register_scheme(webkit_web_context_get_default(),
                                 std::make_shared<shell::assets::AssetServer>(shell::assets::Bundle::embedded()));
  app.set_app_origins({std::string(shell::assets::kOrigin)});
  app.set_builtin_acl([](const std::string& label, const std::string& cmd) { return shell::grants::allowed(label, cmd); });
  app.set_app_info({.name = context.main_window.title, .version = context.version});
  app.on_page_load([](shell::App&, const std::string& label, const std::string& url, shell::PageLoad e) {
    on_page_load(label, url, e);
  });
  app.on_run_event([state = &state](shell::App&, shell::RunEvent e) { on_run_event(*state, e); });
  return std::move(*created);
}

std::expected<void, std::string> open_main_window(shell::App& app, const AppContext& context) {
  if (auto made = app.create_window(context.main_window); !made) {
    return std::unexpected(std::string(shell::error_text(made.error())));
  }
  fit_main_window(app);
  return {};
}

void open_externally(const std::string& uri) {
  auto started = process::spawn_background(process::Command("xdg-open").arg(uri), "xdg-open");
  if (!started) quillory_base::log::get(kTarget)->warn("open link: {}", started.error());
}

int run_event_loop(shell::App& app, const quillory_base::log::Logger& log) {
#if QUILLORY_PAGE_DRIVER_BUILT
  std::unique_ptr<shell::PageDriver> page_driver;
  if (const char* path = std::getenv(shell::PageDriver::kEnv); path != nullptr && *path != '\0') {
    auto started = shell::PageDriver::start(app, path);
    if (started) {
      page_driver = std::move(*started);
      log->info("page driver: listening");
    } else {
      log->error("page driver: {}", started.error());
    }
  }
#else
  (void)log;
#endif
  return app.run();
}

}  // namespace quillory::lifecycle
