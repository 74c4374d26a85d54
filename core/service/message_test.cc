#include "core/service/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/service/client.h"
#include "core/service/dec.h"
#include "core/v6/pake.h"
#include "base/short_names.h"

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
namespace msg = quillory_core::service::msg;
namespace data = quillory_core::service::wire::data;
namespace event = quillory_core::service::wire::event;
using namespace quillory_base::short_names;
using quillory_core::v6::SecretKind;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<service::Message> read(std::string_view text) { return service::read_message(text); }

std::optional<wire::DataMsg> read_data(const std::string& content) {
  return service::client::decode_data(bytes(R"({"Data":)" + content + "}"));
}

template <class A>
A data_of(const std::string& content) {
  auto d = read_data(content);
  EXPECT_TRUE(d) << content;
  if (!d || !std::holds_alternative<A>(*d)) {
    ADD_FAILURE() << "wrong alternative for " << content;
    return A{};
  }
  return std::get<A>(*d);
}

template <class A>
A message_of(const std::string& text) {
  json::Error error;
  auto m = service::read_message(text, &error);
  EXPECT_TRUE(m) << text << ": " << error.to_string();
  if (!m || !std::holds_alternative<A>(*m)) {
    ADD_FAILURE() << "wrong alternative for " << text;
    return A{};
  }
  return std::get<A>(*m);
}

std::string start_stream(const std::string& members) {
  return R"({"StartStream":{"port":5000,"codec":"h264","encoder":"x","width":1920,"height":1080)" + members +
         "}}";
}

}  // namespace

TEST(MessageWrite, WorkedExamples) {
  struct Case {
    service::Message m;
    const char* text;
  };
  const Case cases[] = {
      {msg::Ping{}, R"("Ping")"},
      {msg::PakeConfirm{}, R"({"PakeConfirm":{"tag":[]}})"},
      {msg::NeedSecret{{SecretKind::Otp, SecretKind::Permanent}}, R"({"NeedSecret":{"kinds":["otp","permanent"]}})"},
      {msg::Input{event::Key{30, true}}, R"({"Input":{"Key":{"code":30,"down":true}}})"},
      {msg::Data{data::FileAck{7, 12, 15, {3, 9}}}, R"({"Data":{"FileAck":{"id":7,"got":12,"high":15,"missing":[3,9]}}})"},
      {msg::Data{data::AudioEnd{}}, R"({"Data":"AudioEnd"})"},
      {msg::Auth{""}, R"({"Auth":""})"},
      {msg::Windows{}, R"({"Windows":[]})"},
      {msg::NeedSecret{}, R"({"NeedSecret":{"kinds":[]}})"},
      {msg::Windows{{{-1, "a\"b"}}}, R"({"Windows":[{"hwnd":-1,"title":"a\"b"}]})"},
      {msg::PakeReply{{1}, {2, 255}}, R"({"PakeReply":{"yb":[1],"tag":[2,255]}})"},
      {msg::Data{data::FileChunk{1, 2, {0x61}}}, R"({"Data":{"FileChunk":{"id":1,"index":2,"data":[97]}}})"},
      {msg::Data{data::Stats{"{}"}}, R"({"Data":{"Stats":"{}"}})"},
      {msg::Data{data::FsEntries{"/", {{"a", true, 0}}}},
       R"({"Data":{"FsEntries":{"path":"/","entries":[{"name":"a","dir":true,"size":0}]}}})"},
      {msg::Data{data::FsEntries{"/", {{"b", false, 3, true}}}},
       R"({"Data":{"FsEntries":{"path":"/","entries":[{"name":"b","dir":false,"size":3,"sentinel":true}]}}})"},
      {msg::Data{data::RestartAck{}}, R"({"Data":{"RestartAck":{"error":"","delay_s":0}}})"},
      {msg::Input{event::Char{U'"'}}, R"({"Input":{"Char":"\""}})"},
      {msg::Input{event::Gamepad{{1, -2, 3, -32768, 32767, 0, 255}}},
       R"({"Input":{"Gamepad":{"buttons":1,"left_x":-2,"left_y":3,"right_x":-32768,"right_y":32767,)"
       R"("left_trigger":0,"right_trigger":255}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::to_json(c.m), c.text);
    EXPECT_EQ(read(c.text), c.m) << c.text;
  }
}

TEST(MessageWrite, UnitVariantsAreTheBareQuotedName) {
  const service::Message units[] = {msg::Ping{}, msg::Pong{}, msg::Bye{}, msg::Ok{}, msg::Denied{},
                                    msg::NeedPassword{}, msg::QueryStreamCaps{}, msg::QueryWindows{},
                                    msg::PakeSkip{}};
  const char* names[] = {"Ping", "Pong", "Bye", "Ok", "Denied", "NeedPassword", "QueryStreamCaps",
                         "QueryWindows", "PakeSkip"};
  for (std::size_t i = 0; i < std::size(units); ++i) {
    EXPECT_EQ(service::to_json(units[i]), "\"" + std::string(names[i]) + "\"");
  }
}

TEST(MessageWrite, PakeStartWritesYaAsByteNumbers) {
  msg::PakeStart p{SecretKind::Link, "L", std::vector<std::uint8_t>(32)};
  for (int i = 0; i < 32; ++i) p.ya[i] = static_cast<std::uint8_t>(i * 8);
  std::string text = service::to_json(p);
  EXPECT_TRUE(text.starts_with(R"({"PakeStart":{"kind":"link","link":"L","ya":[0,8,16,)")) << text;
  EXPECT_TRUE(text.ends_with(",240,248]}}")) << text;
  EXPECT_EQ(read(text), service::Message{p});
}

TEST(MessageWrite, NonFiniteFloatsAreWrittenAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(service::to_json(msg::Input{event::PointerMotion{std::nan(""), inf}}),
            R"({"Input":{"PointerMotion":{"x":0.0,"y":0.0}}})");
  EXPECT_EQ(service::to_json(msg::Data{data::CursorPos{-std::numeric_limits<float>::infinity(), 1.5f}}),
            R"({"Data":{"CursorPos":{"x":0.0,"y":1.5}}})");
  wire::ClientStats s;
  s.loss = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(s.to_json(), R"({"v":0,"loss":0.0,"rtt_ms":0.0,"jitter_ms":0.0,"kbps":0,"recovery":"normal",)"
                         R"("nack_sent":0,"nack_ok":0,"fec_ok":0,"point":""})");
  EXPECT_TRUE(wire::ClientStats::parse(s.to_json()));
}

TEST(MessageWrite, FileBinHasNoJsonForm) {
  try {
    service::to_json(msg::Data{data::FileBin{1, 2, {3}}});
    FAIL() << "FileBin was written as JSON";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the enum variant DataMsg::FileBin cannot be serialized");
  }
}

TEST(MessageRead, AcceptsAndRefusesTheFormsOfVariants) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"("Ping")", true},
      {R"({"Ping":null})", true},
      {" {\"Ping\" : null}\n", true},
      {"\"Ping\"\r\n\t ", true},
      {R"({"Ping":{}})", false},
      {R"({"Ping":0})", false},
      {R"("Auth")", false},
      {R"("StartStream")", false},
      {R"({"Auth":"x","Bye":null})", false},
      {R"({})", false},
      {R"("ping")", false},
      {R"("Ping""Ping")", false},
      {R"("Ping" 1)", false},
      {R"(["Ping"])", false},
      {"", false},
      {R"({"Windows":[]})", true},
      {R"({"Windows":[{"hwnd":1}]})", false},
      {R"({"NeedSecret":{"kinds":["otp","link"]}})", true},
      {R"({"NeedSecret":{"kinds":["otp","password"]}})", false},
      {R"({"NeedSecret":{}})", false},
      {R"({"PakeStart":{"kind":"otp","link":"","ya":[1,2]}})", true},
      {R"({"PakeStart":{"kind":"otp","link":"","ya":"AQI="}})", false},
      {R"({"PakeStart":{"kind":"key","link":"","ya":[]}})", false},
      {R"({"PakeStart":{"kind":"otp","ya":[]}})", false},
      {R"({"PakeReply":{"yb":[],"tag":[],"tag":[]}})", false},
      {R"({"PakeConfirm":{"tag":[256]}})", false},
      {R"({"PakeConfirm":{"tag":[],"future":{"x":[1,2,{"y":null}]}}})", true},
      {R"({"Input":"Key"})", false},
      {R"({"Input":{"key":{"code":1,"down":true}}})", false},
      {R"({"Input":{"Key":{"code":1,"down":true},"Char":"a"}})", false},
      {R"({"Input":{"PointerMotion":[10,20]}})", true},
      {R"({"Input":{"PointerMotion":[10]}})", false},
      {R"({"Input":{"PointerMotion":{"x":null,"y":1}}})", false},
      {R"({"Input":{"Char":"é"}})", true},
      {R"({"Input":{"Char":""}})", false},
      {R"({"Input":{"Char":"ab"}})", false},
      {R"({"Input":{"GamepadSlot":{"slot":1,"kind":"Ds4","target":"ds4","state":[0,0,0,0,0,0,0]}}})", true},
      {R"({"Input":{"GamepadSlot":{"slot":1,"kind":"Ds4"}}})", false},
      {R"({"Input":{"GamepadSlot":{"slot":1,"kind":"DS4","state":[0,0,0,0,0,0,0]}}})", false},
      {R"({"Input":{"Gamepad":{"buttons":1,"left_x":0,"left_y":0,"right_x":0,"right_y":0,"left_trigger":0}}})",
       false},
      {R"({"Input":{"Gamepad":[0,0,0,0,32768,0,0]}})", false},
      {R"({"Input":{"Gesture":{"kind":1}}})", false},
      {R"({"StreamCaps":{"codecs":["h264"]}})", false},
      {R"({"StreamCaps":{"codecs":[],"encoders":[],"displays":[{"idx":0,"name":"a","width":1,"height":1,)"
       R"("modes":[[1920,1080],[1280,720]]}]}})",
       true},
      {start_stream(""), true},
      {start_stream(R"(,"fps":30)"), true},
      {start_stream(R"(,"fps":30.0)"), false},
      {start_stream(R"(,"fps":1e3)"), false},
      {start_stream(R"(,"fps":null)"), false},
      {start_stream(R"(,"fps":-1)"), false},
      {start_stream(R"(,"port":1)"), false},
      {start_stream(R"(,"adapt":[1])"), false},
      {start_stream(R"(,"adapt":[1,2,3])"), false},
      {start_stream(R"(,"quality":"best")"), false},
      {start_stream(R"(,"audio_layout":{"surround71":null})"), true},
      {start_stream(R"(,"extra":1)"), true},
      {R"({"StartStream":{"port":70000,"codec":"h264","encoder":"x","width":1,"height":1}})", false},
      {R"({"StartStream":{"port":1,"codec":"h264","encoder":"x","width":1}})", false},
      {R"({"StartStream":[1,"h264","x",2,3]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.ok) << c.text;
}

TEST(MessageRead, StreamRequestDefaults) {
  auto req = message_of<msg::StartStream>(start_stream("")).req;
  wire::StreamReq expected;
  expected.port = 5000;
  expected.codec = "h264";
  expected.encoder = "x";
  expected.width = 1920;
  expected.height = 1080;
  EXPECT_EQ(req, expected);
  EXPECT_TRUE(req.transmit_audio);
  EXPECT_EQ(req.quality, wire::QualityPref::Balanced);
  EXPECT_EQ(req.audio_layout, wire::ChannelLayout::Stereo);
  EXPECT_EQ(req.loss_recovery, wire::LossRecovery::Normal);
  EXPECT_FALSE(req.window_hwnd);
  EXPECT_FALSE(req.adapt);

  EXPECT_EQ(message_of<msg::StartStream>(start_stream(R"(,"window_hwnd":null)")).req.window_hwnd, std::nullopt);
  EXPECT_EQ(message_of<msg::StartStream>(start_stream(R"(,"window_hwnd":-1)")).req.window_hwnd, -1);
  auto adapt = message_of<msg::StartStream>(start_stream(R"(,"adapt":[1280,720])")).req.adapt;
  EXPECT_EQ(adapt, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));

  json::Error error;
  EXPECT_FALSE(service::read_message(R"({"StartStream":{"port":1,"codec":"h264","width":1,"height":1}})", &error));
  EXPECT_EQ(error.message, "missing field `encoder`");
}

TEST(MessageRead, StreamRequestWritesEveryMember) {
  wire::StreamReq req;
  req.port = 1;
  req.codec = "h264";
  req.encoder = "x";
  req.width = 2;
  req.height = 3;
  EXPECT_EQ(json::write(req),
            R"({"port":1,"codec":"h264","encoder":"x","width":2,"height":3,"fps":0,"audio_port":0,)"
            R"("transmit_audio":true,"mute_host":false,"game_mode":false,"bitrate_kbps":0,"quality":"balanced",)"
            R"("hdr":false,"yuv444":false,"decode_codecs":[],"media_over_session":false,"cursor_external":false,)"
            R"("display_idx":0,"window_hwnd":null,"adapt":null,"audio_layout":"stereo","loss_recovery":"normal",)"
            R"("fec":false,"fec_rs":false})");
  req.adapt = {{1280, 720}};
  req.loss_recovery = wire::LossRecovery::IntraRefresh;
  EXPECT_NE(json::write(req).find(R"("adapt":[1280,720],"audio_layout":"stereo","loss_recovery":"intra_refresh")"),
            std::string::npos);
}

TEST(MessageRead, RecordDefaults) {
  auto caps = message_of<msg::StreamCaps>(R"({"StreamCaps":{"codecs":["h264"],"encoders":["x"]}})").caps;
  EXPECT_TRUE(caps.features.empty());
  EXPECT_TRUE(caps.displays.empty());
  auto display = *json::read<wire::DisplayInfo>(R"({"idx":1,"name":"a","width":1,"height":2,"modes":[[1920,1080],[1280,720]]})");
  EXPECT_EQ(display.modes.size(), 2u);
  EXPECT_EQ(display.modes[1].first, 1280u);
  EXPECT_FALSE(display.primary);
  auto entry = *json::read<wire::FsEntry>(R"({"name":"a","dir":false,"size":18446744073709551615})");
  EXPECT_FALSE(entry.sentinel);
  EXPECT_EQ(entry.size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::write(entry), R"({"name":"a","dir":false,"size":18446744073709551615})");

  auto scroll = std::get<event::Scroll>(message_of<msg::Input>(R"({"Input":{"Scroll":{"dx":1,"dy":-2.5}}})").event);
  EXPECT_EQ(scroll, (event::Scroll{1.0, -2.5, 0, 0}));
  auto gesture = std::get<event::Gesture>(message_of<msg::Input>(R"({"Input":{"Gesture":{"kind":1,"phase":2}}})").event);
  EXPECT_EQ(gesture, (event::Gesture{1, 2, 0, 0.0, 0.0, 0.0, 0}));
  auto slot = std::get<event::GamepadSlot>(
      message_of<msg::Input>(R"({"Input":{"GamepadSlot":{"slot":1,"kind":"Xbox","state":[1,2,3,4,5,6,7]}}})").event);
  EXPECT_EQ(slot.target, wire::EmulationTarget::Auto);
  EXPECT_EQ(slot.kind, wire::GamepadKind::Xbox);
  EXPECT_EQ(slot.state.right_trigger, 7);
}

TEST(MessageRead, CharactersRoundTrip) {
  for (char32_t c : {U'"', U'\\', U'\n', U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}) {
    service::Message m = msg::Input{event::Char{c}};
    EXPECT_EQ(read(service::to_json(m)), m) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(service::to_json(msg::Input{event::Char{U'\U0001F600'}}), "{\"Input\":{\"Char\":\"\xF0\x9F\x98\x80\"}}");
}

TEST(MessageRead, UnknownMembersAreSkippedAtAnyDepth) {
  std::string deep(500, '[');
  deep += std::string(500, ']');
  EXPECT_TRUE(read(R"({"Input":{"Key":{"junk":)" + deep + R"(,"code":1,"down":false}}})"));
  std::string very_deep(200000, '[');
  very_deep += std::string(200000, ']');
  EXPECT_TRUE(read(R"({"Data":{"FileAck":{"id":1,"x":)" + very_deep + R"(,"got":1,"high":1,"missing":[]}}})"));
  EXPECT_FALSE(read(R"({"Input":{"Key":{"junk":[[[}]],"code":1,"down":false}}})"));
}

TEST(DataRead, AcceptsAndRefuses) {
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {R"("FileEnd")", true},
      {R"("\u0046ileEnd")", false},
      {R"("FileEn\u0064")", false},
      {R"({"FileEnd":{}})", true},
      {R"({"FileEnd":null})", false},
      {R"("AudioEnd")", true},
      {R"({"AudioEnd":null})", true},
      {R"({"AudioEnd":{}})", false},
      {R"("CursorHidden")", true},
      {R"("CameraEnd")", true},
      {R"("RestartHost")", true},
      {R"("FileAck")", false},
      {R"("Audio")", false},
      {R"("Chat")", false},
      {R"("Telepathy")", false},
      {R"({"Telepathy":{}})", false},
      {R"({"fileAck":{"id":1,"got":1,"high":1,"missing":[]}})", false},
      {R"({"FileBin":{"id":1,"index":2,"data":[]}})", false},
      {R"({"FileBegin":{"size":1,"chunks":1}})", false},
      {R"({"FileBegin":{"name":"a","chunks":1}})", false},
      {R"({"FileBegin":{"name":"a","size":1}})", false},
      {R"({"ClipOffer":{"clip":1}})", false},
      {R"({"RtcOffer":{"stun":[]}})", false},
      {R"({"Rumble":{"slot":0,"large":256,"small":0}})", false},
      {R"({"TermOpen":{"id":1,"cols":70000,"rows":1}})", false},
      {R"({"FileAck":{"id":7,"got":12,"high":15,"missing":[3,9],"extra":1}})", true},
      {R"({"FileAck":{"id":7,"got":12,"high":15,"missing":[3,9],"id":7}})", false},
      {R"({"Audio":"AAE="})", false},
      {R"({"Audio":[]})", true},
      {R"({"Avatar":[0,255]})", true},
      {R"({"Avatar":[0,-1]})", false},
      {R"({"MediaNack":[65535,0]})", true},
      {R"({"MediaNack":[65536]})", false},
      {R"({"MediaNack":[-1]})", false},
      {R"({"DisplayRotation":90})", true},
      {R"({"DisplayRotation":-90})", false},
      {R"({"DisplayRotation":90.5})", false},
      {R"({"Stats":"not statistics"})", true},
      {R"({"Stats":{}})", false},
      {R"({"TermClose":{"id":1,"seq":2}})", true},
      {R"({"FwdAck":{"id":1,"ack":2,"wnd":3}})", false},
      {R"({"DropFiles":{"clip":1,"x":1,"y":2,"count":1,"total":2}})", true},
      {R"({"DropFiles":{"clip":1,"x":1,"y":2,"count":1}})", false},
      {R"({"CursorPos":{"x":null,"y":1}})", false},
      {R"({"Privacy":true})", true},
      {R"({"Privacy":1})", false},
      {R"({"FileAck":{"id":7,"got":12,"high":15,"missing":[3,9]},"Chat":"x"})", false},
      {R"({"DragOffer":[1,2,0,0,[],[true,false]]})", true},
      {R"({"DragOffer":[1,2,0,0,[],[1]]})", false},
      {R"({"FileAck":[7,12,15,[3,9],1]})", false},
      {R"(null)", false},
      {R"(5)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_data(c.content).has_value(), c.ok) << c.content;
}

TEST(DataRead, FileEndAndDefaults) {
  EXPECT_EQ(data_of<data::FileEnd>(R"("FileEnd")").id, 0u);
  EXPECT_EQ(data_of<data::FileEnd>(R"({"FileEnd":{}})").id, 0u);
  EXPECT_EQ(data_of<data::FileEnd>(R"({"FileEnd":{"id":4}})").id, 4u);
  EXPECT_EQ(data_of<data::FileBegin>(R"({"FileBegin":{"name":"a","size":1,"chunks":2}})"),
            (data::FileBegin{0, "a", 1, 2}));
  EXPECT_EQ(data_of<data::ClipOffer>(R"({"ClipOffer":{"clip":1,"kind":"text"}})"), (data::ClipOffer{1, "text", 0, 0, {}, "", false}));
  EXPECT_EQ(data_of<data::RtcAnswer>(R"({"RtcAnswer":{}})"), data::RtcAnswer{});
  EXPECT_EQ(data_of<data::AnnotStroke>(R"({"AnnotStroke":{"id":3}})"), (data::AnnotStroke{3, 0, 0, 0, 0, false, 0, {}}));
  EXPECT_EQ(data_of<data::DragOffer>(R"({"DragOffer":{"seq":1,"clip":2}})"), (data::DragOffer{1, 2, 0, 0, {}, {}}));
  EXPECT_EQ(data_of<data::DropFiles>(R"({"DropFiles":{"clip":1,"x":1,"y":2,"count":1,"total":2}})").names.size(), 0u);
  EXPECT_EQ(data_of<data::TermClose>(R"({"TermClose":{"id":1,"seq":2}})").reason, "");
  EXPECT_EQ(data_of<data::Stats>(R"({"Stats":"not statistics"})").text, "not statistics");
  EXPECT_EQ(data_of<data::MediaNack>(R"({"MediaNack":[65535]})").seqs, std::vector<std::uint16_t>{65535});
  EXPECT_EQ(data_of<data::FileAck>(R"({"FileAck":[7,12,15,[3,9]]})"), (data::FileAck{7, 12, 15, {3, 9}}));
  EXPECT_EQ(data_of<data::ScreenshotReq>(R"({"ScreenshotReq":[4,640]})"), (data::ScreenshotReq{4, 640, {}}));
  EXPECT_EQ(data_of<data::Audio>(R"({"Audio":[]})").data.size(), 0u);
}

// The nine messages of the clipboard and drag exchange, each written with
// every field in declaration order and read back as the same value.
TEST(DataRead, ClipboardAndDragMessagesGolden) {
  struct Case {
    wire::DataMsg value;
    std::string_view text;
  };
  const Case cases[] = {
      {data::Clipboard{"x\ny \"z\""}, R"({"Clipboard":"x\ny \"z\""})"},
      {data::ClipWatch{true}, R"({"ClipWatch":true})"},
      {data::ClipWatch{false}, R"({"ClipWatch":false})"},
      {data::ClipOffer{5, "files", 3, 4096, {"a", "b.txt"}, "", false},
       R"({"ClipOffer":{"clip":5,"kind":"files","count":3,"total":4096,"names":["a","b.txt"],"text":"","paste":false}})"},
      {data::ClipOffer{4294967295u, "text", 1, 2, {}, "hi", true},
       R"({"ClipOffer":{"clip":4294967295,"kind":"text","count":1,"total":2,"names":[],"text":"hi","paste":true}})"},
      {data::ClipGet{7, data::kManifestIndex, 9},
       R"({"ClipGet":{"clip":7,"index":4294967295,"xfer":9}})"},
      {data::ClipDone{7, false, "the other computer could not send the item"},
       R"({"ClipDone":{"clip":7,"ok":false,"error":"the other computer could not send the item"}})"},
      {data::ClipDone{7, true, ""}, R"({"ClipDone":{"clip":7,"ok":true,"error":""}})"},
      {data::DropFiles{3, 0.25, 1.0, 2, 18446744073709551615u, {"x"}},
       R"({"DropFiles":{"clip":3,"x":0.25,"y":1.0,"count":2,"total":18446744073709551615,"names":["x"]}})"},
      {data::DragOut{11}, R"({"DragOut":{"seq":11}})"},
      {data::DragOffer{11, 6, 2, 10, {"d", "f"}, {true, false}},
       R"({"DragOffer":{"seq":11,"clip":6,"count":2,"total":10,"names":["d","f"],"folders":[true,false]}})"},
      {data::DragOffer{11, data::kNoId, 0, 0, {}, {}},
       R"({"DragOffer":{"seq":11,"clip":0,"count":0,"total":0,"names":[],"folders":[]}})"},
      {data::DragEnd{11, true, false}, R"({"DragEnd":{"seq":11,"dropped":true,"release":false}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.value), c.text);
    EXPECT_EQ(read_data(std::string(c.text)), c.value) << c.text;
  }
}

// Each field that must be there, a wrong type and a number past its width,
// refused with the codec's text; optional fields take their defaults and
// unknown keys are skipped, in any order.
TEST(DataRead, ClipboardAndDragMessagesRefusedAndDefaulted) {
  struct Refusal {
    std::string_view text;
    std::string_view error;
  };
  const Refusal refusals[] = {
      {R"({"ClipOffer":{"kind":"files"}})", "missing field `clip`"},
      {R"({"ClipOffer":{"clip":5}})", "missing field `kind`"},
      {R"({"ClipGet":{"index":0,"xfer":9}})", "missing field `clip`"},
      {R"({"ClipGet":{"clip":1,"xfer":9}})", "missing field `index`"},
      {R"({"ClipGet":{"clip":1,"index":0}})", "missing field `xfer`"},
      {R"({"ClipDone":{"clip":1,"error":"e"}})", "missing field `ok`"},
      {R"({"ClipDone":{"ok":true}})", "missing field `clip`"},
      {R"({"DropFiles":{"clip":1,"y":2,"count":1,"total":2}})", "missing field `x`"},
      {R"({"DropFiles":{"clip":1,"x":1,"y":2,"total":2}})", "missing field `count`"},
      {R"({"DragOut":{}})", "missing field `seq`"},
      {R"({"DragOffer":{"clip":2}})", "missing field `seq`"},
      {R"({"DragOffer":{"seq":1}})", "missing field `clip`"},
      {R"({"DragEnd":{"dropped":true}})", "missing field `seq`"},
      {R"({"DragEnd":{"seq":1,"release":true}})", "missing field `dropped`"},
      {R"({"Clipboard":5})", "invalid type: integer `5`, expected a string"},
      {R"({"ClipWatch":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ClipOffer":{"clip":"5","kind":"text"}})", "invalid type: string \"5\", expected u32"},
      {R"({"ClipOffer":{"clip":5,"kind":"text","names":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"ClipGet":{"clip":1,"index":4294967296,"xfer":9}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"ClipGet":{"clip":1,"index":0,"xfer":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"ClipDone":{"clip":1,"ok":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"DropFiles":{"clip":1,"x":1,"y":2,"count":1,"total":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"DragOut":{"seq":1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"DragOffer":{"seq":1,"clip":2,"folders":[1]}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"DragEnd":{"seq":1,"dropped":true,"seq":2}})", "duplicate field `seq`"},
  };
  for (const auto& r : refusals) {
    auto got = json::read<wire::DataMsg>(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().message, r.error) << r.text;
  }

  EXPECT_EQ(data_of<data::ClipOffer>(R"({"ClipOffer":{"clip":5,"kind":"files"}})"),
            (data::ClipOffer{5, "files", 0, 0, {}, "", false}));
  EXPECT_EQ(data_of<data::ClipDone>(R"({"ClipDone":{"ok":false,"clip":3}})"), (data::ClipDone{3, false, ""}));
  EXPECT_EQ(data_of<data::DragEnd>(R"({"DragEnd":{"dropped":true,"seq":4}})"), (data::DragEnd{4, true, false}));
  const std::string_view with_unknown_keys[] = {
      R"({"ClipOffer":{"x":[{"y":1}],"clip":5,"kind":"text","future":null}})",
      R"({"ClipGet":{"clip":1,"index":2,"xfer":3,"prio":9}})",
      R"({"ClipDone":{"clip":1,"ok":true,"why":{}}})",
      R"({"DropFiles":{"clip":1,"x":0,"y":0,"count":0,"total":0,"mods":["ctrl"]}})",
      R"({"DragOut":{"seq":1,"button":0}})",
      R"({"DragOffer":{"seq":1,"clip":0,"icons":[]}})",
      R"({"DragEnd":{"seq":1,"dropped":false,"action":"move"}})",
  };
  for (auto text : with_unknown_keys) EXPECT_TRUE(read_data(std::string(text))) << text;
}

TEST(ClientStats, ParseRules) {
  EXPECT_EQ(wire::ClientStats::parse("{}"), wire::ClientStats{});
  EXPECT_EQ(wire::ClientStats::parse(R"(  {"kbps":5})")->kbps, 5u);
  EXPECT_EQ(wire::ClientStats::parse(R"({"kbps":5,"extra":[1]} )")->kbps, 5u);
  for (const char* bad : {"", "   ", "[]", R"(["x"])", "5", R"({"kbps":5} x)", R"({"loss":null})",
                          R"({"kbps":5,"kbps":6})", R"({"recovery":"fast"})", R"({"kbps":-5})"}) {
    EXPECT_FALSE(wire::ClientStats::parse(bad)) << bad;
  }
  wire::ClientStats s{2, 0.25f, 31.5f, 1e-3f, 9000, wire::LossRecovery::ShortGop, 4, 3, 2, "720p60"};
  EXPECT_EQ(s.to_json(), R"({"v":2,"loss":0.25,"rtt_ms":31.5,"jitter_ms":0.001,"kbps":9000,"recovery":"short_gop",)"
                         R"("nack_sent":4,"nack_ok":3,"fec_ok":2,"point":"720p60"})");
  EXPECT_EQ(wire::ClientStats::parse(s.to_json()), s);
}

TEST(Decode, BinaryFrames) {
  const std::vector<std::uint8_t> file_bin = {6, 0, 0, 0, 1, 0, 0, 0, 2, 0x61, 0x62};
  auto m = service::dec(file_bin);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (service::Message{msg::Data{data::FileChunk{1, 2, {0x61, 0x62}}}}));
  EXPECT_EQ(*m, *read(R"({"Data":{"FileChunk":{"id":1,"index":2,"data":[97,98]}}})"));

  const std::vector<std::uint8_t> term = {12, 0xff, 0, 0, 1, 0x80, 0, 0, 0};
  EXPECT_EQ(service::dec(term), (service::Message{msg::Data{data::TermData{0xff000001u, 0x80000000u, {}}}}));
  const std::vector<std::uint8_t> fwd = {13, 0, 0, 0, 9, 0, 0, 0, 3, 1};
  EXPECT_EQ(service::dec(fwd), (service::Message{msg::Data{data::FwdData{9, 3, {1}}}}));
  const std::vector<std::uint8_t> short_frame = {6, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_FALSE(service::dec(short_frame));
  const std::vector<std::uint8_t> other_kind = {7, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_FALSE(service::dec(other_kind));
  EXPECT_TRUE(service::dec(bytes(R"("Ok")")));
}

TEST(Decode, ErrorTextOfAnUndecodablePayload) {
  json::Error error;
  EXPECT_FALSE(service::dec(bytes(R"({"Data":{"Telepathy":1}})"), &error));
  EXPECT_TRUE(error.message.starts_with("unknown variant `Telepathy`, expected one of `SessionPolicy`, `Clipboard`,"))
      << error.message;
  EXPECT_EQ(error.message.find("`FileBin`"), std::string::npos);
  EXPECT_FALSE(service::dec(bytes(R"({"Input":{"Tap":1}})"), &error));
  EXPECT_EQ(error.message,
            "unknown variant `Tap`, expected one of `Gamepad`, `GamepadSlot`, `GamepadDisconnect`, `PointerMotion`, "
            "`PointerRelative`, `PointerButton`, `Scroll`, `Gesture`, `Key`, `Char`");
  EXPECT_FALSE(service::dec(bytes(R"({"StartStream":{"port":1,"codec":"","encoder":"","width":1,"height":1,"quality":"max"}})"), &error));
  EXPECT_EQ(error.message, "unknown variant `max`, expected one of `latency`, `balanced`, `quality`");
}

TEST(Client, DecodeHelpers) {
  using service::client::HostFrame;
  EXPECT_EQ(service::client::decode_data(bytes(R"({"Data":"AudioEnd"})")), wire::DataMsg{data::AudioEnd{}});
  EXPECT_FALSE(service::client::decode_data(bytes(R"("Pong")")));
  EXPECT_FALSE(service::client::decode_data(bytes(R"({"Data":"Nope"})")));
  EXPECT_EQ(service::client::decode_host_frame(bytes(R"("Pong")")), HostFrame{msg::Pong{}});
  EXPECT_EQ(service::client::decode_host_frame(bytes(R"({"Bye":null})")), HostFrame{msg::Bye{}});
  EXPECT_EQ(service::client::decode_host_frame(bytes(R"({"Windows":[{"hwnd":2,"title":"t"}]})")),
            (HostFrame{std::vector<wire::WindowInfo>{{2, "t"}}}));
  EXPECT_EQ(service::client::decode_host_frame(bytes(R"({"Data":{"Chat":"hi"}})")),
            HostFrame{wire::DataMsg{data::Chat{"hi"}}});
  EXPECT_EQ(service::client::decode_host_frame(bytes(R"("Ping")")), HostFrame{service::client::OtherFrame{}});
  EXPECT_EQ(service::client::decode_host_frame(bytes("garbage")), HostFrame{service::client::OtherFrame{}});
  EXPECT_TRUE(service::client::is_bye(bytes(R"("Bye")")));
  EXPECT_TRUE(service::client::is_bye(bytes(R"({"Bye":null} )")));
  EXPECT_FALSE(service::client::is_bye(bytes(R"("Bye" "Bye")")));
  EXPECT_FALSE(service::client::is_bye(bytes(R"("Ok")")));
}

TEST(SecretKindNames, AgreeWithThePasswordStep) {
  for (auto kind : {SecretKind::Otp, SecretKind::Permanent, SecretKind::Link}) {
    EXPECT_EQ(json::write(kind), "\"" + std::string(quillory_core::v6::secret_kind_name(kind)) + "\"");
  }
}
