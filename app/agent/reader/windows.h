#pragma once

// The desktop's windows and applications as the AI agent's tools see them:
// the window list, the focused window, bringing a window or an application
// forward, starting an installed application from its desktop entry, and
// opening a web address with the desktop's handler.
//
//   auto listed = windows::list();                          // {"text", "windows"} or a sentence
//   auto done = windows::focus({{"title", "Inbox"}});       // exact app and/or title
//   auto started = windows::platform_launch("Text Editor"); // {name, id, exec word}
//
// Outside programs get argument arrays, never a shell: gtk-launch gets the ID
// of a desktop entry that was found, gio its path, xdg-open the caller's
// address (the agent checks it is a web address first).
//
// Thread-safety: every function blocks (X11 round trips, file walks, process
// starts): call them on the blocking pool. Each opens its own X connection
// and closes it before returning, so calls may overlap.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::account::windows {

template <class T>
using Result = std::expected<T, std::string>;

// One top-level window.
struct Window {
  std::string app;                      // the class its WM_CLASS hint declares
  std::string title;
  std::optional<std::uint32_t> display; // from 1
  std::uint64_t id = 0;                 // the X11 window; never written out
  bool focused = false;
  bool operator==(const Window&) const = default;
};

// The window lister refuses this many windows and more for focusing by title.
inline constexpr std::size_t kMaxWindows = 256;
// Activation is confirmed by this many listings, kFocusPoll apart.
inline constexpr int kFocusChecks = 10;
inline constexpr std::chrono::milliseconds kFocusPoll{50};
// The desktop entry walk: entries read down to this depth below
// "applications", at most kMaxEntries per directory.
inline constexpr int kMaxEntryDepth = 3;
inline constexpr std::size_t kMaxEntries = 5000;
inline constexpr std::size_t kMaxAppName = 100;

inline constexpr std::string_view kNoFocusedText = "No focused window";
inline constexpr std::string_view kBadAppNameText =
    "name must be the name of an installed application: 1 to 100 letters, digits, spaces, '.', '-' or '_', with no "
    "path, option or address";

// {"app", "title", "focused", "display"}.
json::Value to_json(const Window& w);
// The windows as compact JSON text, each object's keys in the order above.
std::string to_text(const std::vector<Window>& windows);

// {"text", "windows"}; the lister's error unchanged.
Result<json::Value> list();
// {"app", "title"} of the focused window, or kNoFocusedText.
Result<json::Value> foreground();
// Brings a window of application `name` (trimmed, ASCII case ignored)
// forward: {"text": "Activated <app>."}, or the text that lists the
// applications with a window.
Result<json::Value> activate_app(std::string_view name);
// focus_window's `app` and/or `title`, each matched whole, Unicode case
// ignored: {"text", "window"}. Refuses more than one match.
Result<json::Value> focus(const json::Value& args);
// Asks the window manager to activate window `id` and waits until it is the
// focused one: nothing, or why not.
Result<void> platform_focus(std::uint64_t id);

// Whether `name` may name an application for launch_app: 1 to 100
// characters, letters, digits, spaces, ".", "-", "_"; no surrounding white
// space, no leading "-" or ".", no "..".
bool app_name_ok(std::string_view name);

// An installed application from a desktop entry file.
struct DesktopApp {
  std::string id;              // path below "applications" with "/" as "-"
  std::filesystem::path path;
  std::string name;
  std::string exec;            // the program word of Exec, without its directory
  bool operator==(const DesktopApp&) const = default;
};

// The directories searched for "applications", in precedence order, from
// XDG_DATA_HOME, HOME and XDG_DATA_DIRS.
std::vector<std::filesystem::path> data_dirs();
// The applications of the desktop entries below "applications" of `dirs`,
// in search order; of two entries with one ID the earlier is kept.
std::vector<DesktopApp> installed(const std::vector<std::filesystem::path>& dirs);
// The application named `name` (by Name, then by ID), ignoring case, the
// first in search order; none when no entry names it.
std::optional<DesktopApp> find_app(std::string_view name, const std::vector<std::filesystem::path>& dirs);

// Starts the application named `name` with gtk-launch, else gio: its name,
// ID (without ".desktop") and exec word, empty ones left out.
Result<std::vector<std::string>> platform_launch(std::string_view name);

// Opens `address` with xdg-open (not waited for); with `app`, only when a
// window of it is open: {"text": "Opened the address in <where>."}.
Result<json::Value> open_url(const std::string& address, const std::optional<std::string>& app);

}  // namespace quillory::account::windows
