#include "app/agent/tools/batch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/agent/tools/desktop.h"
#include "app/agent/tools/observe.h"
#include "app/agent/tools/screenshot.h"
#include "base/json/members.h"
#include "base/rt/rt.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::agent::batch {
namespace {

namespace ax = account::ax;
namespace actions = quillory_core::agent::actions;
using input::Action;
using Clock = rt::Clock;

constexpr std::string_view kToolsText =
    "a batch takes click, click_element, move_mouse, drag, scroll, type_text, press_key, set_clipboard, open_url and "
    "wait";
constexpr std::array<std::string_view, 8> kInputTools = {"click",     "move_mouse", "drag", "scroll",
                                                         "type_text", "press_key",  "wait", "set_clipboard"};

using quillory_base::json::member;

bool blank(std::string_view s) { return text::trim(s).empty(); }

input::Result<Action> open_url_action(const json::Value& a) {
  const json::Value* url = member(a, "url");
  std::string address = url != nullptr && url->is_string() ? url->get<std::string>() : std::string();
  if (!ui_tasks::web_address(address)) return std::unexpected(std::string("url must be an http or https address"));
  Action::OpenUrl out{std::move(address), std::nullopt};
  if (const json::Value* app = member(a, "app")) {
    if (!app->is_string() || blank(app->get_ref<const std::string&>()) ||
        text::count_scalars(app->get_ref<const std::string&>()) > kMaxAppChars) {
      return std::unexpected(std::string("app must be an application name"));
    }
    out.app = app->get<std::string>();
  }
  return Action{std::move(out)};
}

input::Result<Action> click_element_action(const json::Value& a) {
  const json::Value* t = member(a, "text");
  if (t == nullptr || !t->is_string() || blank(t->get_ref<const std::string&>()) ||
      text::count_scalars(t->get_ref<const std::string&>()) > kMaxElementText) {
    return std::unexpected(std::string("text must be 1 to 500 characters"));
  }
  Action::ClickElement out{.text = t->get<std::string>(), .timeout_ms = kDefaultClickWait};
  if (const json::Value* role = member(a, "role")) {
    if (!role->is_string() || blank(role->get_ref<const std::string&>())) {
      return std::unexpected(std::string("role must be nonempty text"));
    }
    out.role = role->get<std::string>();
  }
  if (const json::Value* wait = member(a, "timeout_ms")) {
    const bool valid = (wait->is_number_unsigned() && wait->get<std::uint64_t>() <= kMaxClickWait) ||
                       (wait->is_number_integer() && wait->get<std::int64_t>() >= 0 &&
                        wait->get<std::int64_t>() <= static_cast<std::int64_t>(kMaxClickWait));
    if (!valid) return std::unexpected(std::string("timeout_ms must be 0 to 10000"));
    out.timeout_ms = wait->get<std::uint64_t>();
  }
  return Action{std::move(out)};
}

std::string failure_text(std::size_t n, std::size_t total, std::string_view reason) {
  return fmt::format("action {} failed after {} of {} actions completed; later actions did not run: {}", n, n - 1,
                     total, reason);
}

std::vector<ax::Element> elements_of(App& app, const input::Frame& frame, const std::optional<screens::Placement>& at,
                                     bool whole_app) {
  const ax::Request request{.limit = kReadElements, .all_windows = whole_app};
  auto tree = app.read_tree(request, frame, at);
  if (!tree) return {};
  return std::move(tree->elements);
}

bool near(std::int64_t a, std::int64_t b) { return a - b <= kSteadyPixels && b - a <= kSteadyPixels; }

bool same_place(const ax::Element& a, const ax::Element& b) {
  return a.role == b.role && a.text == b.text && near(a.x, b.x) && near(a.y, b.y) && near(a.w, b.w) &&
         near(a.h, b.h);
}

}  // namespace

input::Result<std::vector<Action>> prepare_batch(const std::optional<input::Frame>& frame, const json::Value& args) {
  const json::Value* list = member(args, "actions");
  if (list == nullptr || !list->is_array()) return std::unexpected(std::string(kNotAListText));
  if (list->empty() || list->size() > kMaxActions) return std::unexpected(std::string(kCountText));
  std::vector<Action> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::size_t n = i + 1;
    const json::Value& a = (*list)[i];
    const json::Value* tool = member(a, "tool");
    if (tool == nullptr || !tool->is_string()) return std::unexpected(fmt::format("action {} has no `tool`", n));
    const std::string& name = tool->get_ref<const std::string&>();
    input::Result<Action> prepared = std::unexpected(std::string());
    if (name == "open_url") {
      prepared = open_url_action(a);
    } else if (name == "click_element") {
      prepared = click_element_action(a);
    } else if (std::find(kInputTools.begin(), kInputTools.end(), name) != kInputTools.end()) {
      prepared = input::prepare_action(frame, name, a);
    } else {
      return std::unexpected(fmt::format("action {} ({}): {}", n, name, kToolsText));
    }
    if (!prepared) return std::unexpected(fmt::format("action {} ({}): {}; no actions ran", n, name, prepared.error()));
    out.push_back(std::move(*prepared));
  }
  return out;
}

boost::asio::awaitable<input::Result<void>> click_element(App& app, View& view, const json::Value& args,
                                                          const Action::ClickElement& click,
                                                          const std::vector<ax::Element>& before) {
  std::vector<screens::Screen> displays;
  try {
    displays = co_await rt::spawn_blocking([&app] { return app.displays(); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  auto screen = screens::pick(displays, view.display);
  if (!screen) co_return std::unexpected(std::move(screen.error()));
  if (screen->width == 0 || screen->height == 0) {
    co_return std::unexpected(
        std::string("The display size is unavailable; use screenshot and the existing screen tools."));
  }
  const input::Frame frame{.image_width = screen->width, .image_height = screen->height};
  const std::optional<screens::Placement> placement = screen->placement;
  std::optional<input::Display> display;
  if (placement) display = input::Display{placement->x, placement->y, placement->width, placement->height};
  Clock& clock = *app.clock;
  const auto start = clock.now();
  const auto limit = std::chrono::milliseconds(click.timeout_ms);
  std::optional<ax::Element> previous;
  Clock::time_point steady_since{};
  const std::string quoted = text::quoted(click.text);
  const std::string consent_off(kConsentOffText);
  for (;;) {
    auto candidate = co_await rt::spawn_blocking([&] {
      auto found = observe::element_to_click(elements_of(app, frame, placement, false), click.text, click.role, before);
      if (found) return found;
      auto all = elements_of(app, frame, placement, true);
      std::erase_if(all, [](const ax::Element& e) { return e.role == "MenuBarItem"; });
      return observe::element_to_click(all, click.text, click.role, before);
    });
    const auto elapsed = clock.now() - start;
    if (!candidate) {
      if (elapsed >= limit) {
        co_return std::unexpected(fmt::format("no enabled element with the text {}{} showed in {} ms", quoted,
                                              click.role ? " and the role " + *click.role : std::string(),
                                              click.timeout_ms));
      }
      previous.reset();
      co_await rt::sleep_for(clock, kSearchRound);
      if (!app.allow_agent()) co_return std::unexpected(consent_off);
      continue;
    }
    if (!previous || !same_place(*previous, *candidate)) steady_since = clock.now();
    previous = candidate;
    bool ready = clock.now() - steady_since >= kSteadyFor;
    if (ready) ready = (co_await observe::foreground_check(app, view, args)).has_value();
    if (!ready) {
      if (elapsed >= limit + kSettleGrace) {
        co_return std::unexpected(
            fmt::format("the element with the text {} did not stop moving in {} ms", quoted, click.timeout_ms));
      }
      co_await rt::sleep_for(clock, kSteadyRound);
      if (!app.allow_agent()) co_return std::unexpected(consent_off);
      continue;
    }
    auto steps = actions::click(frame, json::Value{{"x", candidate->x}, {"y", candidate->y}});
    if (!steps) co_return std::unexpected(std::move(steps.error()));
    co_return co_await input::play(app.input, std::move(*steps), display, app.allow_agent);
  }
}

boost::asio::awaitable<Outcome> batch(App& app, View& view, const json::Value& args) {
  auto prepared = prepare_batch(view.frame, args);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::vector<Action>& list = *prepared;
  const std::size_t total = list.size();
  const bool wants_screenshot = [&] {
    const json::Value* s = member(args, "screenshot");
    return s != nullptr && s->is_boolean() && s->get<bool>();
  }();
  const bool wait_for = member(args, "wait_for") != nullptr;
  input::WriteClipboard write = app.write_clipboard;
  if (!write) {
    write = [](std::string) -> boost::asio::awaitable<input::Result<void>> {
      co_return std::unexpected(std::string(kNotYetText));
    };
  }

  std::vector<ax::Element> recorded;  // before the previous action
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t n = i + 1;
    if (!app.allow_agent()) co_return std::unexpected(fmt::format("action {}: {}", n, kConsentOffText));
    const std::vector<ax::Element> previous = std::exchange(recorded, {});
    const bool last = n == total;
    const bool record =
        (!last && std::holds_alternative<Action::ClickElement>(list[i + 1].kind)) || (last && wait_for);
    if (record) {
      auto now = co_await observe::elements_now(app, view);
      recorded = now.value_or(std::vector<ax::Element>{});
      if (last) {
        view.elements_before.reset();
        if (now) view.elements_before = observe::to_json(*now);
      }
    }
    input::Result<void> done;
    if (auto checked = co_await observe::foreground_check(app, view, args); !checked)
      done = std::unexpected(checked.error());
    if (done) {
      if (auto* url = std::get_if<Action::OpenUrl>(&list[i].kind)) {
        auto opened = co_await desktop::open_url(app, url->url, url->app);
        if (!opened) done = std::unexpected(std::move(opened.error()));
      } else if (auto* click = std::get_if<Action::ClickElement>(&list[i].kind)) {
        done = co_await click_element(app, view, args, *click, previous);
      } else {
        done = co_await input::perform(app.input, std::move(list[i]), view.display_rect, app.allow_agent, write);
      }
    }
    if (!done) {
      json::Value out = json::Value::object();
      if (wants_screenshot && app.allow_agent()) {
        const json::Value shot_args{{"after_action", true}, {"wait_change_ms", 0}};
        // Two statements: g++ 12 miscompiles a co_await inside a conditional expression.
        Outcome shot;
        if (app.screenshot) {
          shot = co_await app.screenshot(view, shot_args);
        } else {
          shot = co_await screenshot::take(app, view, shot_args);
        }
        out = shot ? std::move(*shot) : json::Value{{"screenshot_error", shot.error()}};
      }
      out["error"] = failure_text(n, total, done.error());
      out["completed_actions"] = n - 1;
      out["total_actions"] = total;
      co_return out;
    }
  }
  if (wants_screenshot) {
    if (app.after_action) co_return co_await app.after_action(view, args);
    json::Value shot_args = args;
    shot_args.erase("actions");
    shot_args["after_action"] = true;
    const json::Value* wait = member(args, "wait_change_ms");
    std::uint64_t wait_ms = 1000;
    if (wait != nullptr && wait->is_number_unsigned()) wait_ms = std::min<std::uint64_t>(wait->get<std::uint64_t>(), 10000);
    if (wait != nullptr && wait->is_number_integer() && wait->get<std::int64_t>() >= 0) {
      wait_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(wait->get<std::int64_t>()), 10000);
    }
    shot_args["wait_change_ms"] = wait_ms;
    if (app.screenshot) co_return co_await app.screenshot(view, shot_args);
    co_return co_await screenshot::take(app, view, shot_args);
  }
  co_return json::Value{{"text", fmt::format("Done: {} actions.", total)}};
}

}  // namespace quillory::agent::batch
