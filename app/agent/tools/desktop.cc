#include "app/agent/tools/desktop.h"

#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/agent/reader/windows.h"
#include "app/agent/tools/ui_tasks.h"
#include "base/json/members.h"
#include "base/rt/rt.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::agent::desktop {
namespace {

namespace windows = account::windows;
using namespace std::chrono_literals;

using quillory_base::json::text_member;

// Runs blocking `fn` on the pool; a throw becomes "<what> failed: <error>".
template <class F>
boost::asio::awaitable<Outcome> blocking(std::string_view what, F fn) {
  try {
    co_return co_await rt::spawn_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("{} failed: {}", what, e.what()));
  }
}

std::uint64_t ms_since(rt::Clock& clock, rt::Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whether the listing shows the started application: a window whose app
// names it, or a window (app, title) that the listing before had not.
bool shows(const json::Value& windows_now, const std::vector<std::string>& names,
           const std::optional<std::set<std::pair<std::string, std::string>>>& before) {
  for (const auto& w : windows_now) {
    const std::string app = w.value("app", ""), title = w.value("title", "");
    for (const auto& n : names)
      if (ui_tasks::same_app(app, n)) return true;
    if (before && !before->contains({app, title})) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<Outcome> list_windows() {
  co_return co_await blocking("window list", [] { return windows::list(); });
}

boost::asio::awaitable<Outcome> focus_window(const json::Value& args) {
  co_return co_await blocking("window focus", [&args] { return windows::focus(args); });
}

boost::asio::awaitable<Outcome> activate_app(const json::Value& args) {
  std::string name = text_member(args, "app");
  co_return co_await blocking("app activation", [&name] { return windows::activate_app(name); });
}

boost::asio::awaitable<Outcome> launch_app(App& app, View& view, const json::Value& args) {
  const std::string name(text::trim(text_member(args, "name")));
  if (name.empty()) co_return fail(std::string(kNeedsNameText));
  if (!windows::app_name_ok(name)) co_return fail(std::string(windows::kBadAppNameText));
  std::optional<std::set<std::pair<std::string, std::string>>> before;
  if (auto listed = co_await list_windows()) {
    before.emplace();
    for (const auto& w : (*listed)["windows"]) before->emplace(w.value("app", ""), w.value("title", ""));
  }
  std::expected<std::vector<std::string>, std::string> started;
  try {
    started = co_await rt::spawn_blocking([&name] { return windows::platform_launch(name); });
  } catch (const std::exception& e) {
    started = std::unexpected(fmt::format("launch_app failed: {}", e.what()));
  }
  if (!started) co_return fail(started.error());
  view.forget_screenshot();
  rt::Clock& clock = *app.clock;
  const auto start = clock.now();
  for (;;) {
    co_await rt::sleep_for(clock, kLaunchPoll);
    if (!app.allow_agent()) co_return fail(std::string(kConsentOffText));
    auto listed = co_await list_windows();
    if (!listed)
      co_return json::Value{
          {"app", name},
          {"windows", json::Value::array()},
          {"ready", false},
          {"text", fmt::format("Started {}. The window list is not available ({}); take a screenshot to check it.",
                               name, listed.error())}};
    const json::Value& now = (*listed)["windows"];
    const bool ready = shows(now, *started, before);
    const auto waited = ms_since(clock, start);
    if (ready || waited >= std::chrono::milliseconds(kLaunchWait).count()) {
      std::string said = ready ? fmt::format("Started {}; its window is open. Take a screenshot or observe_ui before you act.", name)
                               : fmt::format("Started {}, but no window of it showed in 10 s. Take a screenshot to check it.", name);
      co_return json::Value{{"app", name}, {"windows", now}, {"ready", ready}, {"text", std::move(said)}, {"waited_ms", waited}};
    }
  }
}

boost::asio::awaitable<Outcome> open_url(App& app, std::string url, std::optional<std::string> app_name) {
  if (!ui_tasks::web_address(url)) co_return fail(std::string(kNotWebAddressText));
  auto opened = co_await blocking("open_url", [&] { return windows::open_url(url, app_name); });
  if (!opened) co_return opened;
  rt::Clock& clock = *app.clock;
  const auto start = clock.now();
  while (clock.now() - start < kUrlSettle) co_await rt::sleep_for(clock, kUrlSlice);
  (*opened)["new_document"] = false;
  (*opened)["waited_ms"] = ms_since(clock, start);
  co_return opened;
}

}  // namespace quillory::agent::desktop
