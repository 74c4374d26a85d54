#pragma once

// The fallback silencing: muting the default output with `pactl` after the
// capture started (the capture of the default monitor still hears it). A
// marker file says the mute is on, so restore_stale_mute_fallback can undo it
// after a crash.
//
//   if (auto r = audio::mute::set_host_muted(true); !r) warn(r.error());
//
// Log target quillory_core::audio::mute. Blocking; any thread.

#include <expected>
#include <filesystem>
#include <string>

namespace quillory_core::audio::mute {

// Runs `pactl set-sink-mute @DEFAULT_SINK@ 1|0` with the standard streams
// inherited. Errors: "pactl: <system error>", "pactl exited <status>".
std::expected<void, std::string> set_host_muted(bool mute);

// "quillory-mute-fallback-<uid>.active" in $TMPDIR, else in /tmp.
std::filesystem::path mute_fallback_marker_path();

// Writes the marker ("1", owner-only, atomically: a link at the place is
// replaced, never followed).
std::expected<void, std::string> write_mute_fallback_marker();

// When an own marker is there: deletes it and unmutes.
void restore_stale_mute_fallback();

}  // namespace quillory_core::audio::mute
