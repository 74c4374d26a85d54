#pragma once

// The agent's screenshot tool: a JPEG of one display of this machine, or of
// a part of its last screenshot, which becomes the frame the agent's later
// coordinates are read in. It can first wait until the user interface shows
// a `wait_for` condition, or grab again until the picture differs from a
// baseline (`wait_change_ms`), and add the front window's elements
// (`include_ui`).
//
//   auto shot = co_await screenshot::take(app, view, {{"max_width", 800}});
//   // {"screenshot_id", "jpeg_base64", "width", "height", "display", "displays", "capture_ms", …}
//
// Every failure is a sentence for the agent and leaves the View as it was,
// except that the elements recorded before an input are used up. Grabs,
// the display list and readiness readings run on the blocking pool; waits
// are sleeps on the App's clock of at most kRound, with the consent read
// before every round.
//
// Thread-safety: called by the agent's worker, one tool at a time per View.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/agent/tools/agent.h"

namespace quillory::agent::screenshot {

// Between two readiness readings or two grabs.
inline constexpr std::chrono::milliseconds kRound{120};
inline constexpr std::chrono::milliseconds kDefaultReadyTimeout{3000};
inline constexpr std::chrono::milliseconds kMaxChangeWait{10000};
inline constexpr std::chrono::seconds kGrabBudget{20};
inline constexpr std::uint32_t kMinWidth = 320;
inline constexpr std::uint32_t kMaxWidth = 3840;
// ffmpeg's -q:v scale, where lower is better.
inline constexpr std::uint32_t kQuality = 4;
inline constexpr std::uint32_t kThumbWidth = 64;
inline constexpr std::uint32_t kThumbHeight = 36;
// include_ui lists this many elements.
inline constexpr std::uint32_t kUiElements = 100;

inline constexpr std::string_view kBadDisplayText = "`display` must be a display number: 1, 2, …";
inline constexpr std::string_view kRegionFirstText =
    "Take a screenshot of this display first: a region is a part of the last screenshot.";
inline constexpr std::string_view kNotJpegText = "the screen grab is not a JPEG";

// The tool; `args` as the agent gave them (the executor has checked
// wait_for and include_ui).
boost::asio::awaitable<Outcome> take(App& app, View& view, const json::Value& args);
// The screenshot tool as the App has it: its `screenshot` seam, else take().
boost::asio::awaitable<Outcome> run(App& app, View& view, const json::Value& args);

// A new screenshot id: 128 bits of the system's random source as 32
// lowercase hexadecimal digits.
std::string new_id();

}  // namespace quillory::agent::screenshot
