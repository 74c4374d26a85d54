#include "app/shell/deep_link/deep_link.h"

#include <mutex>

#include "app/shared/events/events.h"
#include "app/shell/gtk/shell.h"
#include "base/log/log.h"
#include "base/sys/sys.h"

namespace quillory::deep_link {
namespace {

constexpr const char kTarget[] = "quillory::deep_link";

std::string_view kind_name(Kind k) { return k == Kind::Join ? "join" : "connect"; }

}  // namespace

Effects app_effects(shell::App& app, Pending& pending, std::function<void(shell::App&)> reveal) {
  shell::App* target = &app;
  std::shared_ptr<shell::MainThread> main_thread = app.main_thread();
  Effects e;
  e.reveal_main = [main_thread, target, reveal] {
    // The job runs only while the loop lives, so `target` is still there.
    (void)main_thread->post([target, reveal] { reveal(*target); });
  };
  e.emit_deep_link = [target] { (void)events::emit_null(*target, "deep-link"); };
  e.pending = &pending;
  return e;
}

void deliver(const Effects& effects, std::string_view raw, std::string_view source) {
  auto log = quillory_base::log::get(kTarget);
  auto link = parse(raw);
  if (!link) {
    log->warn("deep link ignored source={} reason={} len={}", source, reject_name(link.error()), raw.size());
    return;
  }
  log->info("deep link received source={} kind={}", source, kind_name(link->kind));
  if (effects.pending) effects.pending->put(std::move(*link));
  if (source != "launch" && effects.reveal_main) effects.reveal_main();
  if (effects.emit_deep_link) effects.emit_deep_link();
}

void Pending::put(DeepLink link) {
  std::lock_guard lock(mu_);
  link_ = std::move(link);
}

std::optional<DeepLink> Pending::take_link() {
  std::lock_guard lock(mu_);
  return std::exchange(link_, std::nullopt);
}

json::Value Pending::take() {
  auto link = take_link();
  if (!link) return json::Value();
  return json::to_value(*link);
}

void init(const Effects& effects, const std::vector<std::string>& args) {
  if (auto link = from_args(args)) deliver(effects, *link, "launch");
  bool wanted =
      quillory_base::sys::env("APPIMAGE").has_value() ||
      quillory_base::sys::env("QUILLORY_DEEP_LINK_REGISTER") == std::optional<std::string_view>("1");
  if (!wanted) return;
  if (auto done = register_scheme(); !done) {
    quillory_base::log::get(kTarget)->warn("deep link: the scheme registration failed error={}", done.error());
  }
}

}  // namespace quillory::deep_link
