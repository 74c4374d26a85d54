// Property: every message of every variant, with random members, reads back
// from its written text as the same message, and the text is one frame's worth
// of compact JSON with the tag first.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "base/text/text.h"
#include "desktop_helper/protocol/protocol.h"

namespace protocol = quillory_desktop_helper::protocol;

namespace {

using Rng = std::mt19937_64;

template <class T>
T any_int(Rng& rng) {
  return static_cast<T>(rng());
}

double any_double(Rng& rng) {
  for (;;) {
    double d;
    switch (rng() % 4) {
      case 0: d = std::bit_cast<double>(static_cast<std::uint64_t>(rng())); break;  // any bit pattern
      case 1: d = static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 10000) / 8; break;
      case 2: d = std::uniform_real_distribution<double>(0, 1)(rng); break;
      default: d = static_cast<double>(rng() % 3); break;
    }
    if (std::isfinite(d)) return d;  // non-finite reals are written as null by design
  }
}

char32_t any_char(Rng& rng) {
  for (;;) {
    const auto c = static_cast<char32_t>(rng() % (rng() % 2 ? 0x80 : 0x110000));
    if (c < 0xD800 || c > 0xDFFF) return c;
  }
}

std::string any_string(Rng& rng) {
  std::string s;
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) quillory_base::text::append_utf8(s, any_char(rng));
  return s;
}

bool any_bool(Rng& rng) { return rng() % 2 == 1; }

std::optional<std::string> any_opt_string(Rng& rng) {
  if (any_bool(rng)) return std::nullopt;
  return any_string(rng);
}

protocol::TunnelTarget any_target(Rng& rng) {
  return {any_string(rng), any_string(rng), any_int<std::uint16_t>(rng), any_bool(rng)};
}

void fill(Rng& rng, protocol::CaptureStart& c) {
  c.width = any_int<std::uint32_t>(rng);
  c.height = any_int<std::uint32_t>(rng);
  c.fps = any_int<std::uint32_t>(rng);
  c.bitrate_kbps = any_int<std::uint32_t>(rng);
  c.dest = any_string(rng);
  c.codec = any_string(rng);
  c.output_idx = any_int<std::uint32_t>(rng);
  c.low_latency = any_bool(rng);
  c.intra_refresh = any_bool(rng);
  c.short_gop = any_bool(rng);
  c.draw_mouse = any_bool(rng);
  c.encoder = any_string(rng);
  c.hdr = any_bool(rng);
  c.yuv444 = any_bool(rng);
}
void fill(Rng& rng, protocol::SetBitrate& s) { s.kbps = any_int<std::uint32_t>(rng); }
void fill(Rng& rng, protocol::SwitchOutput& s) { s.idx = any_int<std::uint32_t>(rng); }
void fill(Rng& rng, protocol::SetMonitor& m) {
  if (any_bool(rng)) return;
  m.rect.emplace();
  for (int i = 0; i < 8; ++i) m.rect->push_back(any_int<std::int32_t>(rng));
}
void fill(Rng& rng, protocol::Pointer& p) {
  p.x = any_double(rng);
  p.y = any_double(rng);
}
void fill(Rng& rng, protocol::PointerRelative& p) {
  p.dx = any_double(rng);
  p.dy = any_double(rng);
}
void fill(Rng& rng, protocol::Scroll& p) {
  p.dx = any_double(rng);
  p.dy = any_double(rng);
}
void fill(Rng& rng, protocol::Button& b) {
  b.button = any_int<std::uint8_t>(rng);
  b.down = any_bool(rng);
}
void fill(Rng& rng, protocol::Key& k) {
  k.code = any_int<std::uint32_t>(rng);
  k.down = any_bool(rng);
}
void fill(Rng& rng, protocol::Char& c) { c.c = any_char(rng); }
void fill(Rng& rng, protocol::MachineLease& l) { l.adopt = any_opt_string(rng); }
void fill(Rng& rng, protocol::MachineEnroll& e) {
  e.server = any_string(rng);
  e.token = any_string(rng);
  e.user = any_string(rng);
  e.host = any_bool(rng);
}
void fill(Rng& rng, protocol::MachineHost& h) { h.on = any_bool(rng); }
void fill(Rng& rng, protocol::TunnelTargets& t) {
  const std::size_t n = rng() % 9;
  for (std::size_t i = 0; i < n; ++i) t.targets.push_back(any_target(rng));
}
void fill(Rng& rng, protocol::AgentHello& a) {
  a.width = any_int<std::uint32_t>(rng);
  a.height = any_int<std::uint32_t>(rng);
}
void fill(Rng& rng, protocol::Endpoint& e) {
  e.name = any_string(rng);
  e.pid = any_int<std::uint32_t>(rng);
}
void fill(Rng& rng, protocol::Err& e) { e.msg = any_string(rng); }
void fill(Rng& rng, protocol::StateInfo& s) {
  s.output = any_int<std::uint32_t>(rng);
  s.build_gen = any_int<std::uint32_t>(rng);
  s.encode_us = any_int<std::uint32_t>(rng);
  s.alive = any_bool(rng);
}
void fill(Rng& rng, protocol::MachineState& m) {
  m.public_key = any_string(rng);
  m.enrolled = any_bool(rng);
  m.server = any_opt_string(rng);
  m.user = any_opt_string(rng);
  m.hosting = any_bool(rng);
  m.host = any_bool(rng);
  m.tunnels = any_int<std::uint64_t>(rng);
  m.tunnels_online = any_bool(rng);
}
void fill(Rng& rng, protocol::MachineKey& k) { k.secret = any_string(rng); }
// Variants without members.
template <class T>
void fill(Rng&, T&) {}

template <class M>
M random_message(Rng& rng, std::size_t index) {
  M m;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (fill(rng, m.template emplace<I>()), 0) : 0), ...);
  }(std::make_index_sequence<std::variant_size_v<typename M::variant>>{});
  return m;
}

template <class M>
void check_round_trip(std::string_view tag_key, auto read) {
  Rng rng(20260707);
  constexpr std::size_t kVariants = std::variant_size_v<typename M::variant>;
  for (std::size_t index = 0; index < kVariants; ++index) {
    for (int round = 0; round < 300; ++round) {
      const M m = random_message<M>(rng, index);
      ASSERT_EQ(m.index(), index);
      const std::string text = protocol::write(m);
      ASSERT_TRUE(text.starts_with("{\"" + std::string(tag_key) + "\":\"")) << text;
      ASSERT_EQ(text.find('\n'), std::string::npos) << text;
      auto back = read(text);
      ASSERT_TRUE(back) << text << ": " << back.error().to_string();
      ASSERT_EQ(*back, m) << text;
      ASSERT_EQ(protocol::write(*back), text);
    }
  }
}

TEST(ProtocolRoundTrip, EveryRequestVariantReadsBackAsWritten) {
  check_round_trip<protocol::Request>("op", [](std::string_view t) { return protocol::read_request(t); });
}

TEST(ProtocolRoundTrip, EveryReplyVariantReadsBackAsWritten) {
  check_round_trip<protocol::Reply>("r", [](std::string_view t) { return protocol::read_reply(t); });
}

}  // namespace
