#include "core/agent/actions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/agent/keys.h"

namespace quillory_core::agent::actions {
namespace {

namespace event = wire::event;

// Pauses inside the scripts, long enough for the desktop to see each event
// on its own.
constexpr std::uint64_t kAfterMove = 40;
constexpr std::uint64_t kClickHold = 30;
constexpr std::uint64_t kAfterClick = 60;
constexpr std::uint64_t kDragSettle = 50;
constexpr std::uint64_t kDragFrame = 16;
constexpr std::uint64_t kAfterNotch = 25;
constexpr std::uint64_t kTypedKeyHold = 10;
constexpr std::uint64_t kAfterChar = 6;
constexpr std::uint64_t kAfterKeyEdge = 15;
constexpr std::uint64_t kAfterCombo = 30;

const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

Step motion(double x, double y) { return wire::InputEvent{event::PointerMotion{x, y}}; }
Step button(std::uint8_t b, bool down) { return wire::InputEvent{event::PointerButton{b, down}}; }
Step key(std::uint32_t code, bool down) { return wire::InputEvent{event::Key{code, down}}; }

// A key tapped while typing text (tab, line feed).
void typed_key(Script& script, std::uint32_t code) {
  script.push_back(key(code, true));
  script.push_back(Wait{kTypedKeyHold});
  script.push_back(key(code, false));
  script.push_back(Wait{kAfterChar});
}

// A wheel axis: integers within ±50, anything else 0.
std::int64_t notches(const json::Value* v) {
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxScrollNotches));
  return std::clamp<std::int64_t>(v->get<std::int64_t>(), -kMaxScrollNotches, kMaxScrollNotches);
}

}  // namespace

Result<std::string> str_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::unexpected(fmt::format("missing string argument `{}`", key));
  return v->get<std::string>();
}

Result<std::pair<double, double>> point(const std::optional<Frame>& frame, const json::Value& args,
                                        std::string_view x_key, std::string_view y_key) {
  if (!frame) return std::unexpected(std::string("Take a screenshot first: x/y are pixels of the last screenshot."));
  const json::Value* xv = member(args, x_key);
  if (xv == nullptr || !xv->is_number()) return std::unexpected(fmt::format("missing number argument `{}`", x_key));
  const json::Value* yv = member(args, y_key);
  if (yv == nullptr || !yv->is_number()) return std::unexpected(fmt::format("missing number argument `{}`", y_key));
  const double x = xv->get<double>();
  const double y = yv->get<double>();
  if (!(x >= 0) || !(y >= 0) || x >= frame->image_width || y >= frame->image_height)
    return std::unexpected(fmt::format("({}, {}) is outside the {}x{} screenshot", x, y, frame->image_width,
                                       frame->image_height));
  return std::pair{frame->x + frame->width * (x + 0.5) / frame->image_width,
                   frame->y + frame->height * (y + 0.5) / frame->image_height};
}

Result<std::uint8_t> button_arg(const json::Value& args) {
  const json::Value* v = member(args, "button");
  if (v == nullptr || !v->is_string()) return 0;
  const auto& name = v->get_ref<const std::string&>();
  if (name == "left") return 0;
  if (name == "right") return 1;
  if (name == "middle") return 2;
  return std::unexpected("unknown button " + text::quoted(name) + " (left, right or middle)");
}

Result<Script> with_modifiers(Script script, const json::Value& args) {
  const json::Value* v = member(args, "modifiers");
  if (v == nullptr) return script;
  if (!v->is_array()) return std::unexpected(std::string("modifiers must be a list of shift, ctrl, alt or cmd"));
  if (v->size() > kMaxModifiers) return std::unexpected(std::string("at most four modifiers are allowed"));
  constexpr std::array<std::pair<std::string_view, std::uint32_t>, 4> kModifiers{
      {{"shift", keys::kLeftShift}, {"ctrl", keys::kLeftCtrl}, {"alt", keys::kLeftAlt}, {"cmd", keys::kLeftMeta}}};
  std::vector<std::uint32_t> held;
  for (const json::Value& m : *v) {
    const auto* name = m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
    const auto found = name == nullptr ? kModifiers.end()
                                       : std::ranges::find(kModifiers, std::string_view(*name),
                                                           &std::pair<std::string_view, std::uint32_t>::first);
    if (found == kModifiers.end())
      return std::unexpected(std::string("modifiers must contain only shift, ctrl, alt or cmd"));
    if (std::ranges::find(held, found->second) == held.end()) held.push_back(found->second);
  }
  Script out;
  out.reserve(script.size() + 2 * held.size());
  for (std::uint32_t code : held) out.push_back(key(code, true));
  std::ranges::move(script, std::back_inserter(out));
  for (auto it = held.rbegin(); it != held.rend(); ++it) out.push_back(key(*it, false));
  return out;
}

std::expected<Frame, std::string> Frame::sub(double x, double y, double w, double h) const {
  const double iw = image_width, ih = image_height;
  const double x0 = std::max(x, 0.0), y0 = std::max(y, 0.0);
  const double right = std::min(x + w, iw) - x0, bottom = std::min(y + h, ih) - y0;
  // Written as a negation so that a NaN is refused too.
  if (!(right >= kMinRegionPixels && bottom >= kMinRegionPixels))
    return std::unexpected(
        fmt::format("the region must be at least 16x16 pixels inside the {}x{} screenshot", image_width, image_height));
  return Frame{.x = this->x + x0 / iw * width,
               .y = this->y + y0 / ih * height,
               .width = right / iw * width,
               .height = bottom / ih * height};
}

Result<Script> move_mouse(const std::optional<Frame>& frame, const json::Value& args) {
  const auto p = point(frame, args, "x", "y");
  if (!p) return std::unexpected(p.error());
  return Script{motion(p->first, p->second)};
}

Result<Script> click(const std::optional<Frame>& frame, const json::Value& args) {
  const auto p = point(frame, args, "x", "y");
  if (!p) return std::unexpected(p.error());
  const auto b = button_arg(args);
  if (!b) return std::unexpected(b.error());
  const std::uint64_t n = std::clamp<std::uint64_t>(count_of(member(args, "count")).value_or(1), 1, kMaxClicks);
  Script script{motion(p->first, p->second), Wait{kAfterMove}};
  for (std::uint64_t i = 0; i < n; ++i) {
    script.push_back(button(*b, true));
    script.push_back(Wait{kClickHold});
    script.push_back(button(*b, false));
    script.push_back(Wait{kAfterClick});
  }
  return with_modifiers(std::move(script), args);
}

Result<Script> drag(const std::optional<Frame>& frame, const json::Value& args) {
  const auto from = point(frame, args, "from_x", "from_y");
  if (!from) return std::unexpected(from.error());
  const auto to = point(frame, args, "to_x", "to_y");
  if (!to) return std::unexpected(to.error());
  const auto b = button_arg(args);
  if (!b) return std::unexpected(b.error());
  Script script{motion(from->first, from->second), Wait{kDragSettle}, button(*b, true), Wait{kDragSettle}};
  for (int k = 1; k <= kDragMoves; ++k) {
    // The last move lands exactly on the target, whatever the rounding.
    const double t = static_cast<double>(k) / kDragMoves;
    const double x = k == kDragMoves ? to->first : from->first + (to->first - from->first) * t;
    const double y = k == kDragMoves ? to->second : from->second + (to->second - from->second) * t;
    script.push_back(motion(x, y));
    script.push_back(Wait{kDragFrame});
  }
  script.push_back(Wait{kDragSettle});
  script.push_back(button(*b, false));
  return with_modifiers(std::move(script), args);
}

Result<Script> scroll(const std::optional<Frame>& frame, const json::Value& args) {
  std::optional<std::pair<double, double>> at;
  if (member(args, "x") != nullptr && member(args, "y") != nullptr) {
    auto p = point(frame, args, "x", "y");
    if (!p) return std::unexpected(p.error());
    at = *p;
  }
  const std::int64_t dx = notches(member(args, "dx"));
  const std::int64_t dy = notches(member(args, "dy"));
  if (dx == 0 && dy == 0)
    return std::unexpected(std::string("give dx and/or dy (wheel notches; positive dy scrolls down)"));
  Script script;
  if (at) {
    script.push_back(motion(at->first, at->second));
    script.push_back(Wait{kAfterMove});
  }
  const std::int64_t steps = std::max(std::abs(dx), std::abs(dy));
  const auto sign = [](std::int64_t v) { return v < 0 ? -1.0 : (v > 0 ? 1.0 : 0.0); };
  for (std::int64_t j = 0; j < steps; ++j) {
    const double sx = j < std::abs(dx) ? kNotch * sign(dx) : 0.0;
    const double sy = j < std::abs(dy) ? kNotch * sign(dy) : 0.0;
    script.push_back(wire::InputEvent{event::Scroll{sx, sy, 0, 0}});
    script.push_back(Wait{kAfterNotch});
  }
  return script;
}

Result<Script> wait(const json::Value& args) {
  const auto ms = count_of(member(args, "ms"));
  if (!ms) return std::unexpected(std::string("missing number argument `ms`"));
  return Script{Wait{std::clamp<std::uint64_t>(*ms, 1, kMaxWaitMs)}};
}

Result<Script> type_text(const json::Value& args) {
  const auto text = str_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  if (text::count_scalars(*text) > kMaxTextChars)
    return std::unexpected(std::string("text is too long (10000 characters at most); use set_clipboard and paste"));
  Script script;
  script.reserve(2 * text->size());
  for (std::size_t pos = 0; pos < text->size();) {
    const char32_t c = text::next_scalar(*text, pos);
    if (c == U'\t') {
      typed_key(script, keys::kTab);
    } else if (c == U'\n') {
      typed_key(script, keys::kEnter);
    } else if (c != U'\r') {
      script.push_back(wire::InputEvent{event::Char{c}});
      script.push_back(Wait{kAfterChar});
    }
  }
  return script;
}

Result<Script> press_key(const json::Value& args) {
  const auto combo = str_arg(args, "keys");
  if (!combo) return std::unexpected(combo.error());
  const auto codes = keys::parse_combo(*combo);
  if (!codes) return std::unexpected(codes.error());
  std::uint64_t hold = 0;
  if (const json::Value* v = member(args, "hold_ms")) {
    const auto ms = count_of(v);
    if (!ms || *ms > kMaxHoldMs) return std::unexpected(std::string("hold_ms must be an integer from 0 to 10000"));
    hold = *ms;
  }
  const std::uint64_t repeat =
      std::clamp<std::uint64_t>(count_of(member(args, "repeat")).value_or(1), 1, kMaxRepeat);
  Script script;
  for (std::uint64_t r = 0; r < repeat; ++r) {
    for (std::uint32_t code : *codes) {
      script.push_back(key(code, true));
      script.push_back(Wait{kAfterKeyEdge});
    }
    script.push_back(Wait{hold});
    for (auto it = codes->rbegin(); it != codes->rend(); ++it) {
      script.push_back(key(*it, false));
      script.push_back(Wait{kAfterKeyEdge});
    }
    script.push_back(Wait{kAfterCombo});
  }
  return script;
}

Result<void> check_quit_shortcut(const json::Value& args, bool mac) {
  const auto combo = str_arg(args, "keys");
  if (!combo) return std::unexpected(combo.error());
  const auto codes = keys::parse_combo(*combo);
  if (!codes) return std::unexpected(codes.error());
  if (const json::Value* force = member(args, "force"); force != nullptr && !force->is_null()) {
    if (!force->is_boolean()) return std::unexpected(std::string("force must be true or false"));
    if (force->get<bool>()) return {};
  }
  if (keys::quit_shortcut(*codes, mac))
    return std::unexpected(fmt::format("The shortcut {} quits or closes the app. Give force: true to send it.",
                                       text::trim(*combo)));
  return {};
}

}  // namespace quillory_core::agent::actions
