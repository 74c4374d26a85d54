#include "app/agent/tools/agent.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "app/agent/tools/act_tool.h"
#include "app/agent/tools/batch.h"
#include "app/agent/tools/desktop.h"
#include "app/agent/tools/observe.h"
#include "app/agent/tools/screenshot.h"
#include "base/hash/siphash.h"
#include "base/json/members.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::agent {
namespace {

namespace hash = quillory_base::hash;
namespace ax = account::ax;

// observe_ui reads at most this many elements.
constexpr std::size_t kObserveElements = 1000;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::agent"); }

using quillory_base::json::is_true;
using quillory_base::json::member;
using quillory_base::json::text_member;

boost::asio::awaitable<Outcome> call(const Tool& tool, View& view, const json::Value& args) {
  if (!tool) co_return fail(kNotYetText);
  co_return co_await tool(view, args);
}

// The checks every tool shares, in their order; the first failing one ends the tool.
boost::asio::awaitable<std::expected<void, std::string>> common_checks(App& app, View& view, const std::string& name,
                                                                      const json::Value& args) {
  if (!app.allow_agent()) co_return std::unexpected(std::string(kConsentOffText));
  if (const json::Value* id = member(args, "screenshot_id")) {
    if (!id->is_string() || id->get_ref<const std::string&>().empty() || *id != view.screenshot_id)
      co_return std::unexpected(std::string(
          "The screenshot is older than the last one or belongs to another view; take a new screenshot and use its "
          "screenshot_id."));
  }
  if (app.validate_observation) {
    if (auto checked = co_await app.validate_observation(view, args); !checked) co_return checked;
  } else if (auto checked = observe::validate_observation(args); !checked) {
    co_return checked;
  }
  const bool wants_ui = member(args, "wait_for") != nullptr || is_true(args, "include_ui");
  if (wants_ui && name != "screenshot" && !is_true(args, "screenshot"))
    co_return std::unexpected(std::string("wait_for and include_ui require screenshot: true on input tools"));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<Outcome> input_path(App& app, View& view, const std::string& name, const json::Value& args) {
  if (auto foreground = co_await observe::foreground_check(app, view, args); !foreground)
    co_return fail(foreground.error());
  auto action = input::prepare_action(view.frame, name, args);
  if (!action) co_return fail(action.error());
  view.elements_before.reset();
  if (member(args, "wait_for") != nullptr) {
    auto before = co_await observe::elements_now(app, view);
    if (before) view.elements_before = observe::to_json(*before);
  }
  input::WriteClipboard write = app.write_clipboard;
  if (!write) write = [](std::string) -> boost::asio::awaitable<input::Result<void>> { co_return std::unexpected(std::string(kNotYetText)); };
  auto done = co_await input::perform(app.input, std::move(*action), view.display_rect, app.allow_agent, write);
  if (!done) co_return fail(done.error());
  if (app.after_action) co_return co_await app.after_action(view, args);
  co_return co_await observe::after_action(app, view, args);
}

// The screen fingerprint of an observe_ui answer: SipHash-1-3 with a zero key
// over the compact JSON of its elements and one byte 0xFF, 16 hex digits.
std::string screen_fingerprint(const json::Value& answer) {
  const json::Value* elements = member(answer, "elements");
  hash::SipHasher h(0, 0);
  h.update(json::write(elements != nullptr ? *elements : json::Value(nullptr)));
  h.update_byte(0xff);
  return fmt::format("{:016x}", h.finish());
}

std::int64_t ms_since(const rt::Clock& clock, rt::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

boost::asio::awaitable<Outcome> observe_ui(App& app, View& view, const json::Value& args) {
  std::optional<account::ui::Root> root;
  if (const json::Value* r = member(args, "root"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) co_return fail("root must be an element id of the last observe_ui, such as \"e12\"");
    if (!view.observation) co_return fail("root needs an earlier observation: call observe_ui without root first.");
    auto found = view.observation->root_of(r->get_ref<const std::string&>());
    if (!found) co_return fail(found.error());
    root = std::move(*found);
  }
  ax::Surface surface;
  const json::Value* s = member(args, "surface");
  if (s != nullptr && !s->is_null()) {
    const auto parsed = s->is_string() ? ax::Surface::parse(s->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) co_return fail("surface must be \"window\", \"menu_bar\", \"dock\" or \"menu_bar_extras\"");
    surface = *parsed;
    if (root && surface != view.observation->tree.surface)
      co_return fail(
          "root is an element of your last observation: use the surface of that observation, or leave root out.");
  } else if (root) {
    surface = view.observation->tree.surface;
  }
  view.observation.reset();
  std::uint32_t display = view.display;
  if (const json::Value* d = member(args, "display")) {
    std::optional<std::uint64_t> n;
    if (d->is_number_unsigned()) {
      n = d->get<std::uint64_t>();
    } else if (d->is_number_integer() && d->get<std::int64_t>() > 0) {
      n = static_cast<std::uint64_t>(d->get<std::int64_t>());
    }
    if (!n || *n < 1 || *n > 0xffffffffull) co_return fail("Invalid display");
    display = static_cast<std::uint32_t>(*n);
  }
  std::vector<screens::Screen> displays;
  try {
    displays = co_await rt::spawn_blocking([&app] { return app.displays(); });
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  auto screen = screens::pick(displays, display);
  if (!screen) co_return fail(screen.error());
  auto coordinates = account::ui::coordinates(*screen);
  if (!coordinates) co_return fail(coordinates.error());

  const rt::Clock& clock = *app.clock;
  const auto t0 = clock.now();
  const ax::Request request{.limit = kObserveElements, .native = true, .surface = surface};
  const ax::Frame frame = coordinates->frame;
  auto tree = co_await observe::accessibility_tree(app, request, frame, screen->placement);
  if (!tree) co_return fail(tree.error());
  const std::int64_t read_ms = ms_since(clock, t0);
  if (!app.allow_agent()) co_return fail(kConsentOffText);

  auto observation = account::ui::Observation::make(std::move(*tree), *screen, *coordinates, display, clock);
  if (root) {
    if (auto set = observation.set_root(*root); !set) co_return fail(set.error());
  }
  json::Value result = observation.answer();
  result["screen"] = screen_fingerprint(result);
  const auto t1 = clock.now();
  result["observation_ms"] = ms_since(clock, t0);
  result["read_ms"] = read_ms;
  result["cover_ms"] = ms_since(clock, t1);
  view.observation = std::make_shared<const Observation>(std::move(observation));
  co_return result;
}

boost::asio::awaitable<Outcome> get_clipboard(App& app) {
  if (!app.allow_shell())
    co_return fail("Clipboard reads need \"Allow AI agents to run commands on this computer\".");
  if (!app.read_clipboard) co_return fail(kNotYetText);
  auto read = co_await app.read_clipboard();
  if (!read) co_return fail(read.error());
  const std::string_view kept = text::truncate_scalars(*read, kMaxClipboardRead);
  co_return json::Value{{"text", std::string(kept)}, {"truncated", kept.size() < read->size()}};
}

// A failure of the restart command comes after the agent's answer: it is logged only.
boost::asio::awaitable<Outcome> restart_device(App& app) {
  if (!app.allow_shell()) co_return fail(kRestartNeedsShellText);
  if (!app.restart) co_return fail(kNotYetText);
  auto started = co_await app.restart(std::string(kRestartWho), [](std::string text) {
    logger()->warn("agent restart: the restart command failed (error: {})", text);
  });
  if (!started) co_return fail(started.error());
  co_return json::Value{{"restarting", true}, {"delay_seconds", *started}};
}

// focus_window and activate_app: the app's own tool when it has one, the
// desktop's otherwise. Either may change the foreground, so the last
// screenshot no longer stands for the screen.
boost::asio::awaitable<Outcome> refocus(const Tool& own,
                                        boost::asio::awaitable<Outcome> (*desktop_tool)(const json::Value&),
                                        View& view, const json::Value& args) {
  Outcome out;
  if (own) {
    out = co_await own(view, args);
  } else {
    out = co_await desktop_tool(args);
  }
  view.forget_screenshot();
  co_return out;
}

}  // namespace

View& Views::for_agent(const std::string& key) {
  const auto it = std::ranges::find(views_, key, &std::pair<std::string, View>::first);
  if (it != views_.end()) {
    views_.splice(views_.end(), views_, it);
    return views_.back().second;
  }
  if (views_.size() >= kMaxViews) views_.pop_front();
  views_.emplace_back(key, View{});
  return views_.back().second;
}

std::string reply(const Command& cmd, const Outcome& outcome) {
  json::Value frame{{"type", "result"}, {"id", cmd.id}, {"ok", outcome.has_value()}};
  if (outcome) {
    frame["data"] = *outcome;
  } else {
    frame["error"] = outcome.error();
    // Error texts may echo the agent's arguments: the line names the tool alone.
    logger()->info("account agent: command failed (command: {})", cmd.name);
  }
  return json::write(frame);
}

boost::asio::awaitable<Outcome> run(App& app, View& view, const std::string& name, const json::Value& args) {
  if (auto checked = co_await common_checks(app, view, name, args); !checked) co_return fail(checked.error());
  if (name == "batch") {
    if (app.batch) co_return co_await app.batch(view, args);
    co_return co_await batch::batch(app, view, args);
  }
  if (name == "screenshot") co_return co_await screenshot::run(app, view, args);
  if (name == "ui_elements") {
    if (app.ui_elements) co_return co_await app.ui_elements(view, args);
    co_return co_await observe::ui_elements(app, view, args);
  }
  if (name == "act_on_element") {
    if (app.act_on_element) co_return co_await app.act_on_element(view, args);
    co_return co_await act_tool::act_on_element(app, view, args);
  }
  if (name == "observe_ui") co_return co_await observe_ui(app, view, args);
  if (name == "launch_app") {
    if (app.launch_app) co_return co_await app.launch_app(view, args);
    co_return co_await desktop::launch_app(app, view, args);
  }
  if (name == "list_windows") {
    if (app.list_windows) co_return co_await app.list_windows(view, args);
    co_return co_await desktop::list_windows();
  }
  if (name == "focus_window") co_return co_await refocus(app.focus_window, desktop::focus_window, view, args);
  if (name == "activate_app" && view.task)
    co_return co_await refocus(app.activate_app, desktop::activate_app, view, args);
  if (name == "open_url" && view.task) {
    view.forget_screenshot();
    if (app.open_url) co_return co_await app.open_url(view, args);
    std::optional<std::string> app_name;
    if (const json::Value* a = member(args, "app"); a != nullptr && a->is_string()) app_name = a->get<std::string>();
    std::string url = text_member(args, "url");
    co_return co_await desktop::open_url(app, std::move(url), std::move(app_name));
  }
  if (name == "get_clipboard") co_return co_await get_clipboard(app);
  if (name == "unlock_screen") co_return fail(kUnlockText);
  if (name == "restart_device") co_return co_await restart_device(app);
  co_return co_await input_path(app, view, name, args);
}

}  // namespace quillory::agent
