#include "app/agent/tools/observe.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/agent/tools/screenshot.h"
#include "base/json/members.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::agent::observe {
namespace {

using Clock = rt::Clock;

// Roles that hold other elements: a click by text alone never means them.
constexpr std::array<std::string_view, 7> kContainerRoles = {"Group",      "Window",     "WebArea",    "MenuBar",
                                                             "ScrollArea", "SplitGroup", "Application"};

using quillory_base::json::member;

bool nonempty_text(const json::Value* v) {
  return v != nullptr && v->is_string() && !text::trim(v->get_ref<const std::string&>()).empty();
}

// A condition's optional `role` and `enabled`.
bool optional_keys_ok(const json::Value& condition) {
  const json::Value* role = member(condition, "role");
  const json::Value* enabled = member(condition, "enabled");
  return (role == nullptr || nonempty_text(role)) && (enabled == nullptr || enabled->is_boolean());
}

bool integer_in(const json::Value* v, std::int64_t lo, std::int64_t hi) {
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) && lo <= 0;
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n >= lo && n <= hi;
  }
  return false;
}

bool any_of_ok(const json::Value& wait_for) {
  const json::Value* any = member(wait_for, "any_of");
  if (any == nullptr || !any->is_array() || any->empty() || any->size() > kMaxAnyOf) return false;
  return std::ranges::all_of(*any, [](const json::Value& c) {
    return c.is_object() && nonempty_text(member(c, "text")) && optional_keys_ok(c);
  });
}

bool wait_for_ok(const json::Value& wait_for) {
  if (!wait_for.is_object()) return false;
  const bool listed = any_of_ok(wait_for);
  const bool single = member(wait_for, "text") != nullptr;
  if (listed == single) return false;
  if (single && !(nonempty_text(member(wait_for, "text")) && optional_keys_ok(wait_for))) return false;
  const json::Value* timeout = member(wait_for, "timeout_ms");
  return timeout == nullptr || integer_in(timeout, 0, kMaxWaitMs);
}

std::string string_or_empty(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t ms_since(const Clock& clock, Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

std::optional<ax::Placement> placement_of(const std::optional<input::Display>& d) {
  if (!d) return std::nullopt;
  return ax::Placement{.x = d->left, .y = d->top, .width = d->width, .height = d->height};
}

std::size_t listed_limit(const json::Value* v) {
  if (v == nullptr) return kDefaultListed;
  if (v->is_number_unsigned()) return static_cast<std::size_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, kMaxListed));
  if (v->is_number_integer()) return static_cast<std::size_t>(std::clamp<std::int64_t>(v->get<std::int64_t>(), 1, kMaxListed));
  return kDefaultListed;
}

std::int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_number_integer() ? m->get<std::int64_t>() : 0;
}

bool bool_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

}  // namespace

std::expected<void, std::string> validate_observation(const json::Value& args) {
  for (const std::string_view key : {std::string_view("expected_app"), std::string_view("expected_title")}) {
    const json::Value* v = member(args, key);
    if (v != nullptr && !nonempty_text(v)) return std::unexpected(fmt::format("{} must be nonempty text", key));
  }
  if (const json::Value* ui = member(args, "include_ui"); ui != nullptr && !ui->is_boolean())
    return std::unexpected(std::string(kIncludeUiText));
  const json::Value* wait_for = member(args, "wait_for");
  if (wait_for != nullptr && !wait_for_ok(*wait_for)) return std::unexpected(std::string(kWaitForText));
  return {};
}

bool matches_condition(const ax::Element& element, const json::Value& condition) {
  if (element.w <= 1 || element.h <= 1) return false;
  const std::string wanted = text::to_lower(string_or_empty(member(condition, "text")));
  if (text::to_lower(element.text).find(wanted) == std::string::npos) return false;
  if (const json::Value* role = member(condition, "role"); role != nullptr && role->is_string()) {
    if (text::ascii_lower(role->get_ref<const std::string&>()) != text::ascii_lower(element.role)) return false;
  }
  if (const json::Value* enabled = member(condition, "enabled"); enabled != nullptr && enabled->is_boolean()) {
    if (enabled->get<bool>() != !element.disabled) return false;
  }
  return true;
}

bool was_there(const ax::Element& element, const std::vector<ax::Element>& before) {
  const auto near = [](std::int64_t a, std::int64_t b) { return (a > b ? a - b : b - a) <= kSameBox; };
  return std::ranges::any_of(before, [&](const ax::Element& b) {
    return b.role == element.role && b.text == element.text && b.disabled == element.disabled && near(b.x, element.x) &&
           near(b.y, element.y) && near(b.w, element.w) && near(b.h, element.h);
  });
}

std::optional<json::Value> matching_condition(const std::vector<ax::Element>& elements, const json::Value& wait_for,
                                              const std::vector<ax::Element>& before) {
  std::vector<const json::Value*> conditions;
  if (const json::Value* any = member(wait_for, "any_of"); any != nullptr && any->is_array()) {
    for (const auto& c : *any) conditions.push_back(&c);
  } else {
    conditions.push_back(&wait_for);
  }
  for (const json::Value* condition : conditions) {
    for (const auto& e : elements) {
      if (matches_condition(e, *condition) && !was_there(e, before)) return *condition;
    }
  }
  return std::nullopt;
}

std::optional<ax::Element> element_to_click(const std::vector<ax::Element>& elements, std::string_view asked,
                                            const std::optional<std::string_view>& role,
                                            const std::vector<ax::Element>& before) {
  json::Value condition{{"text", std::string(asked)}, {"enabled", true}};
  condition["role"] = role ? json::Value(std::string(*role)) : json::Value(nullptr);
  const std::string prefix = text::to_lower(asked);
  const ax::Element* first = nullptr;
  for (const auto& e : elements) {
    if (!matches_condition(e, condition) || was_there(e, before)) continue;
    if (!role && std::ranges::find(kContainerRoles, e.role) != kContainerRoles.end()) continue;
    // An element's text opens with its quoted label: the quote is not part of what it says.
    std::string_view shown = e.text;
    if (shown.starts_with('"')) shown.remove_prefix(1);
    if (text::to_lower(shown).starts_with(prefix)) return e;
    if (first == nullptr) first = &e;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

json::Value to_json(const std::vector<ax::Element>& elements) {
  json::Value out = json::Value::array();
  for (const auto& e : elements) {
    out.push_back({{"role", e.role},
                   {"text", e.text},
                   {"x", e.x},
                   {"y", e.y},
                   {"width", e.w},
                   {"height", e.h},
                   {"disabled", e.disabled},
                   {"focused", e.focused}});
  }
  return out;
}

std::vector<ax::Element> elements_of(const json::Value& listed) {
  std::vector<ax::Element> out;
  if (!listed.is_array()) return out;
  for (const auto& v : listed) {
    if (!v.is_object()) continue;
    out.push_back(ax::Element{.role = string_or_empty(member(v, "role")),
                              .text = string_or_empty(member(v, "text")),
                              .x = int_of(v, "x"),
                              .y = int_of(v, "y"),
                              .w = int_of(v, "width"),
                              .h = int_of(v, "height"),
                              .disabled = bool_of(v, "disabled"),
                              .focused = bool_of(v, "focused")});
  }
  return out;
}

boost::asio::awaitable<std::expected<ax::Tree, std::string>> accessibility_tree(
    App& app, const ax::Request& request, const ax::Frame& frame, const std::optional<ax::Placement>& placement) {
  std::expected<ax::Tree, std::string> tree;
  try {
    tree = co_await rt::spawn_blocking([&] { return app.read_tree(request, frame, placement); });
  } catch (const std::exception& e) {
    tree = std::unexpected(fmt::format("{}{}", kWalkFailedPrefix, e.what()));
  }
  co_return tree;
}

boost::asio::awaitable<std::optional<std::vector<ax::Element>>> elements_now(App& app, const View& view) {
  if (!view.frame) co_return std::nullopt;
  auto tree = co_await accessibility_tree(app, ax::Request{.limit = kReadElements}, *view.frame,
                                          placement_of(view.display_rect));
  if (!tree) co_return std::nullopt;
  co_return std::move(tree->elements);
}

boost::asio::awaitable<Outcome> ui_elements(App& app, View& view, const json::Value& args) {
  if (!view.frame) co_return std::unexpected(std::string(kNoFrameText));
  const ax::Frame frame = *view.frame;
  const std::size_t limit = listed_limit(member(args, "max_elements"));
  std::optional<std::string> filter;
  if (const json::Value* f = member(args, "filter"); f != nullptr && f->is_string()) {
    const std::string_view trimmed = text::trim(f->get_ref<const std::string&>());
    if (!trimmed.empty()) filter = std::string(trimmed);
  }
  const json::Value* scope = member(args, "scope");
  const bool whole_app = scope != nullptr && scope->is_string() && *scope == "app";
  std::int64_t wait_ms = 0;
  if (const json::Value* w = member(args, "wait_for_ms")) {
    if (!integer_in(w, 0, kMaxWaitMs)) co_return std::unexpected(std::string(kWaitMsText));
    wait_ms = w->get<std::int64_t>();
    if (wait_ms > 0 && !filter) co_return std::unexpected(std::string(kWaitNeedsFilterText));
  }
  Clock& clock = *app.clock;
  const auto start = clock.now();
  const ax::Request request{.query = filter, .limit = limit, .all_windows = whole_app};
  const auto placement = placement_of(view.display_rect);
  for (;;) {
    if (!app.allow_agent()) co_return std::unexpected(std::string(kConsentOffText));
    auto tree = co_await accessibility_tree(app, request, frame, placement);
    if (!tree) co_return std::unexpected(tree.error());
    const auto left = std::chrono::milliseconds(wait_ms) - (clock.now() - start);
    if (tree->elements.empty() && left > Clock::duration::zero()) {
      co_await rt::sleep_for(clock, std::min<Clock::duration>(left, kListRound));
      continue;
    }
    const bool found = !tree->elements.empty();
    json::Value result{{"text", ax::answer(*tree, filter, frame)}, {"found", found}};
    result["waited_ms"] = ms_since(clock, start);
    result["screenshot_id"] = view.screenshot_id;
    co_return result;
  }
}

boost::asio::awaitable<Outcome> after_action(App& app, View& view, const json::Value& args) {
  const json::Value* shot = member(args, "screenshot");
  if (shot == nullptr || !shot->is_boolean() || !shot->get<bool>()) co_return json::Value::object();
  json::Value asked = args;
  std::int64_t wait = kAfterActionChangeMs;
  if (const json::Value* w = member(args, "wait_change_ms"); w != nullptr && w->is_number_integer()) {
    if (w->is_number_unsigned()) {
      wait = static_cast<std::int64_t>(std::min<std::uint64_t>(w->get<std::uint64_t>(), kMaxWaitMs));
    } else if (w->get<std::int64_t>() >= 0) {
      wait = std::min(w->get<std::int64_t>(), kMaxWaitMs);
    }
  }
  asked["wait_change_ms"] = wait;
  asked["after_action"] = true;
  co_return co_await screenshot::run(app, view, asked);
}

boost::asio::awaitable<std::expected<void, std::string>> foreground_check(App& app, View& view,
                                                                          const json::Value& args) {
  if (app.check_foreground) co_return co_await app.check_foreground(view, args);
  co_return co_await check_foreground(app, args);
}

boost::asio::awaitable<std::expected<void, std::string>> check_foreground(App& app, const json::Value& args) {
  const json::Value* app_name = member(args, "expected_app");
  const json::Value* title = member(args, "expected_title");
  if (app_name == nullptr && title == nullptr) co_return std::expected<void, std::string>{};
  std::expected<json::Value, std::string> window;
  try {
    window = co_await rt::spawn_blocking([&app] { return app.foreground(); });
  } catch (const std::exception& e) {
    window = std::unexpected(std::string(e.what()));
  }
  if (!window) co_return std::unexpected(window.error());
  if (app_name != nullptr) {
    const json::Value* seen = member(*window, "app");
    if (!app_name->is_string() || seen == nullptr || !seen->is_string() ||
        !ui_tasks::same_app(seen->get_ref<const std::string&>(), app_name->get_ref<const std::string&>()))
      co_return std::unexpected(std::string(kForegroundText));
  }
  if (title != nullptr) {
    const json::Value* seen = member(*window, "title");
    if (!title->is_string() || seen == nullptr || !seen->is_string()) co_return std::unexpected(std::string(kForegroundText));
    const auto& a = seen->get_ref<const std::string&>();
    const auto& b = title->get_ref<const std::string&>();
    if (a.size() != b.size() || text::ascii_lower(a) != text::ascii_lower(b)) co_return std::unexpected(std::string(kForegroundText));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> bring_expected_app(App& app, const json::Value& args) {
  const json::Value* name = member(args, "expected_app");
  if (name == nullptr || !name->is_string()) co_return;
  auto in_front = co_await check_foreground(app, args);
  if (in_front) co_return;
  std::expected<json::Value, std::string> activated;
  try {
    const std::string asked = name->get<std::string>();
    activated = co_await rt::spawn_blocking([&app, &asked] { return app.activate(asked); });
  } catch (const std::exception& e) {
    activated = std::unexpected(std::string(e.what()));
  }
  if (!activated) co_return;
  for (int i = 0; i < kBringChecks; ++i) {
    in_front = co_await check_foreground(app, args);
    if (in_front) co_return;
    co_await rt::sleep_for(*app.clock, kBringPoll);
  }
}

namespace {

boost::asio::awaitable<std::expected<std::optional<json::Value>, std::string>> ready_once(
    App& app, const json::Value& wait_for, const input::Frame& frame, const std::optional<ax::Placement>& placement,
    const std::optional<json::Value>& before) {
  auto tree = co_await accessibility_tree(app, ax::Request{.limit = kReadElements}, frame, placement);
  if (!tree) co_return std::unexpected(tree.error());
  co_return matching_condition(tree->elements, wait_for, before ? elements_of(*before) : std::vector<ax::Element>{});
}

}  // namespace

ReadyRound ready_round(App& app) {
  // The round is a plain call: its coroutine frame holds no reference to this closure.
  return [&app](const json::Value& wait_for, const input::Frame& frame, const std::optional<ax::Placement>& placement,
                const std::optional<json::Value>& before) {
    return ready_once(app, wait_for, frame, placement, before);
  };
}

}  // namespace quillory::agent::observe
