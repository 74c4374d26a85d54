#include "desktop_helper/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_helper/protocol/capture_test_support.h"

namespace protocol = quillory_desktop_helper::protocol;
using protocol::Request;
using quillory_desktop_helper::testing::h264_capture;

namespace {

const std::string kCapture =
    R"("width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,"dest":"rtp://127.0.0.1:5004","codec":"h264",)"
    R"("output_idx":0,"low_latency":true,"intra_refresh":false,"draw_mouse":true)";

std::string token(std::string rest = "abc") { return std::string(protocol::kMachineTokenPrefix) + rest; }

protocol::TunnelTarget target(std::string host = "127.0.0.1", std::uint16_t port = 8080) {
  return {"123e4567-e89b-12d3-a456-426614174000", std::move(host), port, false};
}

TEST(ProtocolWrite, CompactTagFirstEveryMemberInOrder) {
  struct Case {
    Request request;
    std::string json;
  };
  const std::vector<Case> cases = {
      {protocol::MachineHost{true}, R"({"op":"machine_host","on":true})"},
      {protocol::State{}, R"({"op":"state"})"},
      {protocol::MachineLease{}, R"({"op":"machine_lease","adopt":null})"},
      {protocol::SetMonitor{}, R"({"op":"set_monitor","rect":null})"},
      {protocol::Char{U'é'}, "{\"op\":\"char\",\"c\":\"\xc3\xa9\"}"},
      {protocol::Pointer{0.1, 1}, R"({"op":"pointer","x":0.1,"y":1.0})"},
      {protocol::Scroll{std::nan(""), 2.5}, R"({"op":"scroll","dx":null,"dy":2.5})"},
      {protocol::MachineEnroll{"https://a", token(), "u", true},
       R"({"op":"machine_enroll","server":"https://a","token":")" + token() + R"(","user":"u","host":true})"},
      {protocol::TunnelTargets{{target()}},
       R"({"op":"tunnel_targets","targets":[{"id":"123e4567-e89b-12d3-a456-426614174000","host":"127.0.0.1","port":8080,"tls":false}]})"},
      {h264_capture(),
       R"({"op":"capture_start","width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,)"
       R"("dest":"rtp://127.0.0.1:5004","codec":"h264","output_idx":0,"low_latency":false,)"
       R"("intra_refresh":false,"short_gop":false,"draw_mouse":false,"encoder":"nvenc","hdr":false,"yuv444":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::write(c.request), c.json);
}

TEST(ProtocolWrite, Replies) {
  EXPECT_EQ(protocol::write(protocol::Reply{protocol::Err{"other_user"}}), R"({"r":"err","msg":"other_user"})");
  protocol::MachineState m;
  m.public_key = "ab";
  EXPECT_EQ(protocol::write(protocol::Reply{m}),
            R"({"r":"machine","public_key":"ab","enrolled":false,"server":null,"user":null,"hosting":false,)"
            R"("host":true,"tunnels":0,"tunnels_online":false})");
}

// What the reader accepts and refuses, independent of the limits of validate().
TEST(ProtocolRead, StrictRules) {
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"({"op":"state","extra":{"deep":[1,2]}})", true},
      {R"({"kbps":800,"op":"set_bitrate"})", true},  // the tag last
      {R"({"kbps":800,"kbps":900,"op":"set_bitrate"})", false},
      {R"({"op":"set_bitrate","op":"set_bitrate","kbps":1})", false},
      {R"({"op":"State"})", false},
      {R"({"kbps":1})", false},
      {R"({"op":"set_bitrate","kbps":800.0})", false},
      {R"({"op":"set_bitrate","kbps":8e2})", false},
      {R"({"op":"set_bitrate","kbps":-1})", false},
      {R"({"op":"set_bitrate","kbps":4294967296})", false},
      {R"({"op":"set_bitrate","kbps":"800"})", false},
      {"{\"op\":\"state\"}\n", true},
      {"{\"op\":\"state\"} \t\r\n", true},
      {R"({"op":"state"}{"op":"state"})", false},
      {R"({"op":"state"}x)", false},
      {std::string(R"({"op":"state"})") + '\0' + R"({"op":"capture_stop"})", false},
      {std::string(R"({"op":"state"})") + '\0', false},
      {R"("state")", false},
      {R"([])", false},
      {R"({"op":"button","button":256,"down":true})", false},
      {R"({"op":"button","button":2,"down":1})", false},
      {R"({"op":"char","c":"ab"})", false},
      {R"({"op":"char","c":""})", false},
      {R"({"op":"pointer","x":1e-3,"y":0})", true},  // reals take any number
      {R"({"op":"set_monitor","rect":[0,0,1,1,0,0,1,1]})", true},
      {R"({"op":"set_monitor","rect":[0,0,1,1,0,0,1]})", false},
      {R"({"op":"set_monitor","rect":[0,0,1,1,0,0,1,1,1]})", false},
      {R"({"op":"set_monitor","rect":[0,0,1,1,0,0,1,2147483648]})", false},
      {R"({"op":"tunnel_targets","targets":[{"id":"x","host":"h","port":70000}]})", false},
      {R"({"op":"tunnel_targets","targets":[["x","h",80]]})", true},  // a record's array form
      {R"({"op":"capture_start",)" + kCapture + "}", true},
      {R"({"op":"capture_start",)" + kCapture.substr(0, kCapture.find(",\"draw_mouse\"")) + "}", false},
      {R"({"op":"capture_start",)" + kCapture.substr(0, kCapture.find(",\"intra_refresh\"")) +
           R"(,"draw_mouse":true})",
       false},
      {R"({"op":"machine_enroll","server":"s","token":"t"})", false},
      {R"({"r":"machine","public_key":"k","enrolled":true})", false},  // a request, not a reply
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::read_request(c.text).has_value(), c.reads) << c.text;
  }
}

TEST(ProtocolRead, DefaultsOfAbsentMembers) {
  auto c = protocol::read_request(R"({"op":"capture_start",)" + kCapture + "}");
  ASSERT_TRUE(c);
  const auto& cs = std::get<protocol::CaptureStart>(*c);
  EXPECT_EQ(cs.encoder, "nvenc");
  EXPECT_EQ(cs.encoder, protocol::default_encoder());
  EXPECT_FALSE(cs.short_gop);
  EXPECT_FALSE(cs.hdr);
  EXPECT_FALSE(cs.yuv444);

  auto e = protocol::read_request(R"({"op":"machine_enroll","server":"s","token":"t","user":"u"})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::get<protocol::MachineEnroll>(*e).host);

  for (const char* text : {R"({"op":"machine_lease"})", R"({"op":"machine_lease","adopt":null})"}) {
    auto l = protocol::read_request(text);
    ASSERT_TRUE(l) << text;
    EXPECT_FALSE(std::get<protocol::MachineLease>(*l).adopt);
    EXPECT_TRUE(protocol::validate(*l));
  }
  auto m = protocol::read_request(R"({"op":"set_monitor"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(std::get<protocol::SetMonitor>(*m).rect);

  auto t = protocol::read_request(R"({"op":"tunnel_targets","targets":[{"id":"i","host":"h","port":1}]})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(std::get<protocol::TunnelTargets>(*t).targets.at(0).tls);
}

TEST(ProtocolRead, ReplyDefaultsAndRequiredMembers) {
  auto m = protocol::read_reply(R"({"hosting":false,"r":"machine","public_key":"k","enrolled":true,"x":1})");
  ASSERT_TRUE(m);
  const auto& st = std::get<protocol::MachineState>(*m);
  EXPECT_TRUE(st.host);
  EXPECT_EQ(st.tunnels, 0u);
  EXPECT_FALSE(st.tunnels_online);
  EXPECT_FALSE(st.server);
  EXPECT_FALSE(protocol::read_reply(R"({"r":"machine","public_key":"k","enrolled":true})"));
  EXPECT_TRUE(protocol::read_reply(R"({"r":"ok","anything":[1]})"));
  EXPECT_TRUE(protocol::read_reply(R"({"r":"endpoint","name":"n","pid":3})"));
  EXPECT_FALSE(protocol::read_reply(R"({"r":"err"})"));
  EXPECT_FALSE(protocol::read_reply(R"({"r":"fine"})"));
  EXPECT_FALSE(protocol::read_reply(R"({"op":"state"})"));
}

struct Limit {
  const char* name;
  Request request;
  bool valid;
};

Request with_capture(void (*edit)(protocol::CaptureStart&)) {
  auto c = h264_capture();
  edit(c);
  return c;
}

Request with_dest(std::string dest) {
  auto c = h264_capture();
  c.dest = std::move(dest);
  return c;
}

Request enroll(std::string server, std::string tok, std::string user) {
  return protocol::MachineEnroll{std::move(server), std::move(tok), std::move(user), true};
}

Request targets(std::vector<protocol::TunnelTarget> t) { return protocol::TunnelTargets{std::move(t)}; }

Request rect(std::vector<std::int32_t> r) { return protocol::SetMonitor{std::move(r)}; }

TEST(ProtocolValidate, LimitsOfEveryRequest) {
  const std::vector<Limit> cases = {
      {"dest port", with_dest("rtp://127.0.0.1:5004"), true},
      {"dest plus", with_dest("rtp://127.0.0.1:+5004"), true},
      {"dest zeros", with_dest("rtp://127.0.0.1:05004"), true},
      {"dest 65535", with_dest("rtp://127.0.0.1:65535"), true},
      {"dest empty", with_dest("rtp://127.0.0.1:"), false},
      {"dest plus only", with_dest("rtp://127.0.0.1:+"), false},
      {"dest 0", with_dest("rtp://127.0.0.1:0"), false},
      {"dest 65536", with_dest("rtp://127.0.0.1:65536"), false},
      {"dest long", with_dest("rtp://127.0.0.1:0000000000000000000000005004"), true},
      {"dest huge", with_dest("rtp://127.0.0.1:99999999999999999999"), false},
      {"dest query", with_dest("rtp://127.0.0.1:5004?pkt_size=1200"), false},
      {"dest space", with_dest("rtp://127.0.0.1:5004 "), false},
      {"dest localhost", with_dest("rtp://localhost:5004"), false},
      {"width odd", with_capture([](auto& c) { c.height = 1081; }), false},
      {"width 8192", with_capture([](auto& c) { c.width = 8192; }), true},
      {"width 8194", with_capture([](auto& c) { c.width = 8194; }), false},
      {"width 0", with_capture([](auto& c) { c.width = 0; }), false},
      {"width 2", with_capture([](auto& c) { c.width = 2; }), true},
      {"fps 240", with_capture([](auto& c) { c.fps = 240; }), true},
      {"fps 241", with_capture([](auto& c) { c.fps = 241; }), false},
      {"fps 0", with_capture([](auto& c) { c.fps = 0; }), false},
      {"bitrate max", with_capture([](auto& c) { c.bitrate_kbps = 200000; }), true},
      {"bitrate over", with_capture([](auto& c) { c.bitrate_kbps = 200001; }), false},
      {"bitrate 0", with_capture([](auto& c) { c.bitrate_kbps = 0; }), false},
      {"output 31", with_capture([](auto& c) { c.output_idx = 31; }), true},
      {"output 32", with_capture([](auto& c) { c.output_idx = 32; }), false},
      {"codec h265", with_capture([](auto& c) { c.codec = "h265"; }), true},
      {"codec av1", with_capture([](auto& c) { c.codec = "av1"; }), true},
      {"codec H264", with_capture([](auto& c) { c.codec = "H264"; }), false},
      {"encoder media-foundation", with_capture([](auto& c) { c.encoder = "media-foundation"; }), true},
      {"encoder vaapi", with_capture([](auto& c) { c.encoder = "vaapi"; }), false},
      {"kbps 1", protocol::SetBitrate{1}, true},
      {"kbps 0", protocol::SetBitrate{0}, false},
      {"kbps over", protocol::SetBitrate{200001}, false},
      {"output idx", protocol::SwitchOutput{31}, true},
      {"output idx 32", protocol::SwitchOutput{32}, false},
      {"rect none", protocol::SetMonitor{}, true},
      {"rect ok", rect({-131072, 131072, 1, 1, 0, 0, 131072, 5}), true},
      {"rect third 0", rect({0, 0, 0, 1, 0, 0, 1, 1}), false},
      {"rect eighth 0", rect({0, 0, 1, 1, 0, 0, 1, 0}), false},
      {"rect first low", rect({-131073, 0, 1, 1, 0, 0, 1, 1}), false},
      {"rect short", rect({0, 0, 1, 1}), false},
      {"pointer 1 0", protocol::Pointer{1, 0}, true},
      {"pointer over", protocol::Pointer{1.0000001, 0}, false},
      {"pointer negative", protocol::Pointer{0, -0.1}, false},
      {"pointer nan", protocol::Pointer{std::nan(""), 0}, false},
      {"scroll -32767", protocol::Scroll{0, -32767}, true},
      {"scroll -32768", protocol::Scroll{0, -32768}, false},
      {"scroll inf", protocol::Scroll{INFINITY, 0}, false},
      {"relative 32767", protocol::PointerRelative{32767, -32767}, true},
      {"relative over", protocol::PointerRelative{32767.5, 0}, false},
      {"button 2", protocol::Button{2, true}, true},
      {"button 3", protocol::Button{3, true}, false},
      {"key 767", protocol::Key{767, true}, true},
      {"key 768", protocol::Key{768, true}, false},
      {"adopt upper", protocol::MachineLease{std::string(64, 'A')}, true},
      {"adopt lower digits", protocol::MachineLease{std::string(32, 'f') + std::string(32, '0')}, true},
      {"adopt 63", protocol::MachineLease{std::string(63, 'a')}, false},
      {"adopt 65", protocol::MachineLease{std::string(65, 'a')}, false},
      {"adopt non hex", protocol::MachineLease{std::string(63, 'a') + "g"}, false},
      {"server http only", enroll("http://", token(), "u"), true},
      {"server https", enroll("https://acct.example", token(), ""), true},
      {"server upper scheme", enroll("HTTPS://a", token(), "u"), false},
      {"server no scheme", enroll("acct.example", token(), "u"), false},
      {"server space", enroll("https://a b", token(), "u"), false},
      {"server nbsp", enroll("https://a\u00a0b", token(), "u"), false},
      {"server ideographic space", enroll("https://a\u3000", token(), "u"), false},
      {"server 256", enroll("https://" + std::string(248, 'a'), token(), "u"), true},
      {"server 257", enroll("https://" + std::string(249, 'a'), token(), "u"), false},
      {"token prefix only", enroll("https://a", token(""), "u"), true},
      {"token 128", enroll("https://a", token(std::string(124, 'Z')), "u"), true},
      {"token 129", enroll("https://a", token(std::string(125, 'Z')), "u"), false},
      {"token dot", enroll("https://a", token("a.b"), "u"), false},
      {"token other prefix", enroll("https://a", "zzz_abc", "u"), false},
      {"token dash underscore", enroll("https://a", token("a-b_c9"), "u"), true},
      {"token short", enroll("https://a", std::string(protocol::kMachineTokenPrefix).substr(0, 3), "u"), false},
      {"user 256", enroll("https://a", token(), std::string(256, 'u')), true},
      {"user 257", enroll("https://a", token(), std::string(257, 'u')), false},
      {"targets empty", targets({}), true},
      {"targets 8", targets(std::vector<protocol::TunnelTarget>(8, target())), true},
      {"targets 9", targets(std::vector<protocol::TunnelTarget>(9, target())), false},
      {"host ::1", targets({target("::1")}), true},
      {"host [::1]", targets({target("[::1]")}), false},
      {"host v6 zone", targets({target("fe80::1%eth0")}), false},
      {"host name", targets({target("my-host_2.lan")}), true},
      {"host space", targets({target("my host")}), false},
      {"host port", targets({target("my-host:8080")}), false},
      {"host 253", targets({target(std::string(253, 'a'))}), true},
      {"host 254", targets({target(std::string(254, 'a'))}), false},
      {"host empty", targets({target("")}), false},
      {"port 0", targets({target("h", 0)}), false},
      {"id upper", targets({{"123E4567-E89B-12D3-A456-426614174000", "h", 1, true}}), true},
      {"id no hyphens", targets({{"123e4567e89b12d3a456426614174000", "h", 1, false}}), false},
      {"id hyphen moved", targets({{"123e456-7e89b-12d3-a456-426614174000", "h", 1, false}}), false},
      {"agent 3x3", protocol::AgentHello{3, 3}, true},
      {"agent 1", protocol::AgentHello{1, 3}, false},
      {"agent 8193", protocol::AgentHello{3, 8193}, false},
      {"state", protocol::State{}, true},
      {"char", protocol::Char{U'x'}, true},
      {"machine_host", protocol::MachineHost{false}, true},
      {"privacy_lock", protocol::PrivacyLock{}, true},
      {"capture_stop", protocol::CaptureStop{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::validate(c.request), c.valid) << c.name;
}

// The limit of the tunnel targets keeps the longest list within one frame.
TEST(ProtocolValidate, TheLongestTargetListFitsOneFrame) {
  const protocol::TunnelTarget longest{"123E4567-E89B-12D3-A456-426614174000", std::string(253, 'h'), 65535,
                                       true};
  const Request full = targets(std::vector<protocol::TunnelTarget>(protocol::kMaxTunnelTargets, longest));
  ASSERT_TRUE(protocol::validate(full));
  EXPECT_LE(protocol::write(full).size(), protocol::kMaxFrame);
  EXPECT_FALSE(protocol::validate(
      targets(std::vector<protocol::TunnelTarget>(protocol::kMaxTunnelTargets + 1, target()))));
}

TEST(ProtocolNames, OpNameMatchesTheWrittenTag) {
  Request r = protocol::MachineUnenroll{};
  EXPECT_EQ(protocol::op_name(r), "machine_unenroll");
  EXPECT_EQ(protocol::write(r), R"({"op":"machine_unenroll"})");
}

}  // namespace
