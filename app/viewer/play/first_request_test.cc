#include "app/viewer/play/first_request.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/viewer/play/auto_fps.h"
#include "base/log/log.h"
#include "testing/log_capture.h"

namespace quillory::play {
namespace {

namespace wire = quillory_core::service::wire;
using Vars = std::map<std::string, std::string>;

Env env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// This module's log messages; what came before is forgotten.
std::shared_ptr<quillory_testing::LogCapture> capture_logs() {
  auto logs = quillory_testing::capture_logs("quillory::play::first_request");
  logs->take();
  return logs;
}

wire::StreamCaps host(std::vector<std::string> features = {}) {
  wire::StreamCaps c;
  c.codecs = {"h264", "h265"};
  c.encoders = {"software"};
  c.features = std::move(features);
  c.displays = {{.idx = 0, .name = "b", .width = 1280, .height = 720, .primary = false},
                {.idx = 1, .name = "a", .width = 1920, .height = 1080, .primary = true}};
  return c;
}

FirstRequestInput own_lan() {
  return {.player = Player::OwnRenderer,
          .caps = host(),
          .private_peer = true,
          .codec = "h264",
          .negotiated = {"h264", "h265"},
          .encoder = "auto",
          .video_port = 5004,
          .audio_port = 5006,
          .auto_fps = 60};
}

// What a case checks; unset members are not checked.
struct Want {
  std::optional<std::uint32_t> ceiling, start, bitrate, relay_cap, hint;
  std::optional<std::uint32_t> src_w, src_h, req_w, req_h, req_fps;
  std::optional<bool> at_first_point;
  std::optional<std::string> log_contains;
};

struct Case {
  const char* name;
  FirstRequestInput in;
  Vars vars;
  Want want;
};

void check(const Case& c) {
  auto logs = capture_logs();
  const FirstRequest r = first_request(c.in, env_of(c.vars));
  const Want& w = c.want;
  if (w.ceiling) EXPECT_EQ(r.params.max_kbps, *w.ceiling) << c.name;
  if (w.start) EXPECT_EQ(r.params.start_kbps, *w.start) << c.name;
  if (w.bitrate) EXPECT_EQ(r.req.bitrate_kbps, *w.bitrate) << c.name;
  if (w.relay_cap) EXPECT_EQ(r.relay_cap, *w.relay_cap) << c.name;
  if (w.hint) EXPECT_EQ(r.hint, w.hint) << c.name;
  if (w.src_w) EXPECT_EQ(r.params.width, *w.src_w) << c.name;
  if (w.src_h) EXPECT_EQ(r.params.height, *w.src_h) << c.name;
  if (w.at_first_point) EXPECT_EQ(r.controller.index() == 0, *w.at_first_point) << c.name;
  if (w.req_w) EXPECT_EQ(r.req.width, *w.req_w) << c.name;
  if (w.req_h) EXPECT_EQ(r.req.height, *w.req_h) << c.name;
  if (w.req_fps) EXPECT_EQ(r.req.fps, *w.req_fps) << c.name;
  const auto lines = logs->take();
  if (w.log_contains) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(*w.log_contains) != std::string::npos; }))
        << c.name << ": " << *w.log_contains;
  }
}

FirstRequestInput with(FirstRequestInput in, auto change) {
  change(in);
  return in;
}

TEST(FirstRequest, SizeRateBitrateCeilingAndStartOfEveryCase) {
  const std::vector<Case> cases{
      {"own renderer, private direct session",
       own_lan(),
       {},
       {.ceiling = 15000, .start = 0, .bitrate = 15000, .relay_cap = 0, .src_w = 1920, .src_h = 1080,
        .req_w = 1920, .req_h = 1080, .req_fps = 60, .at_first_point = true}},
      {"the snapped monitor rate is the default frame rate",
       with(own_lan(), [](auto& i) { i.auto_fps = 120; }),
       {},
       {.req_fps = 120}},
      {"QUILLORY_KBPS=0 on a private network",
       own_lan(),
       {{"QUILLORY_KBPS", "0"}},
       {.ceiling = 30000, .start = 20000, .bitrate = 0}},
      {"QUILLORY_KBPS=0 with QUILLORY_LAN_KBPS",
       own_lan(),
       {{"QUILLORY_KBPS", "0"}, {"QUILLORY_LAN_KBPS", "+12000"}},
       {.ceiling = 12000, .start = 0, .bitrate = 0}},
      {"QUILLORY_LAN_KBPS below 300 is not used",
       own_lan(),
       {{"QUILLORY_KBPS", "0"}, {"QUILLORY_LAN_KBPS", "299"}},
       {.ceiling = 30000}},
      {"no native player over the internet",
       with(own_lan(), [](auto& i) { i.player = Player::NoNative; i.private_peer = false; }),
       {{"QUILLORY_W", "1280"}, {"QUILLORY_KBPS", "9000"}},  // not read
       {.ceiling = 15000, .start = 4000, .bitrate = 0, .src_w = 1920, .src_h = 1080, .req_w = 0, .req_h = 0,
        .req_fps = 0, .at_first_point = true}},
      {"no native player over the internet, host offers mos",
       with(own_lan(), [](auto& i) { i.player = Player::NoNative; i.private_peer = false; i.caps = host({"mos"}); }),
       {},
       {.ceiling = 15000, .start = 4000, .bitrate = 4000}},
      {"other native player defaults",
       with(own_lan(), [](auto& i) { i.player = Player::OtherNative; i.private_peer = false; }),
       {},
       {.ceiling = 6000, .start = 4000, .bitrate = 6000, .src_w = 960, .src_h = 540}},
      {"relay cap 1000 is raised to 2000",
       with(own_lan(), [](auto& i) { i.relayed = true; i.relay_cap_kbps = 1000; i.private_peer = false; }),
       {},
       {.ceiling = 2000, .bitrate = 2000, .relay_cap = 2000,
        .log_contains = "relayed session: clamped stream bitrate to per-session cap cap_kbps=2000 req_kbps=2000"}},
      {"relay cap 50000 allows 45000 and keeps 15000",
       with(own_lan(), [](auto& i) { i.relayed = true; i.relay_cap_kbps = 50000; i.private_peer = false; }),
       {},
       {.ceiling = 15000, .bitrate = 15000, .relay_cap = 45000,
        .log_contains = "cap_kbps=45000 req_kbps=15000"}},
      {"relay cap with QUILLORY_KBPS=0 asks for the cap",
       with(own_lan(), [](auto& i) { i.relayed = true; i.relay_cap_kbps = 10001; i.private_peer = false; }),
       {{"QUILLORY_KBPS", "0"}},
       {.ceiling = 9000, .bitrate = 9000, .relay_cap = 9000}},
      {"relay cap near the top of u32 does not overflow",
       with(own_lan(), [](auto& i) { i.relayed = true; i.relay_cap_kbps = 4294967295u; }),
       {{"QUILLORY_KBPS", "0"}},
       {.relay_cap = 3865470565u}},
      {"a relayed session without a cap is not clamped",
       with(own_lan(), [](auto& i) { i.relayed = true; i.relay_cap_kbps = 0; i.private_peer = false; }),
       {},
       {.ceiling = 15000, .bitrate = 15000, .relay_cap = 0}},
      {"remembered 400 gives 300",
       with(own_lan(), [](auto& i) { i.remembered = 400; i.private_peer = false; }),
       {},
       {.ceiling = 15000, .start = 300, .hint = 300}},
      {"remembered 100000 is held to the ceiling",
       with(own_lan(), [](auto& i) { i.remembered = 100000; i.private_peer = false; }),
       {},
       {.ceiling = 15000, .start = 4000, .hint = 15000}},
      {"remembered 100000 on a private network starts at the ceiling",
       with(own_lan(), [](auto& i) { i.remembered = 100000; }),
       {},
       {.ceiling = 15000, .start = 0, .hint = 15000}},
      {"a small remembered rate does not lower a private start",
       with(own_lan(), [](auto& i) { i.remembered = 1000; }),
       {{"QUILLORY_KBPS", "0"}},
       {.ceiling = 30000, .start = 20000, .hint = 600}},
      {"a large remembered rate raises a private start",
       with(own_lan(), [](auto& i) { i.remembered = 40000; }),
       {{"QUILLORY_KBPS", "0"}},
       {.ceiling = 30000, .start = 24000, .hint = 24000}},
      {"a remembered rate over a ceiling below 300",
       with(own_lan(), [](auto& i) { i.remembered = 1000; i.private_peer = false; }),
       {{"QUILLORY_KBPS", "200"}},
       {.ceiling = 200, .hint = 200}},
      {"QUILLORY_W alone",
       own_lan(),
       {{"QUILLORY_W", "1280"}},
       {.src_w = 1280, .src_h = 1080, .req_w = 1280, .req_h = 1080, .at_first_point = true}},
      {"QUILLORY_W=0: the host's primary display is the source, the request keeps 0",
       own_lan(),
       {{"QUILLORY_W", "0"}},
       {.src_w = 1920, .src_h = 1080, .req_w = 0, .req_h = 1080, .at_first_point = true}},
      {"no displays and no size: 0 x 0",
       with(own_lan(), [](auto& i) { i.caps.displays.clear(); }),
       {{"QUILLORY_W", "0"}, {"QUILLORY_H", "0"}},
       {.src_w = 0, .src_h = 0}},
      {"without a primary display the first one",
       with(own_lan(), [](auto& i) { i.caps.displays[1].primary = false; }),
       {{"QUILLORY_W", "0"}},
       {.src_w = 1280, .src_h = 720}},
      {"number syntax: plus sign, then invalid texts keep the defaults",
       own_lan(),
       {{"QUILLORY_W", "+800"}, {"QUILLORY_H", " 600"}, {"QUILLORY_FPS", "-1"}, {"QUILLORY_KBPS", "4294967296"}},
       {.bitrate = 15000, .src_w = 800, .src_h = 1080}},
      {"number syntax: empty, letters and a lone plus keep the defaults",
       own_lan(),
       {{"QUILLORY_W", ""}, {"QUILLORY_H", "12a"}, {"QUILLORY_FPS", "+"}},
       {.src_w = 1920, .src_h = 1080}},
  };
  for (const auto& c : cases) check(c);
}

TEST(FirstRequest, AControllerThatStartsLowerSetsTheRequestedPoint) {
  auto in = own_lan();
  in.private_peer = false;
  in.caps.displays = {{.idx = 0, .name = "4k", .width = 3840, .height = 2160, .primary = true}};
  const FirstRequest r = first_request(in, env_of({{"QUILLORY_W", "0"}}));
  ASSERT_NE(r.controller.index(), 0u);  // 4000 kbps is far below a 2160p point
  EXPECT_EQ(r.req.width, r.controller.point().width);
  EXPECT_EQ(r.req.height, r.controller.point().height);
  EXPECT_EQ(r.req.fps, r.controller.point().fps);
  auto mos = in;
  mos.caps.features = {"mos"};
  EXPECT_EQ(first_request(mos, env_of({})).req.bitrate_kbps, 4000u);
}

TEST(FirstRequest, EveryFieldOfTheRequest) {
  auto in = own_lan();
  in.game = true;
  in.caps = host({"mos", "nack"});
  in.display_idx = 2;
  in.window_hwnd = 77;
  auto logs = capture_logs();
  const FirstRequest r = first_request(in, env_of({{"QUILLORY_CURSOR_SC", "on"}, {"QUILLORY_YUV444", ""}}));
  wire::StreamReq want{.port = 5004,
                       .codec = "h264",
                       .encoder = "auto",
                       .width = 1920,
                       .height = 1080,
                       .fps = 60,
                       .audio_port = 5006,
                       .transmit_audio = true,
                       .mute_host = true,
                       .game_mode = true,
                       .bitrate_kbps = r.controller.target(),
                       .quality = wire::QualityPref::Latency,
                       .hdr = false,
                       .yuv444 = true,
                       .decode_codecs = {"h264", "h265"},
                       .media_over_session = true,
                       .cursor_external = true,
                       .display_idx = 2,
                       .window_hwnd = 77,
                       .adapt = std::nullopt,
                       .audio_layout = wire::ChannelLayout::Stereo,
                       .loss_recovery = wire::LossRecovery::Normal,
                       .fec = true,
                       .fec_rs = true};
  EXPECT_EQ(r.req, want);
  EXPECT_EQ(r.params.startup_ticks, 12u);
  EXPECT_EQ(r.params.recovery_base, 1u);
  EXPECT_TRUE(r.params.auto_ladder);
  EXPECT_TRUE(r.params.game);
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("adaptive controller seeded native=1920x1080 lan=true cap=15000 start=15000 "
                                   "hint=none point=1080p60 ladder=[\"1080p60\""))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("req_w=1920 req_h=1080 req_fps=60 req_kbps=15000")) << lines[0];

  // Without mos, outside game mode, with defaults.
  auto plain = own_lan();
  const FirstRequest p = first_request(plain, env_of({{"QUILLORY_HDR", ""}}));
  EXPECT_EQ(p.req.quality, wire::QualityPref::Quality);
  EXPECT_FALSE(p.req.mute_host);
  EXPECT_TRUE(p.req.hdr);
  EXPECT_FALSE(p.req.yuv444);
  EXPECT_FALSE(p.req.media_over_session || p.req.fec || p.req.fec_rs || p.req.cursor_external);
  EXPECT_EQ(p.req.display_idx, 0u);
  EXPECT_EQ(p.req.window_hwnd, std::nullopt);
  plain.stored_hdr = true;
  EXPECT_TRUE(first_request(plain, env_of({})).req.hdr);
}

TEST(FirstRequest, QualityFromTheArgumentAndTheGameFlag) {
  struct Q {
    std::optional<std::string> arg;
    bool game;
    wire::QualityPref want;
  };
  for (const auto& q : std::vector<Q>{{"hq", true, wire::QualityPref::Quality},
                                      {std::nullopt, true, wire::QualityPref::Latency},
                                      {"fast", false, wire::QualityPref::Latency},
                                      {std::nullopt, false, wire::QualityPref::Quality},
                                      {"balanced", true, wire::QualityPref::Latency},
                                      {"HQ", false, wire::QualityPref::Quality}}) {
    auto in = own_lan();
    in.quality = q.arg;
    in.game = q.game;
    EXPECT_EQ(first_request(in, env_of({})).req.quality, q.want) << q.arg.value_or("absent") << " " << q.game;
  }
}

TEST(Switches, CursorExternalAndLanCap) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cursor{
      {std::nullopt, false}, {"1", true}, {"on", true}, {"true", true}, {"yes", false},
      {"ON", false},         {"", false}, {"0", false}, {" on", false}};
  for (const auto& [v, want] : cursor) {
    Vars vars;
    if (v) vars["QUILLORY_CURSOR_SC"] = *v;
    EXPECT_EQ(cursor_external_enabled(env_of(vars)), want) << v.value_or("unset");
  }
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> lan{
      {std::nullopt, 30000}, {"300", 300}, {"299", 30000}, {"+5000", 5000}, {"5k", 30000}, {"", 30000}};
  for (const auto& [v, want] : lan) {
    Vars vars;
    if (v) vars["QUILLORY_LAN_KBPS"] = *v;
    EXPECT_EQ(lan_cap_kbps(env_of(vars)), want) << v.value_or("unset");
  }
}

TEST(AutoFps, RefreshRatesSnapTo30_60Or120) {
  const std::vector<std::pair<std::optional<int>, std::uint32_t>> cases{
      {59940, 60}, {143856, 120}, {75000, 60}, {std::nullopt, 60}, {0, 60}, {-5, 60},
      {45000, 30}, {90000, 60},   {45499, 30}, {45500, 60},        {240000, 120}, {1, 30},
  };
  for (const auto& [mhz, want] : cases) {
    EXPECT_EQ(auto_fps_from_refresh(mhz), want) << mhz.value_or(-1);
  }
  EXPECT_EQ(snap_fps(0), 30u);
  EXPECT_EQ(snap_fps(4294967295u), 120u);
}

}  // namespace
}  // namespace quillory::play
