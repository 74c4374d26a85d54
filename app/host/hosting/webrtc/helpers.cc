// The pure parts of the browser path: reading the offer, the RTP check, the
// STUN messages, and the local address and socket.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/host/hosting/webrtc/webrtc.h"
#include "app/shared/netwatch/netwatch.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "proto/wire.h"

namespace quillory::host::webrtc {

namespace {

using quillory_proto::wire::get_be16;
using quillory_proto::wire::get_be32;
using quillory_proto::wire::put_be16;
using quillory_proto::wire::put_be32;

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIpv4 = 0x01;

// The lines of an SDP text, split at LF with one CR before each dropped.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

Kind kind_of_m_line(std::string_view line) {
  line.remove_prefix(2);
  const std::string_view word = line.substr(0, line.find(' '));
  if (word == "video") return Kind::Video;
  if (word == "audio") return Kind::Audio;
  return Kind::Other;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<int> to_int(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of `key` in an fmtp parameter list ("a=1;b=2").
std::optional<std::string_view> fmtp_value(std::string_view params, std::string_view key) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view item = text::trim_ascii(params.substr(0, semi));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && text::trim_ascii(item.substr(0, eq)) == key)
      return text::trim_ascii(item.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

int profile_rank(std::string_view profile_level_id) {
  if (profile_level_id.size() < 2) return 0;
  int idc = 0;
  const auto [end, ec] = std::from_chars(profile_level_id.data(), profile_level_id.data() + 2, idc, 16);
  if (ec != std::errc() || end != profile_level_id.data() + 2) return 0;
  switch (idc) {
    case 66: return 1;
    case 77: return 2;
    case 100: return 3;
    default: return 0;
  }
}

// One audio or video m-section of an offer, as far as the choice needs it.
struct Section {
  Kind kind = Kind::Other;
  bool port_zero = false;    // rejected, unless bundle-only
  bool bundle_only = false;  // a=bundle-only: the port is 0 but the line rides on the bundle
  bool inactive = false;
  bool usable() const { return !inactive && (!port_zero || bundle_only); }
  std::string mid;
  std::vector<int> payload_types;                // in the m-line's order
  std::map<int, std::string> codec;              // payload type -> "h264", "opus", … (lower case)
  std::map<int, int> channels;                   // payload type -> rtpmap channel count
  std::map<int, std::string_view> fmtp;          // payload type -> parameters
};

std::vector<Section> sections(std::string_view sdp) {
  std::vector<Section> out;
  for (std::string_view line : sdp_lines(sdp)) {
    if (starts_with(line, "m=")) {
      Section s;
      s.kind = kind_of_m_line(line);
      // m=<media> <port> <proto> <fmt> …
      const auto words = sdp_words(line.substr(2));
      if (words.size() > 1 && words[1] == "0") s.port_zero = true;
      for (std::size_t i = 3; i < words.size(); ++i)
        if (auto pt = to_int(words[i]); pt && *pt >= 0 && *pt < 128) s.payload_types.push_back(*pt);
      out.push_back(std::move(s));
      continue;
    }
    if (out.empty()) continue;
    Section& s = out.back();
    if (starts_with(line, "a=mid:")) {
      if (s.mid.empty()) s.mid = std::string(text::trim_ascii(line.substr(6)));
    } else if (line == "a=inactive") {
      s.inactive = true;
    } else if (line == "a=bundle-only") {
      s.bundle_only = true;
    } else if (starts_with(line, "a=rtpmap:")) {
      std::string_view v = line.substr(9);
      const auto sp = v.find(' ');
      if (sp == std::string_view::npos) continue;
      const auto pt = to_int(v.substr(0, sp));
      if (!pt) continue;
      std::string_view enc = v.substr(sp + 1);
      const auto slash = enc.find('/');
      s.codec[*pt] = text::ascii_lower(enc.substr(0, slash));
      const auto last = enc.rfind('/');
      if (last != slash && last != std::string_view::npos)
        if (auto ch = to_int(enc.substr(last + 1))) s.channels[*pt] = *ch;
    } else if (starts_with(line, "a=fmtp:")) {
      std::string_view v = line.substr(7);
      const auto sp = v.find(' ');
      if (sp == std::string_view::npos) continue;
      if (auto pt = to_int(v.substr(0, sp))) s.fmtp[*pt] = v.substr(sp + 1);
    }
  }
  return out;
}

// A line for each payload type that `s` maps to `codec`, in the m-line's
// order, with the section's mid.
std::vector<ChosenLine> lines_of(const Section& s, std::string_view codec) {
  std::vector<ChosenLine> out;
  for (int pt : s.payload_types) {
    auto c = s.codec.find(pt);
    if (c == s.codec.end() || c->second != codec) continue;
    ChosenLine line;
    line.mid = s.mid;
    line.payload_type = static_cast<std::uint8_t>(pt);
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<ChosenLine> video_choice(const Section& s) {
  std::optional<ChosenLine> best;
  std::pair<int, int> best_key{-1, -1};
  for (ChosenLine& line : lines_of(s, "h264")) {
    if (auto f = s.fmtp.find(line.payload_type); f != s.fmtp.end()) {
      if (auto mode = fmtp_value(f->second, "packetization-mode")) line.packetization_mode = to_int(*mode).value_or(0);
      if (auto plid = fmtp_value(f->second, "profile-level-id")) line.profile_level_id = std::string(*plid);
    }
    const std::pair<int, int> key{line.packetization_mode == 1 ? 1 : 0, profile_rank(line.profile_level_id)};
    if (key >= best_key) {
      best_key = key;
      best = std::move(line);
    }
  }
  return best;
}

std::optional<ChosenLine> audio_choice(const Section& s) {
  auto lines = lines_of(s, "opus");
  if (lines.empty()) return std::nullopt;
  ChosenLine& line = lines.front();
  if (auto ch = s.channels.find(line.payload_type); ch != s.channels.end()) line.channels = ch->second;
  return std::move(line);
}

}  // namespace

std::vector<std::string_view> sdp_words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto sp = line.find(' ');
    if (sp != 0) out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

std::vector<MediaLine> media_lines(std::string_view sdp) {
  std::vector<MediaLine> out;
  std::optional<Kind> current;
  for (std::string_view line : sdp_lines(sdp)) {
    if (starts_with(line, "m=")) {
      current = kind_of_m_line(line);
    } else if (starts_with(line, "a=mid:") && current && *current != Kind::Other) {
      out.push_back({std::string(text::trim_ascii(line.substr(6))), *current});
    }
  }
  return out;
}

std::string without_mdns_candidates(std::string_view sdp) {
  std::string out;
  bool first = true;
  for (;;) {
    const auto end = sdp.find("\r\n");
    const std::string_view line = sdp.substr(0, end);
    if (!(starts_with(line, "a=candidate:") && line.find(".local ") != std::string_view::npos)) {
      if (!first) out += "\r\n";
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 2);
  }
  return out;
}

std::vector<Endpoint> allowed_stun(std::span<const std::string> stun, std::span<const asio::ip::address> allowed) {
  std::vector<Endpoint> out;
  for (const std::string& entry : stun) {
    if (out.size() == kMaxStunServers) break;
    std::string_view s = text::trim(entry);
    while (starts_with(s, "stun:")) s.remove_prefix(5);
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) continue;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(std::string(s.substr(0, colon)), ec);
    if (ec) continue;
    const std::string_view port_text = s.substr(colon + 1);
    unsigned port = 0;
    const auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || pec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
      continue;
    const bool ok = std::ranges::any_of(allowed, [&](const asio::ip::address& a) { return a.is_v4() && a.to_v4() == ip; });
    if (ok) out.emplace_back(ip, static_cast<std::uint16_t>(port));
  }
  return out;
}

LineChoice choose_lines(std::string_view sdp) {
  LineChoice out;
  for (const Section& s : sections(sdp)) {
    if (!s.usable() || s.mid.empty()) continue;
    if (s.kind == Kind::Video && !out.video) out.video = video_choice(s);
    if (s.kind == Kind::Audio && !out.audio) out.audio = audio_choice(s);
  }
  return out;
}

std::uint64_t extend_sequence(std::optional<std::uint64_t> last, std::uint16_t seq) {
  if (!last) return seq;
  const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last)));
  const std::int64_t next = static_cast<std::int64_t>(*last) + step;
  return next < 0 ? 0 : static_cast<std::uint64_t>(next);
}

TransactionId rand_bytes() {
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

std::array<std::uint8_t, kStunHeader> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, kStunHeader> out{};
  put_be16(&out[0], kBindingRequest);
  put_be16(&out[2], 0);
  put_be32(&out[4], kMagicCookie);
  std::ranges::copy(id, out.begin() + 8);
  return out;
}

std::optional<Endpoint> binding_answer(std::span<const std::uint8_t> d, const TransactionId& id) {
  if (d.size() < kStunHeader || d.size() > kStunBuffer) return std::nullopt;
  if (get_be16(&d[0]) != kBindingSuccess) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  const std::size_t length = get_be16(&d[2]);
  if (length < 4 || kStunHeader + length > d.size()) return std::nullopt;
  const std::size_t end = kStunHeader + length;
  std::optional<Endpoint> mapped;
  std::size_t at = kStunHeader;
  while (at + 4 <= end) {
    const std::uint16_t type = get_be16(&d[at]);
    const std::size_t len = get_be16(&d[at + 2]);
    const std::size_t value = at + 4;
    if (value + len > end) break;
    if (len >= 8 && d[value + 1] == kFamilyIpv4) {
      std::uint16_t port = get_be16(&d[value + 2]);
      std::uint32_t addr = get_be32(&d[value + 4]);
      if (type == kXorMappedAddress) {
        port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
        addr ^= kMagicCookie;
        return Endpoint(asio::ip::address_v4(addr), port);
      }
      if (type == kMappedAddress) mapped = Endpoint(asio::ip::address_v4(addr), port);
    }
    at = value + ((len + 3) & ~std::size_t{3});
  }
  return mapped;
}

asio::awaitable<std::optional<Endpoint>> public_address(asio::ip::udp::socket& socket, std::span<const Endpoint> servers,
                                                        const TransactionId& id, rt::Clock& clock) {
  const auto request = binding_request(id);
  const auto deadline = clock.now() + kStunDeadline;
  auto next_send = clock.now();
  std::array<std::uint8_t, kStunBuffer> buf;
  while (clock.now() < deadline) {
    if (clock.now() >= next_send) {
      for (const Endpoint& server : servers) {
        boost::system::error_code ec;
        socket.send_to(asio::buffer(request), server, 0, ec);  // a failed send is one lost datagram
      }
      next_send += kStunResend;
    }
    const auto wait_until = std::min(next_send, deadline);
    const auto left = wait_until - clock.now();
    if (left <= rt::Clock::duration::zero()) continue;
    Endpoint from;
    auto receive = [&socket, &buf, &from]() -> asio::awaitable<std::size_t> {
      co_return co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    };
    std::expected<std::size_t, rt::TimeoutError> got{std::unexpected(rt::TimeoutError::Elapsed)};
    try {
      got = co_await rt::timeout(clock, left, receive());
    } catch (const boost::system::system_error&) {
      continue;  // a receive error ends this wait only
    }
    if (!got) continue;
    const bool from_server = std::ranges::find(servers, from) != servers.end();
    if (!from_server) continue;
    auto answer = binding_answer(std::span(buf.data(), *got), id);
    if (answer) co_return answer;
  }
  co_return std::nullopt;
}

std::optional<asio::ip::address_v4> local_ipv4() {
  // A documentation address: the route is looked up, nothing is sent.
  const auto local = netwatch::route_address(asio::ip::address_v4::any(), {asio::ip::make_address_v4("192.0.2.1"), 9});
  if (!local || !local->is_v4()) return std::nullopt;
  return local->to_v4();
}

std::expected<asio::ip::udp::socket, std::string> udp_socket(const asio::any_io_executor& ex) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(ec.message());
  s.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  s.set_option(asio::socket_base::receive_buffer_size(1024 * 1024), ec);
  s.non_blocking(true, ec);
  s.bind(Endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::unexpected(ec.message());
  return s;
}

void Peer::video_packet(PacketBytes packet) { (void)commands_.try_send(Command(VideoCommand{packet.share()})); }

void Peer::audio_packet(PacketRef& packet) { (void)commands_.try_send(Command(AudioCommand{packet.keep()})); }

}  // namespace quillory::host::webrtc
