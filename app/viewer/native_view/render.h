#pragma once

// The native containers of plays and the rotated renderer.
//
// A play drawn by the native renderer gets a container: an X11 child window
// of the main window, placed over the video element of the web UI and
// passing pointer input through to the web view under it. Its X11 id is the
// renderer's "--wid". The UI reports the element's rounded bounding box;
// (0, 0, 0, 0) hides the container.
//
//   namespace render = quillory::native_view::render;
//   auto wid = co_await render::create_native_container(app, play_id);   // none without X11
//   render::native_container_rect(app, play_id, 10, 20, 640, 360);        // from any thread
//   auto moved = co_await render::move_to_window(app, play_id, "session-7");
//   render::destroy_native_container(app, play_id);                       // the play ended
//
// Containers live in a table of the GTK main thread, keyed by play id; it
// holds the only reference to each, and a container that leaves it is hidden
// and destroyed. Every operation runs on the main thread: the awaitable ones
// post there and await the answer, the others post and return. A play id
// without a container does nothing.
//
// Thread: the *_on_main functions and the queries for tests on the GTK main
// thread only; everything else from any thread or task (never awaited on the
// main thread itself). apply_vidsink_rotation blocks: run it on the blocking
// pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/native_view/render_stats.h"

typedef struct _GdkWindow GdkWindow;

namespace quillory::shell {
class App;
}

namespace quillory::native_view::render {

// ---- on the main thread ----------------------------------------------------

// The X11 id of the main window (label "main"), realizing it first; none
// without that window or on a display that is not X11.
std::optional<std::uint64_t> window_xid_on_main(shell::App& app);
// A new hidden 1 x 1 container for play `id` under the main window; its X11
// id, created on the server before this returns. None (nothing stored)
// without the main window or on a display that is not X11. An older
// container of `id` is hidden and destroyed.
std::optional<std::uint64_t> create_native_container_on_main(shell::App& app, std::uint64_t id);
std::optional<std::uint64_t> container_xid_on_main(std::uint64_t id);
// "Detach is unavailable for the experimental single-surface renderer" when
// play `id` is shown by the in-process surface (surface.h), which the main
// window alone can hold; "window not found" when the shell has no window `window`; "Destination
// window is not ready" when it has no GDK window. A missing container is no
// error. The container ends hidden under the target window at (0, 0).
std::expected<void, std::string> move_to_window_on_main(shell::App& app, std::uint64_t id, const std::string& window);
// w <= 0 or h <= 0 hides the container and keeps its position; else it is
// moved and resized in one step, shown, and raised above its siblings.
void native_container_rect_on_main(std::uint64_t id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
void set_container_visible_on_main(std::uint64_t id, bool visible);
// Moves the container of `from` to the key `to` as it is; a container that
// `to` had is hidden and destroyed. Nothing when `from` has none.
void rename_native_container_on_main(std::uint64_t from, std::uint64_t to);
void destroy_native_container_on_main(std::uint64_t id);

// For tests: the container of `id` (the table's reference) or nullptr, and
// how many the table holds.
GdkWindow* native_container(std::uint64_t id);
std::size_t native_container_count();

// ---- from any thread ---------------------------------------------------------

// The operations above run on the main thread; the queries answer none when
// the event loop is gone, move_to_window fails with the shell's text of that.
boost::asio::awaitable<std::optional<std::uint64_t>> window_xid(shell::App& app);
boost::asio::awaitable<std::optional<std::uint64_t>> create_native_container(shell::App& app, std::uint64_t id);
boost::asio::awaitable<std::optional<std::uint64_t>> container_xid(shell::App& app, std::uint64_t id);
boost::asio::awaitable<std::expected<void, std::string>> move_to_window(shell::App& app, std::uint64_t id,
                                                                        std::string window);
// Posted without waiting; dropped when the event loop is gone.
void native_container_rect(shell::App& app, std::uint64_t id, std::int32_t x, std::int32_t y, std::int32_t w,
                           std::int32_t h);
void set_container_visible(shell::App& app, std::uint64_t id, bool visible);
void rename_native_container(shell::App& app, std::uint64_t from, std::uint64_t to);
void destroy_native_container(shell::App& app, std::uint64_t id);

// The body of the command native_view_rect: the rectangle goes to the
// container only when `caller` (the calling window's label) is `owner`, the
// window that owns the play ("session-<id>" while the play is detached, else
// "main"); a rectangle from any other window is ignored. Never fails.
void native_view_rect(shell::App& app, const std::string& caller, const std::string& owner, std::uint64_t id,
                      std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

// ---- rotation ----------------------------------------------------------------

// A fixed local rotation that wins over the host's.
inline constexpr char kRotateEnv[] = "QUILLORY_ROTATE";

// True when `value` (QUILLORY_ROTATE; nothing when unset) is an unsigned
// 32-bit decimal number (optional "+") that is not a multiple of 360.
bool local_rotation_fixed(std::optional<std::string_view> value);

// (360 - d mod 360) mod 360: the rotation that undoes the host's `d`.
std::uint32_t counter_rotation(std::uint32_t host_degrees);

// The host reported its display rotation: replaces play `id`'s renderer by
// the rotated, statistics-only one (spawn::spawn_vidsink) for the counter-
// rotation, and reads its statistics into `sink`. Nothing happens while
// QUILLORY_ROTATE fixes a rotation, when the play is gone or stopped, has no
// SDP path or renderer program, or already applies that rotation. The old
// renderer is killed and reaped before the new one starts; a new one that
// cannot go into the record (start failed, play stopped or replaced
// meanwhile, another renderer installed) is killed, so it never runs outside
// the record, and the play is left without a renderer. Replacements of all
// plays run one at a time (AppState::render_replace_mu); the plays lock is never held while a
// process is killed, waited for or started. Blocking.
void apply_vidsink_rotation(state::AppState& state, const std::shared_ptr<render_stats::StatusSink>& sink,
                            std::uint64_t id, std::uint32_t host_degrees);

}  // namespace quillory::native_view::render
