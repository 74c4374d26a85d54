#pragma once

// The messages between the desktop app and the root desktop service on
// /run/quillory/desktop.sock: `Request` (app to service, tagged "op"), `Reply`
// (service to app, tagged "r"), the `TunnelTarget` record, and `validate`, the
// limits a request must meet before the service acts on it.
//
//   namespace protocol = quillory_desktop_helper::protocol;
//   std::string text = protocol::write(protocol::Request{protocol::MachineHost{true}});
//   // {"op":"machine_host","on":true}
//   auto req = protocol::read_request(R"({"kbps":800,"op":"set_bitrate"})");
//   if (req && protocol::validate(*req)) act(*req);
//
// Writing is compact, the tag first, then every member in declaration order
// (defaults included; an absent optional as null; non-finite reals as null).
// Reading is strict: the tag anywhere, unknown members skipped, a repeated
// member, an unknown tag value ("State"), a wrong JSON type, a fraction or an
// out-of-range number in an integer member, or anything but white space after
// the object make the message invalid. Nested records (`TunnelTarget`) are
// also read in their array form, members in declaration order.
//
// The frame around a message (a host-order u32 length of 1 to 4096, then the
// JSON) is written and read by unix::send and unix::recv (desktop_helper/unix).
// Everything here is pure: any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_desktop_helper::protocol {

// Longest JSON text of one frame, in bytes; a frame holds 1 to this many.
inline constexpr std::size_t kMaxFrame = 4096;

// The fixed start of every machine-enrolment token the account server issues
// (the product initials, then "m_"). Must match the account server.
inline constexpr std::string_view kMachineTokenPrefix = "qlm_";

// ---- TunnelTarget -----------------------------------------------------------

// One public tunnel: its account-side id (a UUID) and the local service it reaches.
struct TunnelTarget {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const TunnelTarget&) const = default;
};
constexpr auto json_shape(json::Tag<TunnelTarget>) {
  return json::record("TunnelTarget", json::req("id", &TunnelTarget::id), json::req("host", &TunnelTarget::host),
                      json::req("port", &TunnelTarget::port), json::def("tls", &TunnelTarget::tls));
}

// The most targets of one tunnel_targets request, the service's whole list
// (validate refuses more): the list of the longest hosts still fits a frame.
// A client with more hands over the first ones it has.
inline constexpr std::size_t kMaxTunnelTargets = 8;

// ---- Requests ---------------------------------------------------------------

// The encoder of a capture_start that names none.
std::string default_encoder();

struct CaptureStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::string dest;  // "rtp://127.0.0.1:<port>"
  std::string codec;
  std::uint32_t output_idx = 0;
  bool low_latency = false;
  bool intra_refresh = false;
  bool short_gop = false;
  bool draw_mouse = false;
  std::string encoder = default_encoder();
  bool hdr = false;
  bool yuv444 = false;
  bool operator==(const CaptureStart&) const = default;
};
struct SetBitrate {
  std::uint32_t kbps = 0;
  bool operator==(const SetBitrate&) const = default;
};
struct SwitchOutput {
  std::uint32_t idx = 0;
  bool operator==(const SwitchOutput&) const = default;
};
struct RequestIdr {
  bool operator==(const RequestIdr&) const = default;
};
struct State {
  bool operator==(const State&) const = default;
};
struct SetMonitor {
  // Exactly 8 numbers when present (read_request refuses any other count).
  std::optional<std::vector<std::int32_t>> rect;
  bool operator==(const SetMonitor&) const = default;
};
struct Pointer {
  double x = 0;
  double y = 0;
  bool operator==(const Pointer&) const = default;
};
struct PointerRelative {
  double dx = 0;
  double dy = 0;
  bool operator==(const PointerRelative&) const = default;
};
struct Button {
  std::uint8_t button = 0;
  bool down = false;
  bool operator==(const Button&) const = default;
};
struct Scroll {
  double dx = 0;
  double dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::uint32_t code = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Char {
  char32_t c = U' ';
  bool operator==(const Char&) const = default;
};
struct FlushHeld {
  bool operator==(const FlushHeld&) const = default;
};
struct MachineInfo {
  bool operator==(const MachineInfo&) const = default;
};
struct MachineLease {
  std::optional<std::string> adopt;  // the offered key, 64 hex digits
  bool operator==(const MachineLease&) const = default;
};
struct MachineEnroll {
  std::string server;
  std::string token;  // secret: never logged
  std::string user;
  bool host = true;
  bool operator==(const MachineEnroll&) const = default;
};
struct MachineHost {
  bool on = false;
  bool operator==(const MachineHost&) const = default;
};
struct TunnelTargets {
  std::vector<TunnelTarget> targets;
  bool operator==(const TunnelTargets&) const = default;
};
struct MachineUnenroll {
  bool operator==(const MachineUnenroll&) const = default;
};
struct PrivacyLock {
  bool operator==(const PrivacyLock&) const = default;
};
struct AgentHello {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const AgentHello&) const = default;
};
struct CaptureStop {
  bool operator==(const CaptureStop&) const = default;
};

struct Request : std::variant<CaptureStart, SetBitrate, SwitchOutput, RequestIdr, State, SetMonitor, Pointer,
                              PointerRelative, Button, Scroll, Key, Char, FlushHeld, MachineInfo, MachineLease,
                              MachineEnroll, MachineHost, TunnelTargets, MachineUnenroll, PrivacyLock, AgentHello,
                              CaptureStop> {
  using variant::variant;
  bool operator==(const Request&) const = default;
};

// The "op" value of a request ("capture_start", …).
std::string_view op_name(const Request& request);

// ---- Replies ----------------------------------------------------------------

struct Endpoint {
  std::string name;
  std::uint32_t pid = 0;
  bool operator==(const Endpoint&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Err {
  std::string msg;
  bool operator==(const Err&) const = default;
};
// The reply "state".
struct StateInfo {
  std::uint32_t output = 0;
  std::uint32_t build_gen = 0;
  std::uint32_t encode_us = 0;
  bool alive = false;
  bool operator==(const StateInfo&) const = default;
};
// The reply "machine".
struct MachineState {
  std::string public_key;
  bool enrolled = false;
  std::optional<std::string> server;
  std::optional<std::string> user;
  bool hosting = false;
  bool host = true;
  std::uint64_t tunnels = 0;
  bool tunnels_online = false;
  bool operator==(const MachineState&) const = default;
};
struct MachineKey {
  std::string secret;  // 64 hex digits; never logged
  bool operator==(const MachineKey&) const = default;
};

struct Reply : std::variant<Endpoint, Ok, Err, StateInfo, MachineState, MachineKey> {
  using variant::variant;
  bool operator==(const Reply&) const = default;
};

// The err message that says the caller is not the user of the active seat.
inline constexpr std::string_view kOtherUser = "other_user";

// ---- Writing, reading, validation --------------------------------------------

// The compact JSON of a message.
std::string write(const Request& request);
std::string write(const Reply& reply);

// One message from the JSON text of a frame, by the reading rules above.
std::expected<Request, json::Error> read_request(std::string_view text);
std::expected<Reply, json::Error> read_reply(std::string_view text);

// True when `request` meets every limit of its variant (ports, sizes, ranges,
// names, key and token forms, tunnel targets). Produces no text: the caller
// decides what a refusal means.
bool validate(const Request& request);

}  // namespace quillory_desktop_helper::protocol

namespace quillory_desktop_helper::protocol {

constexpr auto json_shape(json::Tag<CaptureStart>) {
  using C = CaptureStart;
  return json::record("CaptureStart", json::req("width", &C::width), json::req("height", &C::height),
                      json::req("fps", &C::fps), json::req("bitrate_kbps", &C::bitrate_kbps),
                      json::req("dest", &C::dest), json::req("codec", &C::codec),
                      json::req("output_idx", &C::output_idx), json::req("low_latency", &C::low_latency),
                      json::req("intra_refresh", &C::intra_refresh), json::def("short_gop", &C::short_gop),
                      json::req("draw_mouse", &C::draw_mouse), json::def("encoder", &C::encoder),
                      json::def("hdr", &C::hdr), json::def("yuv444", &C::yuv444));
}
constexpr auto json_shape(json::Tag<SetBitrate>) {
  return json::record("SetBitrate", json::req("kbps", &SetBitrate::kbps));
}
constexpr auto json_shape(json::Tag<SwitchOutput>) {
  return json::record("SwitchOutput", json::req("idx", &SwitchOutput::idx));
}
constexpr auto json_shape(json::Tag<SetMonitor>) {
  return json::record("SetMonitor", json::def("rect", &SetMonitor::rect));
}
constexpr auto json_shape(json::Tag<Pointer>) {
  return json::record("Pointer", json::req("x", &Pointer::x), json::req("y", &Pointer::y));
}
constexpr auto json_shape(json::Tag<PointerRelative>) {
  return json::record("PointerRelative", json::req("dx", &PointerRelative::dx),
                      json::req("dy", &PointerRelative::dy));
}
constexpr auto json_shape(json::Tag<Button>) {
  return json::record("Button", json::req("button", &Button::button), json::req("down", &Button::down));
}
constexpr auto json_shape(json::Tag<Scroll>) {
  return json::record("Scroll", json::req("dx", &Scroll::dx), json::req("dy", &Scroll::dy));
}
constexpr auto json_shape(json::Tag<Key>) {
  return json::record("Key", json::req("code", &Key::code), json::req("down", &Key::down));
}
constexpr auto json_shape(json::Tag<Char>) { return json::record("Char", json::req("c", &Char::c)); }
constexpr auto json_shape(json::Tag<MachineLease>) {
  return json::record("MachineLease", json::def("adopt", &MachineLease::adopt));
}
constexpr auto json_shape(json::Tag<MachineEnroll>) {
  using M = MachineEnroll;
  return json::record("MachineEnroll", json::req("server", &M::server), json::req("token", &M::token),
                      json::req("user", &M::user), json::def("host", &M::host));
}
constexpr auto json_shape(json::Tag<MachineHost>) {
  return json::record("MachineHost", json::req("on", &MachineHost::on));
}
constexpr auto json_shape(json::Tag<TunnelTargets>) {
  return json::record("TunnelTargets", json::req("targets", &TunnelTargets::targets));
}
constexpr auto json_shape(json::Tag<AgentHello>) {
  return json::record("AgentHello", json::req("width", &AgentHello::width),
                      json::req("height", &AgentHello::height));
}
constexpr auto json_shape(json::Tag<Request>) {
  return json::variants<Request>(
             "Request", json::alt<CaptureStart>("capture_start"), json::alt<SetBitrate>("set_bitrate"),
             json::alt<SwitchOutput>("switch_output"), json::alt<RequestIdr>("request_idr"),
             json::alt<State>("state"), json::alt<SetMonitor>("set_monitor"), json::alt<Pointer>("pointer"),
             json::alt<PointerRelative>("pointer_relative"), json::alt<Button>("button"),
             json::alt<Scroll>("scroll"), json::alt<Key>("key"), json::alt<Char>("char"),
             json::alt<FlushHeld>("flush_held"), json::alt<MachineInfo>("machine_info"),
             json::alt<MachineLease>("machine_lease"), json::alt<MachineEnroll>("machine_enroll"),
             json::alt<MachineHost>("machine_host"), json::alt<TunnelTargets>("tunnel_targets"),
             json::alt<MachineUnenroll>("machine_unenroll"), json::alt<PrivacyLock>("privacy_lock"),
             json::alt<AgentHello>("agent_hello"), json::alt<CaptureStop>("capture_stop"))
      .internal("op");
}

constexpr auto json_shape(json::Tag<Endpoint>) {
  return json::record("Endpoint", json::req("name", &Endpoint::name), json::req("pid", &Endpoint::pid));
}
constexpr auto json_shape(json::Tag<Err>) { return json::record("Err", json::req("msg", &Err::msg)); }
constexpr auto json_shape(json::Tag<StateInfo>) {
  using S = StateInfo;
  return json::record("StateInfo", json::req("output", &S::output), json::req("build_gen", &S::build_gen),
                      json::req("encode_us", &S::encode_us), json::req("alive", &S::alive));
}
constexpr auto json_shape(json::Tag<MachineState>) {
  using M = MachineState;
  return json::record("MachineState", json::req("public_key", &M::public_key), json::req("enrolled", &M::enrolled),
                      json::def("server", &M::server), json::def("user", &M::user),
                      json::req("hosting", &M::hosting), json::def("host", &M::host),
                      json::def("tunnels", &M::tunnels), json::def("tunnels_online", &M::tunnels_online));
}
constexpr auto json_shape(json::Tag<MachineKey>) {
  return json::record("MachineKey", json::req("secret", &MachineKey::secret));
}
constexpr auto json_shape(json::Tag<Reply>) {
  return json::variants<Reply>("Reply", json::alt<Endpoint>("endpoint"), json::alt<Ok>("ok"), json::alt<Err>("err"),
                               json::alt<StateInfo>("state"), json::alt<MachineState>("machine"),
                               json::alt<MachineKey>("machine_key"))
      .internal("r");
}

}  // namespace quillory_desktop_helper::protocol
