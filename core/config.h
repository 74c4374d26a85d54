#pragma once

// The per-user settings record of the desktop app and its file config.json.
//
//   namespace config = quillory_core::config;
//   config::Config c = config::Config::load(dir / "config.json");   // never fails
//   c.device_name = "Studio PC";
//   c.set_relay_key(c.relay, key_text);
//   if (auto saved = c.save(dir / "config.json"); !saved)
//     return saved.error().message();                                 // the OS error's text
//
//   auto submitted = config::Config::from_value(ipc_args);            // set_config
//   std::string for_ui = c.to_json();                                 // get_config
//
// The file is one JSON object with all 23 keys in declaration order, then the
// members this record does not know (kept as they were read, by name), pretty
// printed (two-space indent, no newline at the end), owner-only and replaced
// atomically. Nothing written in the file is lost to a load and save:
//  - a member of another name (one written by hand, or by a newer app) is
//    kept in `other_members` and written back;
//  - a missing key, also a required one, takes its default alone;
//  - a known key whose value does not read takes its default alone, and the
//    file counts as damaged;
//  - a file that is not JSON (or not an object, or an array form that does not
//    read, or with a repeated key or trailing text) is damaged as a whole:
//    every setting takes its default.
// A missing or unreadable file counts as absent: defaults. A damaged file is
// kept: the next save of that path first moves it aside as config.json.bad
// (owner-only) and logs one warning.
//
// The JSON form of the record's shape (json::write, json::from_value) holds
// the 23 keys only; to_json, to_pretty_json, from_json and from_value carry
// `other_members` as well.
//
// Config is a plain value without locking; the app keeps one copy behind its
// own mutex and hands out copies. load and save are blocking file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/audio/settings.h"

namespace quillory_core::config {

// The relay used when the settings name none; a setting of the build (a host
// name without port), overridable with -DQUILLORY_DEFAULT_RELAY="...".
#ifdef QUILLORY_DEFAULT_RELAY
inline constexpr std::string_view kDefaultRelay = QUILLORY_DEFAULT_RELAY;
#else
inline constexpr std::string_view kDefaultRelay = "relay.quillory.app";
#endif
// The relay's UDP port; an address naming it is stored without it.
inline constexpr std::uint16_t kDefaultRelayPort = 21116;
// Placeholder device names (English and Turkish) that mean "no name chosen".
inline constexpr std::string_view kGenericDeviceName = "Quillory Device";
inline constexpr std::string_view kGenericDeviceNameTr = "Quillory Cihazı";
// What audio capture uses when no source is set: the default output's monitor.
inline constexpr std::string_view kDefaultMonitorSource = "@DEFAULT_MONITOR@";

// How peers are reached.
enum class NetworkMode : std::uint8_t { Auto, P2pOnly, RelayOnly };
// The user-interface language.
enum class Language : std::uint8_t { Tr, En };
// Whether the host may stream a virtual screen.
enum class VirtualDisplay : std::uint8_t { Off, Auto };

// The default of `avatar_mode`: "user".
std::string default_avatar_mode();

// True for a name that stands for "no name chosen": empty or blank, or
// exactly "Quillory Device" / "Quillory Cihazı" after trimming (case matters).
bool is_generic_device_name(std::string_view name);

// A relay address split into host and port text, when it has one of the two
// shapes "[v6 address]:port" (the brackets stay in the host) or "host:port"
// (exactly one ':'; the host may be empty). The port text is not checked.
struct RelayEndpoint {
  struct HostPort {
    std::string host;
    std::string port;
    bool operator==(const HostPort&) const = default;
  };
  std::string address;                 // the address without surrounding white space
  std::optional<HostPort> host_port;   // empty: a bare host, a bare IPv6 address, "[x]y", …

  static RelayEndpoint parse(std::string_view address);
};

struct Config {
  std::string relay;                               // required
  std::map<std::string, std::string> relay_keys;   // relay name (trimmed, ASCII lower case) → key
  bool use_local_relay = false;
  NetworkMode network_mode = NetworkMode::Auto;    // required
  std::string device_name;                         // required
  Language language = Language::En;                // required
  bool unattended_access = false;                  // required
  std::string connect_password;
  bool transmit_audio = true;
  bool mute_host_audio = false;
  std::string audio_input;                         // blank: the default monitor
  std::uint16_t node_port = 0;                     // 0: none remembered
  std::string avatar_mode = default_avatar_mode();
  bool native_video = false;
  audio::settings::ChannelLayout audio_layout = audio::settings::ChannelLayout::Stereo;
  std::optional<bool> ui_hardware_accel;           // empty: the start-up probe decides
  bool request_admin = true;
  VirtualDisplay virtual_display = VirtualDisplay::Auto;
  bool record_incoming = false;
  bool allow_terminal = true;
  bool guest_terminal = false;
  bool alert_notifications = true;
  bool port_mapping = true;
  // Members of the JSON object whose names are none of the above, with their
  // values as read: an object (empty when there are none). Written after the
  // 23 keys, in name order.
  quillory_base::json::Value other_members = quillory_base::json::Value::object();

  bool operator==(const Config&) const = default;

  // Every field at its default: the build's relay, and as device name the
  // system host name when it is not blank, else "Quillory Device".
  static Config defaults();

  // Reads config.json at `path`. Never fails: a missing or unreadable file
  // gives defaults(); a damaged one gives what of it reads (see the top of
  // this file) and marks the path for the move aside on save. Missing keys
  // take their defaults, other members are kept. First clears the group and
  // other bits of an existing file; then canonicalises the relay. Writes
  // nothing else.
  static Config load(const std::filesystem::path& path);

  // Writes the pretty JSON form to `path`, owner-only and atomically. Returns
  // the OS error unchanged; the old file then stays as it was. If load found
  // the file at this path damaged and it still is, it is first moved aside to
  // "<path>.bad"; a failure of that move is returned and nothing is written.
  std::expected<void, std::error_code> save(const std::filesystem::path& path) const;

  // The JSON form with the other members after the 23 keys: compact (what
  // get_config returns) or pretty (the file).
  std::string to_json() const;
  std::string to_pretty_json() const;

  // Reads the JSON form from text, or from a parsed object or array (what
  // set_config receives), strictly: a missing required key or any value that
  // does not read is an error with the reader's text ("missing field
  // `language`", "unknown variant `x`, expected one of `tr`, `en`", …).
  // Members of other names go to `other_members` (an array has none).
  static std::expected<Config, quillory_base::json::Error> from_json(std::string_view text);
  static std::expected<Config, quillory_base::json::Error> from_value(const quillory_base::json::Value& value);

  // Stores `relay` in canonical form: "host:21116" becomes "host",
  // "[2001:db8::1]:21116" becomes "[2001:db8::1]"; every other address is only
  // trimmed. A port with a leading zero is kept as written.
  void normalise_relay();

  // The key stored for `relay` (matched by trimmed, ASCII lower-cased name; a
  // port stays part of the name), or none. The view borrows from this record.
  std::optional<std::string_view> relay_key_for(std::string_view relay) const;

  // Stores `key` for `relay`, replacing an earlier one; none removes it.
  void set_relay_key(std::string_view relay, std::optional<std::string_view> key);

  // Adds `members` (an object) to `other_members`, each replacing one of the
  // same name; members already held and not named in `members` stay.
  void keep_other_members(const quillory_base::json::Value& members);
};

// The host audio capture input the settings ask for: the PulseAudio source
// named by `audio_input` (trimmed), or "@DEFAULT_MONITOR@" when that is blank.
audio::settings::AudioInput audio_input(const Config& config);

// The name a relay key is stored under: the address trimmed, A–Z lower-cased.
std::string relay_name(std::string_view relay);

constexpr auto json_shape(quillory_base::json::Tag<NetworkMode>) {
  return json::names("NetworkMode", json::name(NetworkMode::Auto, "auto"),
                     json::name(NetworkMode::P2pOnly, "p2p-only"), json::name(NetworkMode::RelayOnly, "relay-only"));
}

constexpr auto json_shape(quillory_base::json::Tag<Language>) {
  return json::names("Language", json::name(Language::Tr, "tr"), json::name(Language::En, "en"));
}

// "always" is an older spelling of "auto": read, never written.
constexpr auto json_shape(quillory_base::json::Tag<VirtualDisplay>) {
  return json::names("VirtualDisplay", json::name(VirtualDisplay::Off, "off"),
                     json::alias(VirtualDisplay::Auto, "always"), json::name(VirtualDisplay::Auto, "auto"));
}

constexpr auto json_shape(quillory_base::json::Tag<Config>) {
  return json::record("Config",
                      json::req("relay", &Config::relay),
                      json::def("relay_keys", &Config::relay_keys),
                      json::def("use_local_relay", &Config::use_local_relay),
                      json::req("network_mode", &Config::network_mode),
                      json::req("device_name", &Config::device_name),
                      json::req("language", &Config::language),
                      json::req("unattended_access", &Config::unattended_access),
                      json::def("connect_password", &Config::connect_password),
                      json::def("transmit_audio", &Config::transmit_audio),
                      json::def("mute_host_audio", &Config::mute_host_audio),
                      json::def("audio_input", &Config::audio_input),
                      json::def("node_port", &Config::node_port),
                      json::def("avatar_mode", &Config::avatar_mode),
                      json::def("native_video", &Config::native_video),
                      json::def("audio_layout", &Config::audio_layout),
                      json::def("ui_hardware_accel", &Config::ui_hardware_accel),
                      json::def("request_admin", &Config::request_admin),
                      json::def("virtual_display", &Config::virtual_display),
                      json::def("record_incoming", &Config::record_incoming),
                      json::def("allow_terminal", &Config::allow_terminal),
                      json::def("guest_terminal", &Config::guest_terminal),
                      json::def("alert_notifications", &Config::alert_notifications),
                      json::def("port_mapping", &Config::port_mapping));
}

}  // namespace quillory_core::config
