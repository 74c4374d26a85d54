#pragma once

// Bodies of the web UI's utility commands: the LAN device list, the session
// password, the settings (read and save), log lines from the UI, the encoder
// families, the capture sources, the controller settings and the platform's
// fixed answers. Each body that does more than a line is a plain function
// here; install_utility_commands() puts them on the dispatcher.
//
//   auto rows = utility_commands::discovered_devices(discovery->peers(), own_key);
//   auto names = utility_commands::parse_audio_sources(pactl_output);
//   utility_commands::install_utility_commands(dispatcher);   // once, at start
//
// Thread-safety: every function may be called from any thread; the state
// they share (state::AppState) guards each member with its own mutex.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/events.h"
#include "app/state/state.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "core/discovery/discovery.h"

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

namespace json = quillory_base::json;

// Outside programs (ffmpeg's encoder list, pactl) that hang must not hold a
// command forever; after this they count as not started.
inline constexpr auto kChildLimit = std::chrono::seconds(10);
// Longest UI log message kept, in characters.
inline constexpr std::size_t kUiLogMaxChars = 2000;

// One row per public key (the later heard; the first on a tie), never
// `own_key`, sorted by lower-cased name.
std::vector<events::LanDevice> discovered_devices(const std::vector<quillory_core::discovery::DiscoveredPeer>& peers,
                                                  const std::optional<quillory_core::discovery::Pubkey>& own_key);

// The body of `lan_devices`: [] without a running beacon; this device's own
// announcement is left out once the node exists.
std::vector<events::LanDevice> lan_devices(state::AppState& state);

// The source names in `pactl list short sources` output: the trimmed second
// tab-separated field of each line, in line order; lines without a tab or
// with a blank field give nothing.
std::vector<std::string> parse_audio_sources(std::string_view text);

// `pactl list short sources` on the search path, parsed; [] on any failure. Blocking.
std::vector<std::string> list_audio_sources(std::chrono::milliseconds limit = kChildLimit);

// Family names found in `encoders_text`, then each GStreamer family not yet listed.
std::vector<std::string> encoder_families(std::string_view encoders_text, const std::vector<std::string>& gst_families);

// `<ffmpeg> -hide_banner -encoders` run under `limit`, as encoder_families. Blocking.
std::vector<std::string> available_encoders(const std::string& ffmpeg, const std::vector<std::string>& gst_families,
                                            std::chrono::milliseconds limit = kChildLimit);

// Logs "ui: <msg>" (the first 2000 characters) for window `window` at WARN
// when `level` is exactly "error", else at INFO, on "quillory_app::commands".
void ui_log(std::string_view window, std::string_view level, std::string_view msg);

// False on an RK3588 board (its device tree says so in `compatible`) and
// when QUILLORY_SOFTWARE_GL is set to anything; else true.
bool default_ui_hwaccel(const std::filesystem::path& compatible = "/proc/device-tree/compatible");

// The local address the kernel would send from toward the internet, as text;
// "" without a route. Nothing is sent.
std::string local_ip();

// "no <kind> permission on this platform"
std::string no_permission(std::string_view kind);

// Why `map` (controller id to emulated pad) cannot be stored: the reader's
// text for the first value that is not "auto", "xbox", "xbox360" or "ds4"; none when
// every value is one of them.
std::optional<std::string> emulation_error(const std::map<std::string, std::string>& map);

// `connect`'s answer: how the test session ran and to whom.
struct ConnInfoView {
  std::string transport;  // "direct" or "relay"
  std::string peer;
};
constexpr auto json_shape(json::Tag<ConnInfoView>) {
  return json::record("ConnInfo", json::req("transport", &ConnInfoView::transport),
                      json::req("peer", &ConnInfoView::peer));
}

// Sets the bodies of the configuration, password, host-utility, controller
// and media-device commands.
void install_utility_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
