#pragma once

// The batch tool: up to kMaxActions actions of the input vocabulary, web
// addresses and element clicks by text, all checked before the first runs
// (with the frame of the screenshot taken before the batch), then run in
// order until one fails; optionally a screenshot at the end.
//
//   auto prepared = batch::prepare_batch(view.frame, args);   // or the agent's error, nothing run
//   Outcome out = co_await batch::batch(app, view, args);
//
// A failing action is not the tool's failure: the answer says how far the
// batch got. Waits are asynchronous sleeps; readings run on the blocking
// pool and input on the agent input thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent/reader/ax.h"
#include "app/agent/tools/agent.h"

namespace quillory::agent::batch {

inline constexpr std::size_t kMaxActions = 25;
inline constexpr std::size_t kMaxAppChars = 200;
inline constexpr std::size_t kMaxElementText = 500;
inline constexpr std::uint64_t kDefaultClickWait = 5000;
inline constexpr std::uint64_t kMaxClickWait = 10000;
// click_element: rounds without a candidate, rounds with one, how long a
// candidate must stay in place, and the grace after the wait for it to settle.
inline constexpr std::chrono::milliseconds kSearchRound{150};
inline constexpr std::chrono::milliseconds kSteadyRound{100};
inline constexpr std::chrono::milliseconds kSteadyFor{300};
inline constexpr std::chrono::milliseconds kSettleGrace{200};
// Pixels a candidate may move between readings and still count as in place.
inline constexpr std::int64_t kSteadyPixels = 2;
inline constexpr std::size_t kReadElements = 1000;

inline constexpr std::string_view kNotAListText = "`actions` must be a list of actions, each with a `tool`";
inline constexpr std::string_view kCountText = "a batch has 1 to 25 actions";

// Every action prepared in order, or the first error as "action {n}
// ({tool}): {error}; no actions ran" (or the list's own error).
input::Result<std::vector<input::Action>> prepare_batch(const std::optional<input::Frame>& frame,
                                                        const json::Value& args);

// The tool.
boost::asio::awaitable<Outcome> batch(App& app, View& view, const json::Value& args);

// One ClickElement action: waits up to its time-out for the element to be
// shown and to stay in place, then clicks its centre. `before` is the
// front window's elements recorded before the previous action.
boost::asio::awaitable<input::Result<void>> click_element(App& app, View& view, const json::Value& args,
                                                          const input::Action::ClickElement& click,
                                                          const std::vector<account::ax::Element>& before);

}  // namespace quillory::agent::batch
