#include "app/agent/reader/ax_act.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::ax_linux {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr std::uint32_t kWindowCoordinates = 1;
// The reference AT-SPI gives for "no object".
constexpr std::string_view kNullPath = "/org/a11y/atspi/null";

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::ax_linux"); }

bool has(std::uint64_t set, std::uint64_t bit) { return (set & bit) != 0; }

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The object reference of a reply holding (so), or none.
std::optional<Node> node_in(GVariant* so) {
  if (so == nullptr || !g_variant_is_of_type(so, G_VARIANT_TYPE("(so)"))) return std::nullopt;
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &name, &path);
  return Node{name, path};
}

bool is_null(const Node& node) { return node.path == kNullPath || node.path.empty(); }

// The object under (x, y) of `at`; none when the call fails or answers no
// reference.
std::optional<Node> at_point(Bus& bus, const Node& at, std::int32_t x, std::int32_t y) {
  auto r = bus.try_call(at, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                        g_variant_new("(iiu)", x, y, kWindowCoordinates), G_VARIANT_TYPE("((so))"));
  if (!r) return std::nullopt;
  VariantPtr so(g_variant_get_child_value(r->get(), 0));
  return node_in(so.get());
}

std::optional<Node> parent_of(Bus& bus, const Node& node) {
  auto r = bus.call(node, kProperties, "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Parent"),
                    G_VARIANT_TYPE("(v)"));
  if (!r) return std::nullopt;
  VariantPtr boxed(g_variant_get_child_value(r->get(), 0));
  VariantPtr so(g_variant_get_variant(boxed.get()));
  return node_in(so.get());
}

// Whether the target is what lies under its centre: the deepest object
// the point queries reach, or one of its ancestors, is the target.
std::expected<void, std::string> uncovered(Bus& bus, const ui::Target& target, const Node& window, std::int32_t cx,
                                           std::int32_t cy) {
  std::optional<Node> hit = at_point(bus, window, cx, cy);
  if (!hit) return refuse(kNoHitTestText);
  for (std::size_t i = 1; i < kMaxDescent && !is_null(*hit) && *hit != target.node; ++i) {
    std::optional<Node> deeper = at_point(bus, *hit, cx, cy);
    if (!deeper || is_null(*deeper) || *deeper == *hit) break;
    hit = std::move(deeper);
  }
  Node current = std::move(*hit);
  for (std::size_t compared = 1;; ++compared) {
    if (current == target.node) return {};
    if (compared == kMaxAncestry || is_null(current)) return refuse(kCoveredText);
    std::optional<Node> parent = parent_of(bus, current);
    if (!parent) return refuse(kCoveredText);
    current = std::move(*parent);
  }
}

std::expected<void, std::string> settled(Bus& bus, const Node& node, Fault fault) {
  if (auto message = failed_write(bus, node, fault)) return std::unexpected(std::move(*message));
  return {};
}

std::expected<void, std::string> click(Bus& bus, const ui::Target& target, Progress& progress) {
  const auto actions = bus.action_names(target.node);
  const auto it = std::find_if(actions.begin(), actions.end(), [](const std::string& a) { return click_action(a); });
  if (it == actions.end()) return refuse(kNotOfferedText);
  const auto index = static_cast<std::int32_t>(it - actions.begin());
  progress.dispatched = true;
  auto r = bus.try_call(target.node, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", index),
                        G_VARIANT_TYPE("(b)"));
  if (!r) return settled(bus, target.node, r.error());
  gboolean done = FALSE;
  g_variant_get(r->get(), "(b)", &done);
  if (!done) return refuse(kRefusedActionText);
  return {};
}

std::expected<void, std::string> write(Bus& bus, const ui::Target& target, const NodeData& data,
                                       const std::string& value, const std::optional<std::string>& text,
                                       Progress& progress) {
  const std::uint64_t now = data.state.value_or(0);
  if (!has(now, state::kEditable) || has(now, state::kReadOnly)) return refuse(kReadOnlyText);
  if (!text) return refuse(kNeedsTextText);
  const std::optional<std::string> before =
      is_text_role(data.role) ? std::optional<std::string>(value) : bus.read_text(target.node, kNativeValueChars);
  progress.dispatched = true;
  auto r = bus.try_call(target.node, "org.a11y.atspi.EditableText", "SetTextContents",
                        g_variant_new("(s)", text->c_str()), G_VARIANT_TYPE("(b)"));
  if (!r) return settled(bus, target.node, r.error());
  gboolean done = FALSE;
  g_variant_get(r->get(), "(b)", &done);
  if (!done) return refuse(kRefusedWriteText);
  std::optional<std::string> back = bus.read_text(target.node, kNativeValueChars);
  if (!back || *back == *text || !before || *back != *before) return {};
  bus.pause(kReadBackPause);
  back = bus.read_text(target.node, kNativeValueChars);
  if (back && *back == *before) return refuse(kIgnoredWriteText);
  return {};
}

// The checks of act_on after connecting, and the operation.
std::expected<void, std::string> act_with(Bus& bus, const ui::Target& target, const Node& window,
                                          std::string_view operation, const std::optional<std::string>& text,
                                          Progress& progress) {
  auto in_front = front(bus);
  if (!in_front) return std::unexpected(std::move(in_front.error()));
  if (in_front->window >= in_front->windows.size() || in_front->windows[in_front->window] != window) {
    return refuse(kWindowChangedText);
  }

  const std::optional<std::uint64_t> state = bus.state(target.node);
  if (!state) return refuse(bus.alive(target.node) == false ? kGoneText : kDisappearedText);
  if (*state == 0) return refuse(kGoneText);
  if (!has(*state, state::kSensitive) || !has(*state, state::kShowing) || has(*state, state::kDefunct)) {
    return refuse(kUnavailableText);
  }

  const std::optional<Rect> bounds = bus.extents(target.node, kWindowCoordinates);
  if (!bounds) return refuse(kNoBoundsText);
  const std::int32_t cx = bounds->x + bounds->w / 2;
  const std::int32_t cy = bounds->y + bounds->h / 2;
  if (auto visible = uncovered(bus, target, window, cx, cy); !visible) return visible;

  const std::optional<std::uint64_t> window_state = bus.state(window);
  if (!window_state || !has(*window_state, state::kActive)) return refuse(kWindowChangedText);

  NodeData data{.names = bus.names(target.node), .role = bus.role(target.node), .state = state};
  const std::string& name =
      text::trim(data.names.name).empty() ? data.names.description : data.names.name;
  if (data.role == kPasswordRole && operation != "POINT") return refuse(kNowPasswordText);
  const std::string value = value_of(bus, target.node, data, true);
  if (name != target.name || value != target.value) return refuse(kChangedText);

  if (operation == "POINT") return {};
  if (operation == "CLICK") return click(bus, target, progress);
  if (operation == "TYPE_TEXT") return write(bus, target, data, value, text, progress);
  return refuse(kUnsupportedText);
}

}  // namespace

std::optional<std::string> write_verdict(Fault fault, std::optional<bool> answer) {
  switch (fault) {
    case Fault::AppGone:
      return "STALE_OBSERVATION: the application closed; observe_ui again.";
    case Fault::Suspect:
      if (!answer) {
        return "The application refused the operation and the element did not answer after it; observe_ui again.";
      }
      return *answer ? std::string("The element does not offer this operation; use the screen tools.")
                     : std::string(kGoneText);
    case Fault::Refused:
      return "The application refused the operation";
    case Fault::NotSent:
      return "The application does not answer; nothing was sent. Observe before retrying.";
    case Fault::NoReply:
    case Fault::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> failed_write(Bus& bus, const Node& node, Fault fault) {
  const std::optional<bool> answer = fault == Fault::Suspect ? bus.alive(node) : std::nullopt;
  if (auto message = write_verdict(fault, answer)) return message;
  logger()->warn("Native action failed; execution may be uncertain. Observe before retrying. (fault: {})",
                 fault_name(fault));
  return std::nullopt;
}

std::expected<void, std::string> act_on(const ui::Target& target, const Node& window, std::string_view operation,
                                        const std::optional<std::string>& text, Progress& progress,
                                        Clock::time_point deadline) {
  auto bus = connect(deadline);
  if (!bus) {
    progress.expired = Clock::now() >= deadline;
    return std::unexpected(std::move(bus.error()));
  }
  bus->set_deadline(deadline);
  auto result = act_with(*bus, target, window, operation, text, progress);
  progress.expired = bus->expired();
  return result;
}

std::expected<void, std::string> act(const ui::Target& target, const Node& window, std::string_view operation,
                                     const std::optional<std::string>& text, Clock::duration within) {
  Progress progress;
  auto result = act_on(target, window, operation, text, progress, Clock::now() + within);
  if (!progress.expired) return result;
  if (!progress.dispatched) return refuse(kActTimedOutText);
  logger()->warn("native action: no reply in time; the result is not known (operation: {})", operation);
  return {};
}

}  // namespace quillory::account::ax_linux
