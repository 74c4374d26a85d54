#pragma once

// Silencing the host's own output by redirecting it: a PulseAudio null sink
// "quillory_silent" becomes the default output, every playing stream is moved
// onto it, and the capture reads its monitor. Every change goes through the
// `pactl` program; a marker file holds the previous default sink while the
// redirect is armed, so restore_stale_host_silent can undo it after a crash.
//
//   if (auto armed = audio::sink_unix::arm(ChannelLayout::Stereo)) {
//     capture(armed->source);            // "quillory_silent.monitor"
//   }                                    // the guard's end restores the output
//
// Log target quillory_core::audio::sink_unix. Blocking (runs children); any
// thread. No state beside the marker file: callers serialise arm and release.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/settings.h"

namespace quillory_core::audio::sink_unix {

inline constexpr char kNullSinkName[] = "quillory_silent";
inline constexpr char kMonitorSource[] = "quillory_silent.monitor";

// The channel map of the null sink for a layout.
std::string channel_map(settings::ChannelLayout layout);

namespace linux {

// A loaded null sink and the default sink it replaced.
struct NullSink {
  std::optional<std::string> previous_default;
  std::uint32_t module_id = 0;
};

// Runs `pactl` with `args`; its trimmed standard output, or
//   "pactl <first>: <system error>"            when it cannot be started,
//   "pactl <first> exited <status>: <stderr>"  when it fails,
//   "pactl <first>: timed out"                 when it has not finished in 10 s (then killed).
std::expected<std::string, std::string> pactl(const std::vector<std::string>& args);

// Unloads every "quillory_silent" null sink left loaded; failures are ignored.
void unload_stale();

// "quillory-host-silent-<uid>.marker" in $XDG_RUNTIME_DIR, else in /tmp.
std::filesystem::path host_silent_marker_path();

// A decimal u32 with an optional leading "+", as pactl prints module indexes.
std::optional<std::uint32_t> parse_index(std::string_view text);

}  // namespace linux

// Owns at most one loaded null sink; its end (or release()) restores the
// previous default sink, unloads the module and deletes the marker, once.
class HostSilentGuard {
 public:
  HostSilentGuard() = default;
  explicit HostSilentGuard(linux::NullSink sink) : sink_(std::move(sink)) {}
  HostSilentGuard(HostSilentGuard&& o) noexcept : sink_(std::exchange(o.sink_, std::nullopt)) {}
  HostSilentGuard& operator=(HostSilentGuard&& o) noexcept;
  HostSilentGuard(const HostSilentGuard&) = delete;
  HostSilentGuard& operator=(const HostSilentGuard&) = delete;
  ~HostSilentGuard() { release(); }

  void release();
  const std::optional<linux::NullSink>& sink() const { return sink_; }

 private:
  std::optional<linux::NullSink> sink_;
};

struct Armed {
  std::string source;  // the monitor the capture reads
  HostSilentGuard guard;
};

// Loads the null sink for `layout`, makes it the default and moves the
// playing streams onto it. Nothing when it could not be set up (logged here).
std::optional<Armed> arm(settings::ChannelLayout layout);

// Undoes a redirect a crashed run left: unloads stale null sinks and sets the
// default sink the marker saved back.
void restore_stale_host_silent();

}  // namespace quillory_core::audio::sink_unix
