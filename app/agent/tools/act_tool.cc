#include "app/agent/tools/act_tool.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/agent/planner/uvo.h"
#include "app/agent/reader/act.h"
#include "base/json/members.h"
#include "base/rt/rt.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::agent::act_tool {
namespace {

namespace ax = account::ax;
namespace ui = account::ui;
namespace actions = quillory_core::agent::actions;

using quillory_base::json::member;

// What the blocking step did.
struct Native {};
struct Pointer {
  std::int64_t x = 0, y = 0;
};
struct Unchanged {};
struct NotDelivered {
  std::string reason;
};
using Acted = std::variant<Native, Pointer, Unchanged, NotDelivered>;

struct Stepped {
  Acted acted;
  ax::Tree tree;  // the last read
  std::size_t index = 0;  // the element in it
};

// The arguments and what they ask for, checked before anything is read.
struct Asked {
  std::size_t index = 0;
  ui::Target target;
  std::string operation;
  std::optional<std::string> text;
  bool observe = false;
  bool scroll = false;
  bool keyboard_text = false;
  bool not_combo = true;
};

std::optional<input::Display> display_of(const Observation& o) {
  if (!o.screen.placement) return std::nullopt;
  const auto& p = *o.screen.placement;
  return input::Display{.left = p.x, .top = p.y, .width = p.width, .height = p.height};
}

// A field whose text the application completes as it is typed (a search or
// an editable choice) is typed as keys: a written text would not show the
// application's suggestions.
bool typed_as_keys(const Observation& o, std::size_t index) {
  return o.tree.elements[index].role == "ComboBox" || account::uvo::search_label(o.name(index));
}

std::expected<Asked, std::string> asked(const Observation& o, const json::Value& args, const rt::Clock& clock) {
  auto chosen = o.target(args, clock);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  Asked a{.index = chosen->index, .target = *chosen->target};
  if (const json::Value* v = member(args, "observe"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return std::unexpected(std::string(kObserveFlagText));
    a.observe = v->get<bool>();
  }
  return a;
}

std::optional<std::string> check_text(Asked& a, const json::Value& args) {
  if (const json::Value* op = member(args, "operation"); op != nullptr && op->is_string()) {
    a.operation = op->get<std::string>();
  }
  if (const json::Value* t = member(args, "text")) {
    if (!t->is_string()) return std::string(kTextTypeText);
    a.text = t->get<std::string>();
  }
  if (a.operation == "SELECT" &&
      (!a.text || text::trim(*a.text).empty() || text::count_scalars(*a.text) > kMaxSelectChars)) {
    return std::string(kSelectText);
  }
  if (a.operation == "TYPE_TEXT" &&
      (!a.text || text::count_scalars(*a.text) > kMaxTypedChars || a.text->find_first_of("\t\n\r") != std::string::npos)) {
    return std::string(kTypeTextText);
  }
  return std::nullopt;
}

// The consent, and for a UI task's View its cancel flag and time limit.
bool may_act(App& app, const View& view) {
  if (!app.allow_agent()) return false;
  if (!view.task) return true;
  return !view.task->stopping();
}

std::expected<ax::Tree, std::string> read(App& app, const Observation& o) {
  const ax::Request request{.limit = kReadElements, .native = true, .surface = o.tree.surface};
  return app.read_tree(request, o.coordinates.frame, o.screen.placement);
}

// The element of `node` in `tree`, when exactly one target has it.
std::optional<std::size_t> element_of(const ax::Tree& tree, const account::ax_linux::Node& node) {
  std::optional<std::size_t> found;
  for (const auto& [index, t] : tree.targets) {
    if (t.node != node) continue;
    if (found) return std::nullopt;
    found = index;
  }
  if (found && *found >= tree.elements.size()) return std::nullopt;
  return found;
}

// The checks and the action that block: fresh read, validation, the
// native operation or the point where pointer input goes.
std::expected<Stepped, std::string> blocking_step(App& app, const View& view, const Observation& o, const Asked& a) {
  const std::string consent_off(kConsentOffText);
  if (!may_act(app, view)) return std::unexpected(consent_off);
  auto tree = read(app, o);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto fresh = ui::validate(o, a.index, a.target, *tree);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!may_act(app, view)) return std::unexpected(consent_off);
  const ax::Element& element = tree->elements[fresh->index];
  auto todo = ui::effective(a.operation, element);
  if (!todo) return std::unexpected(std::move(todo.error()));
  const std::size_t index = fresh->index;
  if (std::holds_alternative<ui::NothingToDo>(*todo)) return Stepped{Unchanged{}, std::move(*tree), index};
  if (a.scroll) return Stepped{Pointer{element.x, element.y}, std::move(*tree), index};
  const std::string& operation = std::get<std::string>(*todo);
  const bool pointer = operation == "CLICK" && o.pointer_click(a.index);
  if (!tree->window_node) return std::unexpected(std::string(kNoFocusedWindowText));
  const ui::Target target = *fresh->target;
  const account::ax_linux::Node window = *tree->window_node;
  if (pointer || a.keyboard_text) {
    if (auto checked = ui::execute(target, window, "POINT", std::nullopt); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto again = read(app, o);
    if (!again) return std::unexpected(std::move(again.error()));
    const auto now = element_of(*again, target.node);
    if (!now) return std::unexpected(std::string(ui::kStaleGoneText));
    const ax::Element& at = again->elements[*now];
    return Stepped{Pointer{at.x, at.y}, std::move(*again), *now};
  }
  if (auto done = ui::execute(target, window, operation, a.text); !done) {
    return Stepped{NotDelivered{std::move(done.error())}, std::move(*tree), index};
  }
  return Stepped{Native{}, std::move(*tree), index};
}

// Runs `job` on the blocking pool; a job that throws is an interrupted action.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> on_ui_thread(F job) {
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("Native action was interrupted: {}; observe before retrying", e.what()));
  }
}

boost::asio::awaitable<input::Result<void>> play(App& app, const Observation& o, input::Result<actions::Script> steps) {
  if (!steps) co_return std::unexpected(std::move(steps.error()));
  co_return co_await input::play(app.input, std::move(*steps), display_of(o), app.allow_agent);
}

input::Result<actions::Script> pointer_steps(const Observation& o, const Asked& a, const Pointer& at) {
  const std::optional<ax::Frame> frame = o.coordinates.frame;
  if (a.keyboard_text) return input::keyboard_steps(frame, at.x, at.y, a.text.value_or(""), a.not_combo);
  if (a.scroll) {
    const std::int64_t dy = a.operation == "SCROLL_UP" ? -kScrollNotches : kScrollNotches;
    return actions::scroll(frame, json::Value{{"x", at.x}, {"y", at.y}, {"dy", dy}});
  }
  return actions::click(frame, json::Value{{"x", at.x}, {"y", at.y}});
}

struct Verdict {
  std::expected<ui::Judged, std::string> judged;
  std::optional<ax::Tree> tree;  // the reading judged
};

boost::asio::awaitable<Verdict> verdict(App& app, const Observation& o, const Asked& a, const Stepped& step,
                                        bool sent) {
  if (!sent) co_return Verdict{ui::judge(step.tree, step.index, a.target, a.operation, a.text, step.tree), step.tree};
  co_await rt::sleep_for(*app.clock, kSettle);
  auto after = co_await on_ui_thread([&app, &o] { return read(app, o); });
  if (!after) co_return Verdict{std::unexpected(std::move(after.error())), std::nullopt};
  ui::Judged judged = ui::judge(step.tree, step.index, a.target, a.operation, a.text, *after);
  co_return Verdict{std::move(judged), std::move(*after)};
}

std::string_view sentence(bool sent, bool done) {
  if (!sent) return kAlreadyText;
  return done ? kDoneText : kNotShownText;
}

}  // namespace

boost::asio::awaitable<input::Result<void>> close_selector_list(App& app, const Observation& o) {
  co_await rt::sleep_for(*app.clock, kSettle);
  auto tree = co_await on_ui_thread([&app, &o] { return read(app, o); });
  if (!tree) co_return input::Result<void>{};
  const bool open = std::any_of(tree->elements.begin(), tree->elements.end(), [](const ax::Element& e) {
    if (e.role == "ComboBox" && e.expanded.value_or(false)) return true;
    if (!e.focused) return false;
    return e.role == "Option" || e.role == "ComboBox" || account::uvo::search_label(e.text);
  });
  if (!open) co_return input::Result<void>{};
  // The key's arguments are built before the co_await: g++ 12 refuses a
  // string literal inside an awaited call's arguments.
  const json::Value esc{{"keys", "esc"}};
  auto steps = actions::press_key(esc);
  co_return co_await play(app, o, std::move(steps));
}

boost::asio::awaitable<Outcome> act_on_element(App& app, View& view, const json::Value& args) {
  if (!view.observation) co_return fail(kNoObservationText);
  const auto observation = view.observation;  // kept alive for the whole action
  const Observation& o = *observation;
  auto checked = asked(o, args, *app.clock);
  if (!checked) co_return fail(checked.error());
  Asked a = std::move(*checked);
  // Positions and screenshots from before the action no longer hold.
  view.forget_screenshot();
  if (auto refusal = check_text(a, args)) co_return fail(*refusal);
  a.scroll = a.operation == "SCROLL" || a.operation == "SCROLL_UP";
  a.keyboard_text = a.operation == "TYPE_TEXT" && typed_as_keys(o, a.index);
  a.not_combo = o.tree.elements[a.index].role != "ComboBox";
  const bool task = view.task != nullptr;

  auto step = co_await on_ui_thread([&app, &view, &o, &a] { return blocking_step(app, view, o, a); });
  if (!step) co_return fail(step.error());
  if (const auto* refused = std::get_if<NotDelivered>(&step->acted)) {
    if (task) co_return fail(refused->reason);
    co_return json::Value{
        {"executed", false},
        {"outcome", {{"delivery", "not_delivered"}, {"reason", refused->reason}}},
        {"text", fmt::format("The action was not delivered: {}. The observation stays; check the element and try again.",
                             refused->reason)}};
  }
  bool sent = std::holds_alternative<Native>(step->acted);
  if (const auto* at = std::get_if<Pointer>(&step->acted)) {
    auto played = co_await play(app, o, pointer_steps(o, a, *at));
    if (!played) co_return fail(played.error());
    sent = true;
    if (a.keyboard_text && a.not_combo) {
      if (auto closed = co_await close_selector_list(app, o); !closed) co_return fail(closed.error());
    }
  }
  if (task) co_return json::Value{{"text", kTaskResultText}, {"executed", sent}};

  Verdict v = co_await verdict(app, o, a, *step, sent);
  if (v.judged && sent && !v.judged->verified && !a.target.password) {
    co_await rt::sleep_for(*app.clock, kSecondLook);
    auto again = co_await on_ui_thread([&app, &o] { return read(app, o); });
    if (again) {
      v = Verdict{ui::judge(step->tree, step->index, a.target, a.operation, a.text, *again), std::move(*again)};
    } else {
      v = Verdict{std::unexpected(std::move(again.error())), std::nullopt};
    }
  }
  if (!app.allow_agent()) co_return fail(kConsentOffText);
  if (!v.judged) {
    co_return json::Value{
        {"executed", true},
        {"outcome", {{"delivery", "unverified"}, {"reason", "The result could not be read: " + v.judged.error()}}},
        {"text", kUnreadableText}};
  }
  json::Value out{{"executed", sent}, {"outcome", v.judged->outcome}, {"text", sentence(sent, v.judged->verified)}};
  if (a.observe) {
    auto fresh = Observation::make(std::move(*v.tree), o.screen, o.coordinates, o.display, *app.clock);
    out["observation"] = fresh.answer();
    view.observation = std::make_shared<const Observation>(std::move(fresh));
  } else if (v.judged->found) {
    Observation updated = o;
    updated.absorb(a.index, *v.tree, v.judged->index);
    view.observation = std::make_shared<const Observation>(std::move(updated));
  }
  co_return out;
}

}  // namespace quillory::agent::act_tool
