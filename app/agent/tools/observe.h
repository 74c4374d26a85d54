#pragma once

// The agent tools that look at the user interface through the accessibility
// tree, and the checks that keep input away from a window the agent does
// not expect:
// - ui_elements lists the front window's elements in pixels of the last
//   screenshot, optionally waiting until its filter finds one;
// - the `wait_for` condition language of the screenshot and the input
//   tools (validate_observation checks it, matching_condition tests it);
// - accessibility_tree and elements_now, the agent's two ways to read the tree;
// - after_action, the screenshot an input tool asks for after its input;
// - check_foreground and bring_expected_app, over `expected_app` and
//   `expected_title`.
//
//   auto listed = co_await observe::ui_elements(app, view, {{"filter", "save"}, {"wait_for_ms", 500}});
//   // {"text", "found", "waited_ms", "screenshot_id"}
//   auto hit = observe::matching_condition(elements, {{"text", "Saved"}}, before);
//
// Readings of the tree and of the foreground window, and application
// activation, run on the blocking pool; waits are sleeps on the App's
// clock, with the consent read again before every ui_elements round.
//
// Thread-safety: the pure functions are safe anywhere; the tools are called
// by the agent's worker, one tool at a time per View.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent/tools/agent.h"

namespace quillory::agent::observe {

namespace ax = account::ax;

inline constexpr std::string_view kNoFrameText =
    "Take a screenshot first: the element positions are pixels of the last screenshot.";
inline constexpr std::string_view kWaitMsText = "wait_for_ms must be an integer from 0 to 10000";
inline constexpr std::string_view kWaitNeedsFilterText = "wait_for_ms needs a nonempty filter";
inline constexpr std::string_view kIncludeUiText = "include_ui must be boolean";
inline constexpr std::string_view kWaitForText =
    "wait_for needs either a text condition or 1 to 8 any_of conditions, each with nonempty text and optional "
    "role/enabled; timeout_ms must be 0..10000";
inline constexpr std::string_view kForegroundText =
    "Foreground window changed or could not be verified; no input was sent. Take a screenshot.";
inline constexpr std::string_view kWalkFailedPrefix = "the accessibility walk failed: ";

// ui_elements lists this many elements unless asked otherwise, at most kMaxListed.
inline constexpr std::size_t kDefaultListed = 300;
inline constexpr std::size_t kMaxListed = 1000;
// The readings of the conditions and of the "before" record keep this many.
inline constexpr std::size_t kReadElements = 1000;
inline constexpr std::int64_t kMaxWaitMs = 10000;
inline constexpr std::size_t kMaxAnyOf = 8;
// Two readings show one element when its box moved by at most this much.
inline constexpr std::int64_t kSameBox = 3;
// after_action's change wait when none (or no usable one) is given.
inline constexpr std::int64_t kAfterActionChangeMs = 1000;
inline constexpr std::chrono::milliseconds kListRound{120};
inline constexpr int kBringChecks = 10;
inline constexpr std::chrono::milliseconds kBringPoll{100};

// A tool's observation arguments (`expected_app`, `expected_title`,
// `include_ui`, `wait_for`): nothing, or the first rule's error text.
std::expected<void, std::string> validate_observation(const json::Value& args);

// Whether `element` satisfies `condition`: both sides above 1 pixel, its
// text containing the condition's `text` (lowercased; none matches all),
// its role equal to a string `role` ignoring ASCII case, and its enabled
// state equal to a boolean `enabled`.
bool matches_condition(const ax::Element& element, const json::Value& condition);

// Whether `element` is one of `before`: the same role, text and disabled
// flag, its centre and size each within kSameBox pixels.
bool was_there(const ax::Element& element, const std::vector<ax::Element>& before);

// The first condition of `wait_for` (its `any_of` items when that is an
// array, else `wait_for` itself) that an element not already in `before`
// matches, or none.
std::optional<json::Value> matching_condition(const std::vector<ax::Element>& elements, const json::Value& wait_for,
                                              const std::vector<ax::Element>& before);

// The element a click on `text` means: the first enabled match that was
// not in `before` (without a role, no container role either) whose text
// (after its opening quote) starts with `text`, else the first such match;
// none without a match.
std::optional<ax::Element> element_to_click(const std::vector<ax::Element>& elements, std::string_view text,
                                            const std::optional<std::string_view>& role,
                                            const std::vector<ax::Element>& before);

// Elements as the View keeps them between an input and its screenshot, and
// back; entries that are not element objects are skipped.
json::Value to_json(const std::vector<ax::Element>& elements);
std::vector<ax::Element> elements_of(const json::Value& listed);

// One reading of the tree on the blocking pool through App::read_tree; a
// failed blocking task gives kWalkFailedPrefix and its failure.
boost::asio::awaitable<std::expected<ax::Tree, std::string>> accessibility_tree(
    App& app, const ax::Request& request, const ax::Frame& frame, const std::optional<ax::Placement>& placement);

// The front window's elements in the View's last frame (at most
// kReadElements, no filter); none without a last frame or when the
// reading fails.
boost::asio::awaitable<std::optional<std::vector<ax::Element>>> elements_now(App& app, const View& view);

// The ui_elements tool: {"text", "found", "waited_ms", "screenshot_id"}.
boost::asio::awaitable<Outcome> ui_elements(App& app, View& view, const json::Value& args);

// With `screenshot` true, the screenshot after an input (change wait
// min(wait_change_ms, 10000), else kAfterActionChangeMs; `after_action`
// set); otherwise {} and nothing grabbed.
boost::asio::awaitable<Outcome> after_action(App& app, View& view, const json::Value& args);

// Nothing when neither `expected_app` nor `expected_title` is given or the
// foreground window is the expected one; else kForegroundText, or the
// foreground reading's own error.
boost::asio::awaitable<std::expected<void, std::string>> check_foreground(App& app, const json::Value& args);

// check_foreground through App::check_foreground when that is set.
boost::asio::awaitable<std::expected<void, std::string>> foreground_check(App& app, View& view,
                                                                          const json::Value& args);

// Tries to bring `expected_app` to the front: activates it unless the
// foreground check already passes, then checks up to kBringChecks times
// kBringPoll apart. Never fails: the caller's own check reports.
boost::asio::awaitable<void> bring_expected_app(App& app, const json::Value& args);

// One readiness round of a screenshot's `wait_for` over accessibility_tree.
ReadyRound ready_round(App& app);

}  // namespace quillory::agent::observe
