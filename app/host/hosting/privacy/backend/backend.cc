#include "app/host/hosting/privacy/backend/backend.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/host/hosting/privacy/backend/mutter.h"
#include "app/host/hosting/privacy/backend/x11.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::host::privacy::backend {

namespace {

// The variable's value; none when it is unset or not UTF-8.
std::optional<std::string_view> var(const char* name) {
  auto v = sys::env(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool set_and_not_empty(const std::optional<std::string_view>& v) { return v && !v->empty(); }

bool is_gnome(std::string_view desktops) {
  for (;;) {
    const auto colon = desktops.find(':');
    if (text::ascii_lower(desktops.substr(0, colon)) == "gnome") return true;
    if (colon == std::string_view::npos) return false;
    desktops.remove_prefix(colon + 1);
  }
}

}  // namespace

Desktop desktop() {
  const auto type = var("XDG_SESSION_TYPE");
  const bool wayland = (type && text::ascii_lower(*type) == "wayland") ||
                       (!set_and_not_empty(type) && set_and_not_empty(var("WAYLAND_DISPLAY")));
  if (wayland) {
    const auto current = var("XDG_CURRENT_DESKTOP");
    const auto enabled = var("QUILLORY_PRIVACY_MUTTER");
    return current && is_gnome(*current) && enabled && *enabled == "1" ? Desktop::Mutter : Desktop::None;
  }
  return set_and_not_empty(var("DISPLAY")) ? Desktop::X11 : Desktop::None;
}

bool available(Desktop d, x11::Table& table) {
  switch (d) {
    case Desktop::X11:
      return x11::available(table.get());
    case Desktop::Mutter:
      return mutter::available();
    case Desktop::None:
      break;
  }
  return false;
}

std::expected<void, std::string> start(Run run, x11::Table& table) {
  switch (desktop()) {
    case Desktop::X11:
      return x11::start(std::move(run), table.get());
    case Desktop::Mutter:
      return mutter::start(std::move(run));
    case Desktop::None:
      break;
  }
  return std::unexpected(std::string(kNoPrivacyMode));
}

struct Reporter::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StartResult> result;  // guarded by mu
  bool ended = false;                 // guarded by mu
};

Reporter::~Reporter() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->ended = true;
  shared_->cv.notify_all();
}

void Reporter::report(StartResult result) {
  std::lock_guard lock(shared_->mu);
  if (!shared_->result) shared_->result = std::move(result);
  shared_->cv.notify_all();
}

StartResult start_thread(const Run& run, std::string_view name, std::chrono::milliseconds limit,
                         std::function<void(const Stop& stop, Reporter& reporter)> body) {
  auto shared = std::make_shared<Reporter::Shared>();
  StopFlag flag = run.stop;
  try {
    run.spawn(name, [shared, flag, body = std::move(body)](std::stop_token token) {
      Reporter reporter(shared);
      body(Stop{flag, token}, reporter);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value() || shared->ended; });
  if (shared->result) return *shared->result;
  return std::unexpected(std::string(kNotStarted));
}

}  // namespace quillory::host::privacy::backend
