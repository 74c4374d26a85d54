#pragma once

// act_on_element: one operation on an element of the agent's last
// observation. The element is checked against a fresh read, acted on
// natively when it can be, else clicked, scrolled or typed into with the
// pointer and keyboard at its current place; the tree is read again and
// the agent told, in a sentence and a verdict object, whether the element
// now shows the asked result.
//
//   Outcome out = co_await act_tool::act_on_element(app, view, args);
//
// Tree reads and the native action run on the blocking pool, one after
// the other, inside the agent's one running command; input goes through
// the agent input thread. Consent is read again before the action and
// before the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/agent/tools/agent.h"

namespace quillory::agent::act_tool {

inline constexpr std::string_view kNoObservationText =
    "STALE_OBSERVATION: no observation for this agent; call observe_ui first.";
inline constexpr std::string_view kObserveFlagText = "observe must be true or false";
inline constexpr std::string_view kTextTypeText = "text must be a string";
inline constexpr std::string_view kSelectText = "SELECT needs the text of an option (at most 500 characters)";
inline constexpr std::string_view kTypeTextText = "TYPE_TEXT needs at most 2000 characters, without tabs or newlines";
inline constexpr std::string_view kNoFocusedWindowText = "No focused window";
inline constexpr std::string_view kTaskResultText = "Native action executed. Observe again to verify the result.";
inline constexpr std::string_view kDoneText = "The action is done: the element shows the asked result.";
inline constexpr std::string_view kNotShownText =
    "The action was sent, but the element does not show the asked result (or it cannot be read). Check it before the "
    "next step.";
inline constexpr std::string_view kAlreadyText = "The element was already in the asked state; nothing was sent.";
inline constexpr std::string_view kUnreadableText =
    "The action was sent, but its result could not be read. Check it before the next step.";

inline constexpr std::size_t kMaxSelectChars = 500;
inline constexpr std::size_t kMaxTypedChars = 2000;
// Wheel notches of SCROLL (down) and SCROLL_UP (up).
inline constexpr std::int64_t kScrollNotches = 6;
// An application needs a moment to show the result of an input.
inline constexpr std::chrono::milliseconds kSettle{120};
// The second look when the first showed no result yet.
inline constexpr std::chrono::milliseconds kSecondLook{350};
// Elements read for a check or a verdict.
inline constexpr std::size_t kReadElements = 1000;

// The tool. Failures are the command's error; a native action that the
// application refuses is, outside a UI task, a result with "delivery"
// "not_delivered".
boost::asio::awaitable<Outcome> act_on_element(App& app, View& view, const json::Value& args);

// After text typed as keys into an element that is not a combo box: when a
// suggestion list or an open combo box shows (a focused option or combo
// box, a focused search-like element, an expanded combo box), one "esc".
// A failed read presses nothing.
boost::asio::awaitable<input::Result<void>> close_selector_list(App& app, const Observation& observation);

}  // namespace quillory::agent::act_tool
