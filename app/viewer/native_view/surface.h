#pragma once

// The in-process player surface: libmpv decodes a play's RTP stream (its
// SDP file) and draws into a GTK GL area under the main window's web view.
// The web view moves into an overlay above the GL area and turns
// transparent, so the web UI is drawn over the video; the teardown puts it
// back into the window's content box exactly as it was packed.
//
//   namespace render = quillory::native_view::render;
//   auto ok = co_await render::install_single_surface(app, play_id, sdp_path, sink);   // or an error text
//   co_await render::teardown_single_surface(app, play_id);
//
// Surfaces live in a table of the GTK main thread keyed by play id; only the
// main window holds them, and a play shown this way cannot move into a
// session window (move_to_window refuses). Once a second, while the surface
// exists, its statistics become "play-vstats" through `sink`, and the first
// positive frame rate or bit rate gives "play-ready" once.
//
// QUILLORY_GLCLEAR (any value) draws opaque magenta instead of the video:
// a check of the GL path alone.
//
// Thread: the *_on_main functions on the GTK main thread only; the
// awaitable ones from a task of the runtime (never the main thread).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/viewer/native_view/render_stats.h"

typedef struct _GtkWidget GtkWidget;

namespace quillory::shell {
class App;
}

namespace quillory::native_view::render {

inline constexpr char kGlClearEnv[] = "QUILLORY_GLCLEAR";
// The redraw timer: about one frame at 60 Hz, besides libmpv's own requests.
inline constexpr unsigned kRedrawMs = 16;
inline constexpr unsigned kSurfaceStatsMs = 1000;

// Installs play `id`'s surface for the SDP file `media`, replacing one it
// had. Errors, in the order they can occur: "no main window"; the shell's
// text when the content box cannot be had; "WebKitWebView not in vbox;
// children=[...]" (the box's children's type names) with no player created
// and the box untouched; "mpv_create failed"; "mpv_initialize failed".
// Nothing stays registered after an error.
std::expected<void, std::string> install_single_surface_on_main(
    shell::App& app, std::uint64_t id, const std::string& media,
    std::shared_ptr<render_stats::StatusSink> sink);
// Removes play `id`'s surface (nothing without one): the player is freed,
// the web view goes back to its place, packing and background colour.
void teardown_single_surface_on_main(std::uint64_t id);
bool has_single_surface(std::uint64_t id);

// For tests: the GL area of play `id`'s surface, or nullptr, and whether
// its player is attached.
GtkWidget* single_surface_area(std::uint64_t id);
bool single_surface_attached(std::uint64_t id);

// Posted to the main thread and awaited; an install whose post fails
// answers the shell's text, a teardown whose post fails completes at once.
boost::asio::awaitable<std::expected<void, std::string>> install_single_surface(
    shell::App& app, std::uint64_t id, std::string media, std::shared_ptr<render_stats::StatusSink> sink);
boost::asio::awaitable<void> teardown_single_surface(shell::App& app, std::uint64_t id);

}  // namespace quillory::native_view::render
