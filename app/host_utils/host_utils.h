#pragma once

// Bodies of the host-utility commands of the web UI: the LAN device list, the
// session password, the settings save, log lines from the UI, the
// command-line auto-connect target, the encoder families and the capture
// sources. Each body is a plain function here; install_host_utils() puts them
// on the dispatcher.
//
//   auto rows = host_utils::discovered_devices(discovery->peers(), own_key);
//   auto names = host_utils::parse_audio_sources(pactl_output);
//   host_utils::install_host_utils(dispatcher);   // once, at start
//
// Thread-safety: every function may be called from any thread; the state
// they share (HostState) guards each member with its own mutex.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/events.h"
#include "app/host_utils/session_password.h"
#include "app/lifecycle/auto_connect.h"
#include "app/lifecycle/standins.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "core/config.h"
#include "core/discovery/discovery.h"

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::host_utils {

namespace json = quillory_base::json;

// Outside programs (ffmpeg's encoder list, pactl) that hang must not hold a
// command forever; after this they count as not started.
inline constexpr auto kChildLimit = std::chrono::seconds(10);
// Longest UI log message kept, in characters.
inline constexpr std::size_t kUiLogMaxChars = 2000;

// The host's share of the application state used by these commands, until the
// application state holds it. One per process (host_state()).
struct HostState {
  SessionPassword password;

  std::mutex discovery_mu;
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;  // guarded by discovery_mu

  std::mutex own_key_mu;
  std::optional<quillory_core::discovery::Pubkey> own_key;  // the node's key while online; guarded by own_key_mu

  // Held across a whole set_config (memory update and file write), so saves
  // land in the order the settings were replaced.
  std::mutex save_mu;
};
HostState& host_state();

// One row per public key (the later heard; the first on a tie), never
// `own_key`, sorted by lower-cased name.
std::vector<events::LanDevice> discovered_devices(const std::vector<quillory_core::discovery::DiscoveredPeer>& peers,
                                                  const std::optional<quillory_core::discovery::Pubkey>& own_key);

// The body of `lan_devices`: [] without a running beacon.
std::vector<events::LanDevice> lan_devices(HostState& host);

// The source names in `pactl list short sources` output: the trimmed second
// tab-separated field of each line, in line order; lines without a tab or
// with a blank field give nothing.
std::vector<std::string> parse_audio_sources(std::string_view text);

// The standard output of `cmd` (invalid UTF-8 replaced), or "" when it cannot
// start or has not ended within `limit` (it is killed then). Blocking.
std::string run_for_output(quillory_base::proc::Command cmd, std::chrono::milliseconds limit);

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

// Replaces the held configuration with `next` (keeping the held relay and
// relay keys) and saves it to `path`. Returns the system error text of a
// failed save; memory keeps the new settings then. Sets `*name_changed` when
// the trimmed device name differs. Blocking (file work).
std::expected<void, std::string> set_config(lifecycle::AppState& state, HostState& host,
                                            quillory_core::config::Config next, const std::filesystem::path& path,
                                            bool* name_changed = nullptr);

// `lifecycle::AutoConnect` as the UI reads it: id, pw, mode, nofullscreen.
struct AutoConnectView {
  std::string id;
  std::string pw;
  std::string mode;
  bool nofullscreen = false;
};
constexpr auto json_shape(json::Tag<AutoConnectView>) {
  return json::record("AutoConnect", json::req("id", &AutoConnectView::id), json::req("pw", &AutoConnectView::pw),
                      json::req("mode", &AutoConnectView::mode),
                      json::req("nofullscreen", &AutoConnectView::nofullscreen));
}

// Nothing, and the marker deleted, when ".skip-autoconnect" lies beside
// `config_path`; else `recorded`.
std::optional<AutoConnectView> auto_connect_target(const std::filesystem::path& config_path,
                                                   const std::optional<lifecycle::AutoConnect>& recorded);

// Sets the bodies of lan_devices, session_password, new_password, set_config,
// ui_log, auto_connect_target, list_audio_sources and available_encoders.
void install_host_utils(commands::Dispatcher& dispatcher);

}  // namespace quillory::host_utils
