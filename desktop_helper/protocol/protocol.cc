#include "desktop_helper/protocol/protocol.h"

#include <arpa/inet.h>

#include <cmath>
#include <string>

#include "base/overload.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_desktop_helper::protocol {

namespace {

// Limits of validate(), one per rule.
constexpr std::string_view kDestPrefix = "rtp://127.0.0.1:";
constexpr std::uint32_t kMaxDimension = 8192;
constexpr std::uint32_t kMaxFps = 240;
constexpr std::uint32_t kMaxKbps = 200000;
constexpr std::uint32_t kMaxOutputs = 32;
constexpr std::int32_t kMaxMonitorCoord = 131072;
constexpr double kMaxRelative = 32767;
constexpr std::uint8_t kButtons = 3;
constexpr std::uint32_t kKeyCodes = 768;  // KEY_CNT of the Linux input event interface
constexpr std::size_t kKeyHexDigits = 64;
constexpr std::size_t kMaxServer = 256;
constexpr std::size_t kMinToken = 4;
constexpr std::size_t kMaxToken = 128;
constexpr std::size_t kMaxUser = 256;
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMonitorRect = 8;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "<digits>" or "+<digits>", leading zeros allowed, value 1..65535.
bool valid_port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

bool valid_capture(const CaptureStart& c) {
  static constexpr std::string_view kCodecs[] = {"h264", "h265", "av1"};
  static constexpr std::string_view kEncoders[] = {"nvenc", "amf", "qsv", "software", "media-foundation"};
  auto dimension = [](std::uint32_t v) { return v % 2 == 0 && v >= 2 && v <= kMaxDimension; };
  auto one_of = [](std::string_view v, const auto& list) {
    for (std::string_view x : list)
      if (v == x) return true;
    return false;
  };
  return c.dest.starts_with(kDestPrefix) && valid_port_text(std::string_view(c.dest).substr(kDestPrefix.size())) &&
         dimension(c.width) && dimension(c.height) && c.fps >= 1 && c.fps <= kMaxFps && c.bitrate_kbps >= 1 &&
         c.bitrate_kbps <= kMaxKbps && c.output_idx < kMaxOutputs && one_of(c.codec, kCodecs) &&
         one_of(c.encoder, kEncoders);
}

bool valid_monitor(const SetMonitor& m) {
  if (!m.rect) return true;
  const auto& r = *m.rect;
  if (r.size() != kMonitorRect) return false;
  for (std::int32_t v : r)
    if (v < -kMaxMonitorCoord || v > kMaxMonitorCoord) return false;
  return r[2] > 0 && r[3] > 0 && r[6] > 0 && r[7] > 0;
}

bool relative(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxRelative; }
bool fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

bool valid_adopt(const std::optional<std::string>& adopt) {
  if (!adopt) return true;
  if (adopt->size() != kKeyHexDigits) return false;
  for (char c : *adopt)
    if (!text::is_hex_digit(c)) return false;
  return true;
}

bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_white_space(text::next_scalar(s, pos))) return true;
  return false;
}

bool valid_enroll(const MachineEnroll& e) {
  const bool scheme = e.server.starts_with("https://") || e.server.starts_with("http://");
  if (!scheme || e.server.size() > kMaxServer || has_white_space(e.server)) return false;
  if (e.token.size() < kMinToken || e.token.size() > kMaxToken || !e.token.starts_with(kMachineTokenPrefix))
    return false;
  for (char c : e.token)
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  return e.user.size() <= kMaxUser;
}

bool valid_host(const std::string& host) {
  if (host.empty() || host.size() > kMaxHost) return false;
  if (host.find(':') != std::string::npos) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
  }
  for (char c : host)
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

bool valid_targets(const TunnelTargets& t) {
  if (t.targets.size() > kMaxTunnelTargets) return false;
  for (const auto& target : t.targets)
    if (!text::is_uuid(target.id) || !valid_host(target.host) || target.port == 0) return false;
  return true;
}

// A rule of the protocol that the JSON shape cannot say: a rect has 8 numbers.
bool rect_has_eight(const Request& r) {
  const auto* m = std::get_if<SetMonitor>(&r);
  return m == nullptr || !m->rect || m->rect->size() == kMonitorRect;
}

}  // namespace

std::string default_encoder() { return "nvenc"; }

std::string_view op_name(const Request& request) {
  static constexpr std::string_view kNames[] = {
      "capture_start", "set_bitrate",      "switch_output",  "request_idr",  "state",       "set_monitor",
      "pointer",       "pointer_relative", "button",         "scroll",       "key",         "char",
      "flush_held",    "machine_info",     "machine_lease",  "machine_enroll", "machine_host", "tunnel_targets",
      "machine_unenroll", "privacy_lock",  "agent_hello",    "capture_stop"};
  static_assert(std::size(kNames) == std::variant_size_v<Request::variant>);
  return kNames[request.index()];
}

std::string write(const Request& request) { return json::write(request); }
std::string write(const Reply& reply) { return json::write(reply); }

std::expected<Request, json::Error> read_request(std::string_view text) {
  auto r = json::read<Request>(text);
  if (r && !rect_has_eight(*r)) {
    const auto n = std::get<SetMonitor>(*r).rect->size();
    return std::unexpected(json::Error{"invalid length " + std::to_string(n) + ", expected an array of length 8"});
  }
  return r;
}

std::expected<Reply, json::Error> read_reply(std::string_view text) { return json::read<Reply>(text); }

bool validate(const Request& request) {
  return std::visit(
      quillory_base::Overload{
          [](const CaptureStart& c) { return valid_capture(c); },
          [](const SetBitrate& s) { return s.kbps >= 1 && s.kbps <= kMaxKbps; },
          [](const SwitchOutput& s) { return s.idx < kMaxOutputs; },
          [](const SetMonitor& m) { return valid_monitor(m); },
          [](const Pointer& p) { return fraction(p.x) && fraction(p.y); },
          [](const PointerRelative& p) { return relative(p.dx) && relative(p.dy); },
          [](const Scroll& s) { return relative(s.dx) && relative(s.dy); },
          [](const Button& b) { return b.button < kButtons; },
          [](const Key& k) { return k.code < kKeyCodes; },
          [](const MachineLease& l) { return valid_adopt(l.adopt); },
          [](const MachineEnroll& e) { return valid_enroll(e); },
          [](const TunnelTargets& t) { return valid_targets(t); },
          [](const AgentHello& a) {
            return a.width >= 2 && a.width <= kMaxDimension && a.height >= 2 && a.height <= kMaxDimension;
          },
          [](const auto&) { return true; },
      },
      static_cast<const Request::variant&>(request));
}

}  // namespace quillory_desktop_helper::protocol
