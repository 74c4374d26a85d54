#pragma once

// The files window of a play: a second window of the app's own page for the
// play's file work, bound to its play by a start script that sets
// window.__FILES__ = {"id": <play id>, "peer": <peer name>}; the desktop's
// file picker; and the received-files folder opened in the file manager.
//
//   co_await files_window::open_files_window(app, state, 7, "Office");   // makes or raises "files-7"
//   files_window::close(app, 7);                                          // when play 7 ends
//   auto paths = co_await files_window::pick_files(app);                  // [] when cancelled
//
// There is at most one files window per play, named "files-<id>"; opening it
// again raises it and keeps the title and binding of the first opening.
// Log target quillory_app::files_window.
// Thread: the awaitable operations from tasks of the runtime (never the GTK
// main thread, which does their window work); close() from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"

namespace quillory::shell {
class App;
}

namespace quillory::files_window {

inline constexpr int kWidth = 780;
inline constexpr int kHeight = 540;
inline constexpr int kMinWidth = 520;
inline constexpr int kMinHeight = 360;

// What a files window is made of.
struct FilesPlan {
  std::string label;   // "files-<id>"
  std::string title;   // "<title base> — <peer>"
  std::string script;  // window.__FILES__={"id":…,"peer":…};
};

std::string label_of(std::uint64_t id);

// The plan of play `id`'s window; "the session is not connected" when the
// play does not exist. The script's object is written by the JSON codec, so
// any peer name reaches the page as the same string. Pure.
std::expected<FilesPlan, std::string> plan(std::uint64_t id, std::string_view peer, std::string_view title_base,
                                           bool play_exists);

// Makes the window of play `id` (the app's index.html, kWidth × kHeight, at
// least kMinWidth × kMinHeight, placed by the window system) and gives it the
// focus, or un-minimizes, shows and focuses the one that exists. Errors: the
// plan's, the shell's text when the window cannot be made (both logged as
// "files window failed to open"), or the shell's text when the main thread
// is gone.
boost::asio::awaitable<std::expected<void, std::string>> open_files_window(shell::App& app, state::AppState& state,
                                                                           std::uint64_t id, std::string peer);

// Asks play `id`'s files window to close, as the user would; nothing when
// there is none. Posted: does not wait; failures are ignored.
void close(shell::App& app, std::uint64_t id);

// The desktop's picker for several files (no title, filter or start folder):
// the chosen paths in the picker's order, [] when cancelled; the shell's text
// when the main thread is gone. The main thread is busy until the picker
// returns.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> pick_files(shell::App& app);

// Takes the received-files folder (created if missing), hands it to `opener`
// (the app's: logging::open_dir, which starts xdg-open and does not wait) and
// returns its path as text (invalid UTF-8 replaced).
std::string open_received_dir(const std::function<void(const std::filesystem::path&)>& opener);

}  // namespace quillory::files_window
