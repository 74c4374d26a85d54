// A browser viewer end to end: a host node runs the incoming-session loop
// with the app's data handlers over recording input devices and a stream
// start that runs the real media forwarders fed by an H.264 RTP source; a
// viewer connects over the peer node and relays a browser stand-in's WebRTC
// offer through the session. A veth pair gives the namespace an address that
// ICE uses, and a STUN double listens on it as the relay would.

#include "app/host/hosting/handlers/rtc_offer.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/hosting/handlers/data_handlers.h"
#include "app/host/hosting/webrtc/webrtc.h"
#include "app/viewer/auth/viewer.h"
#include "base/rt/recv_within.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/input/gamepad.h"
#include "core/input/recording_device.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/media.h"
#include "core/service/message.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/host_env.h"
#include "testing/log_capture.h"
#include "testing/stun_double.h"
#include "testing/temp_dir.h"
#include "testing/webrtc_browser.h"

namespace quillory::host::handlers {
namespace {

namespace svc = quillory_core::service;
namespace data = wire::data;
namespace ev = wire::event;
namespace uinput = quillory_core::input::uinput;
namespace types = quillory_core::input::types;
using namespace std::chrono_literals;
using quillory_core::connection::test_support::Harness;
using quillory_testing::host_env::FakeHostEnv;
using Call = uinput::RecordingDevices::Call;

constexpr const char* kRelayIp = "10.77.0.1";
constexpr const char* kPublicIp = "203.0.113.7";

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 20s, 2ms); }

void add_address() { quillory_testing::add_namespace_address(kRelayIp); }

struct Viewer : quillory_testing::host_env::Viewer {
  int video_frames = 0;                 // kind-1 frames received
  std::vector<data::RtcAnswer> answers;  // in order
};

class BrowserViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    add_address();
    capture->take();
    handler_logs->take();
    auto stun_double = quillory_testing::StunDouble::start(kRelayIp, kPublicIp, 3478);
    if (!stun_double) throw std::runtime_error(stun_double.error());
    stun = std::move(*stun_double);
    env.app_state.one_time_password.set("ab12-cd34");
    env.on_window = [this](std::uint64_t id) { env.respond(id, {.allowed = true}); };
    host_node = h.bind({}, false);
    IncomingEnv ie{.state = &env.app_state,
                   .runtime = &h.runtime,
                   .device_name = "host",
                   .relay_ip = boost::asio::ip::make_address(kRelayIp),
                   .make_on_stream = [this](StreamContext ctx) { return stream_handler(std::move(ctx)); },
                   .clock = &env.manual,
                   .host_env = &env,
                   .inject_input = {},
                   .make_data_handlers = [this](const SessionWiring& w) {
                     return make_data_handlers(w, services());
                   }};
    loop = rt::spawn(h.runtime, incoming_loop(host_node, std::move(ie)), "incoming");
  }
  void TearDown() override {
    source.reset();
    quillory_testing::host_env::stop_incoming(h.runtime, loop, env.app_state);
  }

  // The stream of these tests runs from the start of the session: the real
  // forwarders (with the session's WebRTC peer slot) fed by the H.264
  // source, whose key frames the session's key-frame hook asks for.
  StreamHandler stream_handler(StreamContext ctx) {
    auto ports = media_packets::spawn_media_forwarders(
        h.runtime, {.sender = ctx.media_tx, .retransmit_slot = ctx.retransmit_slot, .tasks = ctx.tasks,
                    .webrtc_peer = ctx.webrtc_peer, .fec = media_packets::FecMode::None, .parity = ctx.parity,
                    .tap = nullptr, .clock = nullptr});
    if (!ports) throw std::runtime_error(ports.error());
    source = quillory_testing::RtpSource::h264_to(ports->video);
    {
      std::lock_guard lock(ctx.key_frame->mu);
      ctx.key_frame->value = [this] {
        ++key_frames_asked;
        auto* s = source.get();
        if (s) s->key_frame();
        return s != nullptr;
      };
    }
    return [](wire::StreamReq, svc::host::Endpoint) -> boost::asio::awaitable<void> { co_return; };
  }

  DataServices services() {
    DataServices s;
    s.make_desktop_input = [this]() -> DesktopInputResult {
      return uinput::DesktopInput::create({.path = "/run/test/uinput", .devices = &desk, .pause = [](auto) {}});
    };
    s.make_pad = [this](types::GamepadKind k, types::EmulationTarget t) {
      return types::create_virtual_pad_target(k, t, {.devices = &pads});
    };
    s.emit = [](std::string_view, std::string) {};
    s.notify_chat = [] {};
    s.note_press = [] {};
    s.spawn_audio_player = []() -> std::optional<audio_io::AudioPlayer> { return std::nullopt; };
    s.save_dir = saves.path();
    return s;
  }

  std::unique_ptr<Viewer> connect() {
    auto v = std::make_unique<Viewer>();
    (void)quillory_testing::host_env::connect_viewer(h, *host_node, *v, "ab12-cd34");
    // What the viewer sends before the host has admitted it is the admission's
    // to read, not the handlers': wait for its connection entry.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(env.app_state.connections_mu);
      return !env.app_state.connections.empty();
    }));
    return v;
  }
  void data(Viewer& v, wire::DataMsg m) {
    ASSERT_TRUE(h.runtime.block_on(v.t->send(svc::into_frame(svc::msg::Data{std::move(m)}))));
  }
  // Reads what the viewer got so far (waiting up to `wait` for the first
  // frame). A frame handed over as the short wait ends is kept, not dropped.
  void pump(Viewer& v, std::chrono::milliseconds wait = 5ms) {
    for (;;) {
      auto got = h.runtime.block_on(rt::recv_within(rt::system_clock(), wait, *v.session));
      wait = 0ms;
      if (!got || !*got) return;
      const auto& bytes = **got;
      if (!bytes.empty() && bytes[0] == svc::media::kVideoKind) {
        ++v.video_frames;
        continue;
      }
      auto m = svc::dec(bytes);
      if (!m) continue;
      if (auto* d = std::get_if<svc::msg::Data>(&*m))
        if (auto* a = std::get_if<data::RtcAnswer>(&d->data)) v.answers.push_back(*a);
    }
  }
  bool until(Viewer& v, const std::function<bool()>& pred) {
    return eventually([&] {
      pump(v);
      return pred();
    });
  }
  bool logged(std::string_view text) { return logged_count(text) > 0; }
  int logged_count(std::string_view text) {
    int n = 0;
    for (auto* c : {capture.get(), handler_logs.get()})
      for (const auto& l : c->lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  data::RtcOffer offer_of(quillory_testing::WebrtcBrowser& b) {
    return data::RtcOffer{.sdp = b.offer(), .stun = {std::string("stun:") + kRelayIp + ":3478"}};
  }

  Harness h;
  FakeHostEnv env{h.runtime};
  std::shared_ptr<quillory_core::connection::node::Node> host_node;
  rt::Task<void> loop;
  std::unique_ptr<quillory_testing::StunDouble> stun;
  std::unique_ptr<quillory_testing::RtpSource> source;
  std::atomic<int> key_frames_asked{0};
  uinput::RecordingDevices desk;
  uinput::RecordingDevices pads;
  quillory_testing::TempDir saves;
  std::shared_ptr<quillory_testing::LogCapture> capture = quillory_testing::capture_logs("quillory_app::host::webrtc");
  std::shared_ptr<quillory_testing::LogCapture> handler_logs =
      quillory_testing::capture_logs("quillory_app::host::handlers");
};

TEST_F(BrowserViewer, TheBrowserTakesTheVideoOffTheSessionAndItsInputAndKeyFrameRequestsComeBack) {
  auto v = connect();
  // Before the browser: the video goes through the session.
  ASSERT_TRUE(until(*v, [&] { return v->video_frames > 0; }));

  auto browser = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(browser) << browser.error();
  data(*v, offer_of(**browser));
  ASSERT_TRUE(until(*v, [&] { return !v->answers.empty(); }));
  const data::RtcAnswer answer = v->answers[0];
  ASSERT_EQ(answer.error, "");
  EXPECT_NE(answer.sdp.find(std::string(" ") + kPublicIp + " "), std::string::npos) << answer.sdp;
  EXPECT_NE(answer.sdp.find("typ srflx"), std::string::npos);
  ASSERT_TRUE((*browser)->answer(answer.sdp));

  // Going live asks the session for a key frame; the browser decodes from it.
  ASSERT_TRUE(eventually([&] { return (*browser)->frames() >= 30; }))
      << "packets " << (*browser)->video_packets() << ", key frames asked " << key_frames_asked.load();
  EXPECT_GE(key_frames_asked.load(), 1);
  // While live, no video goes into the session.
  pump(*v);
  const int before = v->video_frames;
  const int frames = (*browser)->frames();
  ASSERT_TRUE(until(*v, [&] { return (*browser)->frames() >= frames + 30; }));
  EXPECT_EQ(v->video_frames, before);

  // The data channel carries input into the session's input handler.
  ASSERT_TRUE(eventually([&] { return (*browser)->channel_open(); }));
  ASSERT_TRUE((*browser)->send_text(svc::to_json(svc::msg::Input{ev::Key{30, true}})));
  ASSERT_TRUE((*browser)->send_text(svc::to_json(svc::msg::Input{ev::Key{30, false}})));
  EXPECT_TRUE(eventually([&] {
    int keys = 0;
    for (const Call& c : desk.calls()) {
      if (c.kind != Call::Write) continue;
      std::vector<input_event> raw(c.bytes.size() / sizeof(input_event));
      std::memcpy(raw.data(), c.bytes.data(), raw.size() * sizeof(input_event));
      for (const auto& e : raw) keys += e.type == EV_KEY && e.code == 30 ? 1 : 0;
    }
    return keys == 2;
  }));

  // A key-frame request from the browser brings a key frame.
  const int keys = (*browser)->key_frames();
  const int asked = key_frames_asked.load();
  (*browser)->request_key_frame();
  EXPECT_TRUE(eventually([&] { return key_frames_asked.load() > asked; }));
  EXPECT_TRUE(eventually([&] { return (*browser)->key_frames() > keys; }));
}

TEST_F(BrowserViewer, OffersInsideTwoSecondsAreIgnoredAndALaterOneReplacesThePeer) {
  auto v = connect();
  auto first = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(first) << first.error();
  data(*v, offer_of(**first));
  ASSERT_TRUE(until(*v, [&] { return v->answers.size() == 1; }));
  ASSERT_TRUE((*first)->answer(v->answers[0].sdp));
  ASSERT_TRUE(eventually([&] { return (*first)->frames() >= 30; }))
      << "packets " << (*first)->video_packets() << ", key frames asked " << key_frames_asked.load();

  // 1.5 s later: ignored, with no answer.
  auto second = quillory_testing::WebrtcBrowser::create();
  ASSERT_TRUE(second) << second.error();
  env.manual.advance(1500ms);
  data(*v, offer_of(**second));
  ASSERT_TRUE(eventually([&] { return logged("webrtc: an offer too soon after the last one, ignored"); }));
  // 2 s after the first: answered, and the first connection ends.
  env.manual.advance(500ms);
  data(*v, offer_of(**second));
  ASSERT_TRUE(until(*v, [&] { return v->answers.size() == 2; }));
  EXPECT_EQ(logged_count("webrtc: a browser offer came in"), 3);
  EXPECT_EQ(logged_count("webrtc: answered a browser offer"), 2);
  EXPECT_TRUE(eventually([&] { return logged("webrtc: the direct path changed (live: false)"); }));
  ASSERT_TRUE((*second)->answer(v->answers[1].sdp));
  ASSERT_TRUE(eventually([&] { return (*second)->frames() >= 30; }))
      << "packets " << (*second)->video_packets() << ", key frames asked " << key_frames_asked.load();
  const int first_frames = (*first)->frames();
  const int second_frames = (*second)->frames();
  ASSERT_TRUE(eventually([&] { return (*second)->frames() >= second_frames + 30; }));
  EXPECT_LE((*first)->frames(), first_frames + 1);
}

TEST_F(BrowserViewer, AnOfferThatCannotBeAnsweredGetsTheReason) {
  auto v = connect();
  data(*v, data::RtcOffer{.sdp = "not an offer", .stun = {}});
  ASSERT_TRUE(until(*v, [&] { return v->answers.size() == 1; }));
  EXPECT_EQ(v->answers[0].sdp, "");
  EXPECT_EQ(v->answers[0].error.rfind("bad offer: ", 0), 0u) << v->answers[0].error;
}

}  // namespace
}  // namespace quillory::host::handlers
