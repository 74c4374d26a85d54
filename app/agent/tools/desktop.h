#pragma once

// The agent's window and application tools over the desktop's windows
// (account::windows): list_windows, focus_window, launch_app, and, for the
// steps of UI tasks, activate_app and open_url. The window operations block
// and run on the blocking pool; launch_app and open_url then wait on the
// App's clock for the application's window or the address to load.
//
//   auto out = co_await desktop::launch_app(app, view, {{"name", "Text Editor"}});
//
// Thread-safety: called by the agent's worker, one tool at a time per View.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/agent/tools/agent.h"

namespace quillory::agent::desktop {

// launch_app looks for the new window this often, for at most kLaunchWait.
inline constexpr std::chrono::milliseconds kLaunchPoll{250};
inline constexpr std::chrono::seconds kLaunchWait{10};
// open_url gives the address this long to load, in sleeps of kUrlSlice.
inline constexpr std::chrono::seconds kUrlSettle{6};
inline constexpr std::chrono::milliseconds kUrlSlice{100};

inline constexpr std::string_view kNeedsNameText = "launch_app needs the name of an installed application";
inline constexpr std::string_view kNotWebAddressText = "open_url takes an http or https address with a host";

boost::asio::awaitable<Outcome> list_windows();
// focus_window with the whole argument object.
boost::asio::awaitable<Outcome> focus_window(const json::Value& args);
// activate_app with `app` (a text, else the empty text).
boost::asio::awaitable<Outcome> activate_app(const json::Value& args);
// Starts the application `name` and waits until one of its windows (or any
// window new since the start) is listed: {"app", "windows", "ready", "text",
// "waited_ms"}. Clears the View's screenshot once it has started.
boost::asio::awaitable<Outcome> launch_app(App& app, View& view, const json::Value& args);
// Opens web address `url` (with `app_name`, only when that application has
// a window), then waits kUrlSettle: {"text", "new_document": false,
// "waited_ms"}.
boost::asio::awaitable<Outcome> open_url(App& app, std::string url, std::optional<std::string> app_name);

}  // namespace quillory::agent::desktop
