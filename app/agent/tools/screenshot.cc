#include "app/agent/tools/screenshot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/agent/tools/observe.h"
#include "app/shared/process/grab.h"
#include "app/shared/process/process.h"
#include "base/json/members.h"
#include "base/rt/rt.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/agent/picture.h"
#include "core/crypto/secret.h"

namespace quillory::agent::screenshot {
namespace {

namespace picture = quillory_core::agent::picture;
using Clock = rt::Clock;

using quillory_base::json::member;

// A non-negative JSON integer (never a float), saturated at u64.
std::optional<std::uint64_t> count(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t ms(Clock::duration d) {
  const auto n = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint32_t width_limit(const json::Value* v, std::uint32_t fallback) {
  const auto n = count(v);
  if (!n) return fallback;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, kMinWidth, kMaxWidth));
}

// `display`: absent or null is none; else an integer of at least 1.
std::expected<std::optional<std::uint32_t>, std::string> asked_display(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto n = count(v);
  if (!n || *n < 1) return std::unexpected(std::string(kBadDisplayText));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

// The new frame's region: a part of the last screenshot, the whole display,
// or after an input the last screenshot's region.
std::expected<input::Frame, std::string> region_of(const json::Value* region, bool after_action,
                                                   const std::optional<input::Frame>& last) {
  if (region != nullptr && !region->is_null()) {
    if (!last) return std::unexpected(std::string(kRegionFirstText));
    std::array<double, 4> n{};
    constexpr std::array<std::string_view, 4> kKeys{"x", "y", "width", "height"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const json::Value* v = member(*region, kKeys[i]);
      if (v == nullptr || !v->is_number()) return std::unexpected(fmt::format("`region` needs the number `{}`", kKeys[i]));
      n[i] = v->get<double>();
    }
    return last->sub(n[0], n[1], n[2], n[3]);
  }
  if (region == nullptr && after_action && last)
    return input::Frame{.x = last->x, .y = last->y, .width = last->width, .height = last->height};
  return input::Frame{};
}

bool same_region(const input::Frame& a, const input::Frame& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The frame the coming JPEG is expected to have, for wait_for's readings.
input::Frame expected_frame(const screens::Screen& screen, const input::Frame& region, std::uint32_t limit) {
  input::Frame f = region;
  f.image_width = limit;
  if (screen.width == 0 || region.width == 0) {
    f.image_height = limit;
    return f;
  }
  const double h = std::round(static_cast<double>(screen.height) * limit * region.height /
                              (static_cast<double>(screen.width) * region.width));
  f.image_height = h < 3.0 ? 2 : static_cast<std::uint32_t>(h);
  return f;
}

struct Readiness {
  bool ready = false;
  json::Value matched;
  std::uint64_t ms = 0;
};

boost::asio::awaitable<std::expected<Readiness, std::string>> wait_ready(App& app, const json::Value& wait_for,
                                                                         const input::Frame& frame,
                                                                         const std::optional<screens::Placement>& placement,
                                                                         const std::optional<json::Value>& before,
                                                                         Clock::time_point start) {
  const auto limit = std::chrono::milliseconds(count(member(wait_for, "timeout_ms")).value_or(kDefaultReadyTimeout.count()));
  Clock& clock = *app.clock;
  const ReadyRound ready_round = app.ready_round ? app.ready_round : observe::ready_round(app);
  for (;;) {
    if (!app.allow_agent()) co_return std::unexpected(std::string(kConsentOffText));
    auto round = co_await ready_round(wait_for, frame, placement, before);
    if (!round) co_return std::unexpected(round.error());
    if (*round) co_return Readiness{.ready = true, .matched = std::move(**round), .ms = ms(clock.now() - start)};
    if (clock.now() - start >= limit) co_return Readiness{.ready = false, .matched = nullptr, .ms = ms(clock.now() - start)};
    co_await rt::sleep_for(clock, kRound);
  }
}

struct Capture {
  process::Grab grab;
  bool changed = false;
};

boost::asio::awaitable<std::expected<process::Grab, std::string>> grab_once(App& app, const std::string& ffmpeg,
                                                                           const process::GrabSpec& spec,
                                                                           const std::optional<process::Region>& area) {
  std::expected<process::Grab, std::string> out;
  try {
    out = co_await rt::spawn_blocking([&] {
      return process::grab_desktop(*app.runtime, *app.private_tmp, ffmpeg, spec, kGrabBudget, area);
    });
  } catch (const std::exception& e) {
    out = std::unexpected(fmt::format("screen grab failed: {}", e.what()));
  }
  co_return out;
}

// Grabs until the thumbnail differs from `baseline` (none: the first grab
// becomes it) or `wait` has passed since the first grab.
boost::asio::awaitable<std::expected<Capture, std::string>> capture(App& app, const std::string& ffmpeg,
                                                                    const process::GrabSpec& spec,
                                                                    const std::optional<process::Region>& area,
                                                                    std::optional<std::vector<std::uint8_t>> baseline,
                                                                    std::chrono::milliseconds wait,
                                                                    Clock::time_point start) {
  Clock& clock = *app.clock;
  for (;;) {
    if (!app.allow_agent()) co_return std::unexpected(std::string(kConsentOffText));
    auto grab = co_await grab_once(app, ffmpeg, spec, area);
    if (!grab) co_return std::unexpected(grab.error());
    if (!baseline) {
      baseline = grab->thumbnail;
    } else if (picture::changed(*baseline, grab->thumbnail)) {
      co_return Capture{.grab = std::move(*grab), .changed = true};
    }
    const auto passed = clock.now() - start;
    if (passed >= wait) co_return Capture{.grab = std::move(*grab), .changed = false};
    co_await rt::sleep_for(clock, std::min<Clock::duration>(wait - passed, kRound));
  }
}

boost::asio::awaitable<Outcome> list_ui(App& app, View& view) {
  const json::Value args{{"max_elements", kUiElements}};
  if (!app.ui_elements) co_return co_await observe::ui_elements(app, view, args);
  co_return co_await app.ui_elements(view, args);
}

json::Value region_json(const input::Frame& f) {
  return json::Value{{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height}};
}

}  // namespace

std::string new_id() {
  std::array<std::uint8_t, 16> bits{};
  quillory_core::crypto::random_bytes(bits);
  return text::hex_encode(bits);
}

boost::asio::awaitable<Outcome> run(App& app, View& view, const json::Value& args) {
  if (app.screenshot) co_return co_await app.screenshot(view, args);
  co_return co_await take(app, view, args);
}

boost::asio::awaitable<Outcome> take(App& app, View& view, const json::Value& args) {
  if (app.runtime == nullptr || app.private_tmp == nullptr) co_return fail(kNotYetText);
  const bool after_action = [&] {
    const json::Value* v = member(args, "after_action");
    return v != nullptr && v->is_boolean() && v->get<bool>();
  }();
  const std::uint32_t limit = width_limit(member(args, "max_width"), after_action ? view.width_limit : kDefaultWidthLimit);
  auto asked = asked_display(member(args, "display"));
  if (!asked) co_return fail(asked.error());

  std::vector<screens::Screen> displays;
  try {
    displays = co_await rt::spawn_blocking([&app] { return app.displays(); });
  } catch (const std::exception& e) {
    co_return fail(fmt::format("the display list failed: {}", e.what()));
  }
  const std::uint32_t number = asked->value_or(view.display <= displays.size() ? view.display : 1);
  auto screen = screens::pick(displays, number);
  if (!screen) co_return fail(screen.error());

  const std::optional<input::Frame> last = view.frame && view.display == number ? view.frame : std::nullopt;
  auto frame = region_of(member(args, "region"), after_action, last);
  if (!frame) co_return fail(frame.error());
  const std::string ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg");

  Clock& clock = *app.clock;
  const auto ready_start = clock.now();
  std::optional<json::Value> before = json::Value::array();
  if (after_action) before = std::move(view.elements_before);
  view.elements_before.reset();

  json::Value result = json::Value::object();
  const json::Value* wait_for = member(args, "wait_for");
  std::chrono::milliseconds change_wait{0};
  if (wait_for != nullptr) {
    auto ready =
        co_await wait_ready(app, *wait_for, expected_frame(*screen, *frame, limit), screen->placement, before, ready_start);
    if (!ready) co_return fail(ready.error());
    result["ready"] = ready->ready;
    result["matched_condition"] = std::move(ready->matched);
    result["readiness_ms"] = ready->ms;
  } else if (const auto asked_wait = count(member(args, "wait_change_ms"))) {
    change_wait = std::min(std::chrono::milliseconds(std::min<std::uint64_t>(*asked_wait, kMaxChangeWait.count())),
                           kMaxChangeWait);
  }

  std::optional<std::vector<std::uint8_t>> baseline;
  if (last && same_region(*last, *frame)) baseline = view.baseline;
  const std::string compared = baseline ? "last_screenshot" : "first_grab";

  const process::GrabSpec spec{.crop = {frame->x, frame->y, frame->width, frame->height},
                               .max_width = limit,
                               .quality = kQuality,
                               .thumbnail = process::ThumbSize{kThumbWidth, kThumbHeight}};
  std::optional<process::Region> area;
  if (screen->pixels)
    area = process::Region{screen->pixels->x, screen->pixels->y, static_cast<std::int32_t>(screen->pixels->width),
                           static_cast<std::int32_t>(screen->pixels->height)};
  const auto grab_start = clock.now();
  auto shot = co_await capture(app, ffmpeg, spec, area, std::move(baseline), change_wait, grab_start);
  if (!shot) co_return fail(shot.error());
  const std::uint64_t capture_ms = ms(clock.now() - grab_start);
  const auto size = picture::jpeg_size(shot->grab.jpeg);
  if (!size) co_return fail(kNotJpegText);

  // The View changes in one step, now that nothing can fail.
  frame->image_width = size->first;
  frame->image_height = size->second;
  view.frame = *frame;
  view.display_rect = screen->placement ? std::optional(input::Display{.left = screen->placement->x,
                                                                       .top = screen->placement->y,
                                                                       .width = screen->placement->width,
                                                                       .height = screen->placement->height})
                                        : std::nullopt;
  view.screenshot_id = new_id();
  view.baseline = std::move(shot->grab.thumbnail);
  view.display = number;
  view.width_limit = limit;
  view.elements_before.reset();

  result["screenshot_id"] = view.screenshot_id;
  result["jpeg_base64"] = text::base64(shot->grab.jpeg);
  result["width"] = size->first;
  result["height"] = size->second;
  result["display"] = number;
  result["displays"] = screens::describe(displays);
  result["capture_ms"] = capture_ms;
  if (!same_region(*frame, input::Frame{})) result["region"] = region_json(*frame);
  if (const json::Value* ui = member(args, "include_ui"); ui != nullptr && ui->is_boolean() && ui->get<bool>()) {
    const auto ui_start = clock.now();
    auto listed = co_await list_ui(app, view);
    if (listed) {
      result["ui"] = std::move(*listed);
    } else {
      result["ui_error"] = listed.error();
    }
    result["ui_ms"] = ms(clock.now() - ui_start);
  }
  if (change_wait.count() > 0) {
    result["comparison_baseline"] = compared;
    result["changed"] = shot->changed;
    result["waited_ms"] = ms(clock.now() - grab_start);
  }
  co_return result;
}

}  // namespace quillory::agent::screenshot
