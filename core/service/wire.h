#pragma once

// The JSON records of the session service protocol: the viewer's stream
// request, the host's capabilities and window and display lists, file-browser
// and share-box entries, the viewer's statistics, and the input events.
//
//   wire::StreamReq req{.port = 5000, .codec = "h264", .encoder = "auto",
//                       .width = 1920, .height = 1080};
//   json::write(req)          // {"port":5000,"codec":"h264",...,"fec_rs":false}
//   auto caps = json::read<wire::StreamCaps>(R"({"codecs":[],"encoders":[]})");
//   std::string s = wire::ClientStats{.kbps = 5}.to_json();
//   wire::ClientStats::parse(s)->kbps   // 5
//
// Writers put every member in declaration order, an empty optional as null
// (FsEntry's `sentinel` only when true). Readers skip unknown members, refuse a
// repeated one, enforce the required ones and give absent ones the defaults
// below; a record may also be an array of its members in order. The data
// messages are in data_msg.h. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/audio/settings.h"
#include "core/input/types.h"
#include "core/v6/pake.h"

namespace quillory_core::service::wire {

using audio::settings::ChannelLayout;

enum class QualityPref : std::uint8_t { Latency, Balanced, Quality };
constexpr auto json_shape(json::Tag<QualityPref>) {
  return json::names("QualityPref", json::name(QualityPref::Latency, "latency"),
                     json::name(QualityPref::Balanced, "balanced"),
                     json::name(QualityPref::Quality, "quality"));
}

// How the stream recovers from loss; the encoder command lines
// (core/pipeline) are built for it too.
enum class LossRecovery : std::uint8_t { Normal, ShortGop, IntraRefresh };
constexpr auto json_shape(json::Tag<LossRecovery>) {
  return json::names("LossRecovery", json::name(LossRecovery::Normal, "normal"),
                     json::name(LossRecovery::ShortGop, "short_gop"),
                     json::name(LossRecovery::IntraRefresh, "intra_refresh"));
}

// The viewer's stream request (StartStream). The first five members are required.
struct StreamReq {
  std::uint16_t port = 0;
  std::string codec;
  std::string encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;  // 0: the host's choice
  std::uint16_t audio_port = 0;
  bool transmit_audio = true;
  bool mute_host = false;
  bool game_mode = false;
  std::uint32_t bitrate_kbps = 0;  // 0: the host's choice
  QualityPref quality = QualityPref::Balanced;
  bool hdr = false;
  bool yuv444 = false;
  std::vector<std::string> decode_codecs;
  bool media_over_session = false;
  bool cursor_external = false;
  std::uint32_t display_idx = 0;              // a DisplayInfo::idx
  std::optional<std::int64_t> window_hwnd;    // a WindowInfo::hwnd
  std::optional<std::pair<std::uint32_t, std::uint32_t>> adapt;
  ChannelLayout audio_layout = ChannelLayout::Stereo;
  LossRecovery loss_recovery = LossRecovery::Normal;
  bool fec = false;     // parity FEC asked for
  bool fec_rs = false;  // Reed-Solomon instead of XOR parity
  bool operator==(const StreamReq&) const = default;
};
constexpr auto json_shape(json::Tag<StreamReq>) {
  using S = StreamReq;
  return json::record(
      "StreamReq", json::req("port", &S::port), json::req("codec", &S::codec),
      json::req("encoder", &S::encoder), json::req("width", &S::width), json::req("height", &S::height),
      json::def("fps", &S::fps), json::def("audio_port", &S::audio_port),
      json::def("transmit_audio", &S::transmit_audio), json::def("mute_host", &S::mute_host),
      json::def("game_mode", &S::game_mode), json::def("bitrate_kbps", &S::bitrate_kbps),
      json::def("quality", &S::quality), json::def("hdr", &S::hdr), json::def("yuv444", &S::yuv444),
      json::def("decode_codecs", &S::decode_codecs), json::def("media_over_session", &S::media_over_session),
      json::def("cursor_external", &S::cursor_external), json::def("display_idx", &S::display_idx),
      json::def("window_hwnd", &S::window_hwnd), json::def("adapt", &S::adapt),
      json::def("audio_layout", &S::audio_layout), json::def("loss_recovery", &S::loss_recovery),
      json::def("fec", &S::fec), json::def("fec_rs", &S::fec_rs));
}

// One display of the host.
struct DisplayInfo {
  std::uint32_t idx = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> modes;  // (width, height)
  bool virtual_screen = false;
  bool operator==(const DisplayInfo&) const = default;
};
constexpr auto json_shape(json::Tag<DisplayInfo>) {
  using D = DisplayInfo;
  return json::record("DisplayInfo", json::req("idx", &D::idx), json::req("name", &D::name),
                      json::req("width", &D::width), json::req("height", &D::height),
                      json::def("primary", &D::primary), json::def("modes", &D::modes),
                      json::def("virtual_screen", &D::virtual_screen));
}

// The host's capabilities. `features` names optional host features
// ("terminal", "forward", ...), compared exactly.
struct StreamCaps {
  std::vector<std::string> codecs;
  std::vector<std::string> encoders;
  std::vector<std::string> features;
  std::vector<DisplayInfo> displays;
  bool operator==(const StreamCaps&) const = default;
};
constexpr auto json_shape(json::Tag<StreamCaps>) {
  return json::record("StreamCaps", json::req("codecs", &StreamCaps::codecs),
                      json::req("encoders", &StreamCaps::encoders),
                      json::def("features", &StreamCaps::features),
                      json::def("displays", &StreamCaps::displays));
}

// One window of the host.
struct WindowInfo {
  std::int64_t hwnd = 0;
  std::string title;
  bool operator==(const WindowInfo&) const = default;
};
constexpr auto json_shape(json::Tag<WindowInfo>) {
  return json::record("WindowInfo", json::req("hwnd", &WindowInfo::hwnd),
                      json::req("title", &WindowInfo::title));
}

// One entry of a remote directory listing; a listing cut short ends with an
// extra entry whose `sentinel` is true (written only then).
struct FsEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  bool sentinel = false;
  bool operator==(const FsEntry&) const = default;
};
constexpr auto json_shape(json::Tag<FsEntry>) {
  return json::record("FsEntry", json::req("name", &FsEntry::name), json::req("dir", &FsEntry::dir),
                      json::req("size", &FsEntry::size),
                      json::def("sentinel", &FsEntry::sentinel).skip_if_default());
}

// One item of a share box.
struct BoxItem {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const BoxItem&) const = default;
};
constexpr auto json_shape(json::Tag<BoxItem>) {
  return json::record("BoxItem", json::req("id", &BoxItem::id), json::req("name", &BoxItem::name),
                      json::req("size", &BoxItem::size));
}

// The viewer's periodic statistics. They travel as JSON text inside the data
// message Stats, never as a nested object. Every member may be absent.
struct ClientStats {
  std::uint32_t v = 0;
  float loss = 0.0f;
  float rtt_ms = 0.0f;
  float jitter_ms = 0.0f;
  std::uint32_t kbps = 0;
  LossRecovery recovery = LossRecovery::Normal;
  std::uint32_t nack_sent = 0;
  std::uint32_t nack_ok = 0;
  std::uint32_t fec_ok = 0;
  std::string point;  // the ladder point
  bool operator==(const ClientStats&) const = default;

  // Compact JSON text, members in order. A non-finite float is written as 0.0
  // so that the report stays readable.
  std::string to_json() const;
  // The statistics in `text`, or nothing when the text is empty, does not
  // start (after white space) with '{', does not read as ClientStats, or has
  // anything but white space after the object.
  static std::optional<ClientStats> parse(std::string_view text);
};
constexpr auto json_shape(json::Tag<ClientStats>) {
  using C = ClientStats;
  return json::record("ClientStats", json::def("v", &C::v), json::def("loss", &C::loss),
                      json::def("rtt_ms", &C::rtt_ms), json::def("jitter_ms", &C::jitter_ms),
                      json::def("kbps", &C::kbps), json::def("recovery", &C::recovery),
                      json::def("nack_sent", &C::nack_sent), json::def("nack_ok", &C::nack_ok),
                      json::def("fec_ok", &C::fec_ok), json::def("point", &C::point));
}

// ---- Controller types carried by input events ----------------------------

// Declared with their JSON shapes by the input subsystem.
using input::types::EmulationTarget;
using input::types::GamepadKind;
using input::types::GamepadState;

// ---- Input events ---------------------------------------------------------

// The alternatives of InputEvent. What the numbers mean (key codes, buttons,
// phases, the coordinate space) belongs to the input subsystem.
namespace event {

struct Gamepad {
  GamepadState state;
  bool operator==(const Gamepad&) const = default;
};
constexpr auto json_shape(json::Tag<Gamepad>) { return json::value(&Gamepad::state); }

struct GamepadSlot {
  std::uint8_t slot = 0;
  GamepadKind kind = GamepadKind::Unknown;
  EmulationTarget target = EmulationTarget::Auto;
  GamepadState state;
  bool operator==(const GamepadSlot&) const = default;
};
constexpr auto json_shape(json::Tag<GamepadSlot>) {
  return json::record("GamepadSlot", json::req("slot", &GamepadSlot::slot), json::req("kind", &GamepadSlot::kind),
                      json::def("target", &GamepadSlot::target), json::req("state", &GamepadSlot::state));
}

struct GamepadDisconnect {
  std::uint8_t slot = 0;
  bool operator==(const GamepadDisconnect&) const = default;
};
constexpr auto json_shape(json::Tag<GamepadDisconnect>) {
  return json::record("GamepadDisconnect", json::req("slot", &GamepadDisconnect::slot));
}

struct PointerMotion {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PointerMotion&) const = default;
};
constexpr auto json_shape(json::Tag<PointerMotion>) {
  return json::record("PointerMotion", json::req("x", &PointerMotion::x), json::req("y", &PointerMotion::y));
}

struct PointerRelative {
  double dx = 0.0;
  double dy = 0.0;
  bool operator==(const PointerRelative&) const = default;
};
constexpr auto json_shape(json::Tag<PointerRelative>) {
  return json::record("PointerRelative", json::req("dx", &PointerRelative::dx),
                      json::req("dy", &PointerRelative::dy));
}

struct PointerButton {
  std::uint8_t button = 0;
  bool down = false;
  bool operator==(const PointerButton&) const = default;
};
constexpr auto json_shape(json::Tag<PointerButton>) {
  return json::record("PointerButton", json::req("button", &PointerButton::button),
                      json::req("down", &PointerButton::down));
}

struct Scroll {
  double dx = 0.0;
  double dy = 0.0;
  std::uint8_t phase = 0;
  std::uint8_t momentum = 0;
  bool operator==(const Scroll&) const = default;
};
constexpr auto json_shape(json::Tag<Scroll>) {
  return json::record("Scroll", json::req("dx", &Scroll::dx), json::req("dy", &Scroll::dy),
                      json::def("phase", &Scroll::phase), json::def("momentum", &Scroll::momentum));
}

struct Gesture {
  std::uint8_t kind = 0;
  std::uint8_t phase = 0;
  std::uint8_t motion = 0;
  double value = 0.0;
  double vx = 0.0;
  double vy = 0.0;
  std::int64_t flags = 0;
  bool operator==(const Gesture&) const = default;
};
constexpr auto json_shape(json::Tag<Gesture>) {
  return json::record("Gesture", json::req("kind", &Gesture::kind), json::req("phase", &Gesture::phase),
                      json::def("motion", &Gesture::motion), json::def("value", &Gesture::value),
                      json::def("vx", &Gesture::vx), json::def("vy", &Gesture::vy),
                      json::def("flags", &Gesture::flags));
}

struct Key {
  std::uint32_t code = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
constexpr auto json_shape(json::Tag<Key>) {
  return json::record("Key", json::req("code", &Key::code), json::req("down", &Key::down));
}

// One typed character (one Unicode scalar value).
struct Char {
  char32_t ch = 0;
  bool operator==(const Char&) const = default;
};
constexpr auto json_shape(json::Tag<Char>) { return json::value(&Char::ch); }

}  // namespace event

// One viewer input event; every alternative has content, so a bare name is
// never an InputEvent.
struct InputEvent : std::variant<event::Gamepad, event::GamepadSlot, event::GamepadDisconnect,
                                 event::PointerMotion, event::PointerRelative, event::PointerButton,
                                 event::Scroll, event::Gesture, event::Key, event::Char> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<InputEvent>) {
  return json::variants<InputEvent>(
      "InputEvent", json::alt<event::Gamepad>("Gamepad"), json::alt<event::GamepadSlot>("GamepadSlot"),
      json::alt<event::GamepadDisconnect>("GamepadDisconnect"), json::alt<event::PointerMotion>("PointerMotion"),
      json::alt<event::PointerRelative>("PointerRelative"), json::alt<event::PointerButton>("PointerButton"),
      json::alt<event::Scroll>("Scroll"), json::alt<event::Gesture>("Gesture"), json::alt<event::Key>("Key"),
      json::alt<event::Char>("Char"));
}

}  // namespace quillory_core::service::wire
