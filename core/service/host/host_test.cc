// The receive loop over real node sessions on loopback: a host node serving
// one session with serve_with, a viewer node sending raw payloads.

#include "base/short_names.h"
#include "core/service/host/host.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/connection/test_support.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "testing/eventually.h"

namespace quillory_core::service::host {
namespace {

using namespace std::chrono_literals;
using connection::session::Session;
using connection::test_support::Harness;
using connection::test_support::loopback;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 10s, 1ms); }

// What the handlers saw, from the loop's task.
struct Seen {
  std::mutex mu;
  std::vector<Endpoint> streams;
  std::vector<wire::InputEvent> inputs;
  std::vector<std::string> chats;
  std::vector<std::vector<std::uint16_t>> nacks;
  std::vector<std::optional<Bytes>> camera;
  int heard_nothing = 0;
};

struct Served {
  Harness h;
  std::shared_ptr<connection::node::Node> host = h.bind({}, false);
  std::shared_ptr<connection::node::Node> viewer = h.bind({}, false);
  std::optional<Session> viewer_s;
  std::optional<Session> host_s;
  rt::ManualClock clock;
  Seen seen;
  rt::Task<void> loop;
  rt::Sender<wire::DataMsg> outbox_tx;
  rt::Sender<wire::StreamReq> restream_tx;
  rt::Sender<Bytes> browser_tx;
  std::shared_ptr<rt::Notify> stream_gate;  // when set, on_stream waits for it
  std::atomic<int> streams_entered{0};

  std::mutex caps_mu;
  std::string caps_thread;  // guarded by caps_mu: the thread that answered the last QueryStreamCaps

  explicit Served(bool gated_stream = false) {
    if (gated_stream) stream_gate = std::make_shared<rt::Notify>();
    auto connected = h.runtime.block_on(viewer->connect_direct_with(loopback(host->local_addr()->port()), {}, true));
    if (!connected) throw std::runtime_error("connect failed");
    viewer_s.emplace(std::move(*connected));
    auto offer = h.runtime.block_on(host->next_incoming());
    host_s.emplace(std::move(*std::move(*offer).accept()));

    DataHandlers handlers;
    handlers.on_chat = [this](std::string text) { std::lock_guard l(seen.mu); seen.chats.push_back(std::move(text)); };
    handlers.on_nack = [this](std::vector<std::uint16_t> s) { std::lock_guard l(seen.mu); seen.nacks.push_back(std::move(s)); };
    handlers.on_camera = [this](std::optional<Bytes> f) { std::lock_guard l(seen.mu); seen.camera.push_back(std::move(f)); };
    handlers.stream_caps = [this] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard l(caps_mu);
      caps_thread = name;
      return DataHandlers::default_stream_caps();
    };
    auto [otx, orx] = rt::Channel<wire::DataMsg>::bounded(256);
    auto [rtx, rrx] = rt::Channel<wire::StreamReq>::bounded(4);
    auto [btx, brx] = rt::Channel<Bytes>::bounded(256);
    outbox_tx = std::move(otx);
    restream_tx = std::move(rtx);
    browser_tx = std::move(btx);
    handlers.outbox = std::move(orx);
    handlers.restream_requests = std::move(rrx);
    handlers.browser_frames = std::move(brx);
    OnStream on_stream = [this](wire::StreamReq, Endpoint peer) -> asio::awaitable<void> {
      ++streams_entered;
      if (stream_gate) co_await stream_gate->notified();
      std::lock_guard l(seen.mu);
      seen.streams.push_back(peer);
    };
    OnInput on_input = [this](wire::InputEvent e) { std::lock_guard l(seen.mu); seen.inputs.push_back(std::move(e)); };
    loop = rt::spawn(h.runtime, serve_with(*host_s, std::move(on_stream), std::move(on_input), std::move(handlers), clock),
                     "serve");
  }
  ~Served() {
    if (loop) (void)h.runtime.block_on(loop.stop());
  }

  void send_raw(Bytes b) {
    auto sent = h.runtime.block_on(viewer_s->send_owned(std::move(b)));
    EXPECT_TRUE(sent);
  }
  void send(Message m) { send_raw(into_frame(std::move(m))); }
  // The next message the viewer receives that is not a Data message.
  std::optional<Message> next_reply() {
    for (;;) {
      auto got = h.runtime.block_on(rt::timeout(10s, viewer_s->recv()));
      if (!got || !*got) return std::nullopt;
      auto m = dec(**got);
      if (m && !std::holds_alternative<msg::Data>(*m)) return m;
    }
  }
  bool ended() { return loop.is_finished(); }
  // Waits until the loop sleeps on its silence deadline at `deadline`.
  bool parked_until(rt::Clock::time_point deadline) {
    return eventually([&] { return clock.next_deadline() == deadline; });
  }
};

template <class T>
bool is(const std::optional<Message>& m) {
  return m && std::holds_alternative<T>(*m);
}

TEST(ServeWith, AnswersPingQueriesAndStartStream) {
  Served s;
  s.send(msg::Ping{});
  EXPECT_TRUE(is<msg::Pong>(s.next_reply()));
  s.send(msg::QueryWindows{});
  auto windows = s.next_reply();
  ASSERT_TRUE(is<msg::Windows>(windows));
  EXPECT_TRUE(std::get<msg::Windows>(*windows).windows.empty());
  s.send(msg::QueryStreamCaps{});
  auto caps = s.next_reply();
  ASSERT_TRUE(is<msg::StreamCaps>(caps));
  EXPECT_EQ(std::get<msg::StreamCaps>(*caps).caps, DataHandlers::default_stream_caps());
  {
    std::lock_guard l(s.caps_mu);
    EXPECT_EQ(s.caps_thread.rfind("conn-b", 0), 0u) << s.caps_thread;  // the blocking pool, not a worker
  }
  s.send(msg::StartStream{wire::StreamReq{.port = 5000, .codec = "h264", .encoder = "auto"}});
  EXPECT_TRUE(is<msg::Ok>(s.next_reply()));
  {
    std::lock_guard l(s.seen.mu);
    ASSERT_EQ(s.seen.streams.size(), 1u);
    EXPECT_EQ(s.seen.streams[0].port(), s.viewer->local_addr()->port());
  }
  // Routed data, input, and what the host ignores.
  s.send(msg::Data{wire::data::Chat{"hi"}});
  s.send(msg::Data{wire::data::RtcAnswer{}});
  s.send(msg::Input{wire::InputEvent{wire::event::Key{30, true}}});
  s.send(msg::Pong{});
  s.send(msg::Ping{});
  EXPECT_TRUE(is<msg::Pong>(s.next_reply()));
  std::lock_guard l(s.seen.mu);
  EXPECT_EQ(s.seen.chats, std::vector<std::string>{"hi"});
  EXPECT_EQ(s.seen.inputs.size(), 1u);
}

TEST(ServeWith, KeepAliveKeepsTheSessionAndSixSecondsOfSilenceEndIt) {
  Served s;
  auto t0 = s.clock.now();
  ASSERT_TRUE(s.parked_until(t0 + 6s));
  for (int round = 0; round < 3; ++round) {
    s.clock.advance(5900ms);
    s.send(msg::Ping{});
    ASSERT_TRUE(is<msg::Pong>(s.next_reply()));
    ASSERT_TRUE(s.parked_until(s.clock.now() + 6s));
    EXPECT_FALSE(s.ended());
  }
  s.clock.advance(6s);
  EXPECT_TRUE(s.h.runtime.block_on(s.loop.join()));
}

TEST(ServeWith, ALongHandlerDoesNotEndASessionThatKeepsSending) {
  Served s(/*gated_stream=*/true);
  s.send(msg::StartStream{wire::StreamReq{.port = 5000, .codec = "h264", .encoder = "auto"}});
  ASSERT_TRUE(eventually([&] { return s.streams_entered.load() == 1; }));  // the handler blocks now
  for (int i = 0; i < 4; ++i) {  // 8 s in the handler; the viewer's keep-alive every 2 s
    s.clock.advance(2s);
    s.send(msg::Ping{});
  }
  ASSERT_TRUE(eventually([&] { return s.host_s->datagram_waiting(); }));
  s.stream_gate->notify_one();
  EXPECT_TRUE(is<msg::Ok>(s.next_reply()));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(is<msg::Pong>(s.next_reply()));
  EXPECT_FALSE(s.ended());
  s.send(msg::Ping{});
  EXPECT_TRUE(is<msg::Pong>(s.next_reply()));
}

TEST(ServeWith, ByeEndsTheLoopWithoutAnAnswer) {
  Served s;
  s.send(msg::Bye{});
  EXPECT_TRUE(s.h.runtime.block_on(s.loop.join()));
  // The first payload the viewer gets is this marker: nothing came before it.
  ASSERT_TRUE(s.h.runtime.block_on(service::send(msg::Ok{}, *s.host_s)));
  EXPECT_TRUE(is<msg::Ok>(s.next_reply()));
}

TEST(ServeWith, UndecodableAndOneByteFiveAreIgnoredButHeard) {
  Served s;
  const auto t0 = s.clock.now();
  ASSERT_TRUE(s.parked_until(t0 + 6s));
  const std::vector<Bytes> cases = {Bytes{0x05}, Bytes{'{', 'x'}, Bytes{6, 1, 2}};
  for (const auto& payload : cases) {
    s.clock.advance(5900ms);
    s.send_raw(payload);
    ASSERT_TRUE(s.parked_until(s.clock.now() + 6s)) << int(payload[0]);
  }
  s.send_raw(Bytes{5, 9, 8});  // a camera frame
  s.send(msg::Data{wire::data::CameraEnd{}});
  s.send(msg::Ping{});
  EXPECT_TRUE(is<msg::Pong>(s.next_reply()));
  std::lock_guard l(s.seen.mu);
  EXPECT_EQ(s.seen.camera, (std::vector<std::optional<Bytes>>{Bytes{9, 8}, std::nullopt}));
}

TEST(ServeWith, BrowserFramesCarryOnlyInputAndNack) {
  Served s;
  ASSERT_TRUE(s.browser_tx.try_send(into_frame(msg::Data{wire::data::MediaNack{{0, 7}}})));
  ASSERT_TRUE(s.browser_tx.try_send(into_frame(msg::Data{wire::data::Chat{"not here"}})));
  ASSERT_TRUE(s.browser_tx.try_send(Bytes{'?', '?'}));
  ASSERT_TRUE(s.browser_tx.try_send(into_frame(msg::Input{wire::InputEvent{wire::event::Key{1, false}}})));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(s.seen.mu);
    return s.seen.inputs.size() == 1;
  }));
  s.browser_tx = {};  // closing it only disables it
  s.outbox_tx = {};
  s.send(msg::Ping{});
  EXPECT_TRUE(is<msg::Pong>(s.next_reply()));
  std::lock_guard l(s.seen.mu);
  EXPECT_EQ(s.seen.nacks, (std::vector<std::vector<std::uint16_t>>{{0, 7}}));
  EXPECT_TRUE(s.seen.chats.empty());
}

TEST(ServeWith, RestreamCallsTheStreamHandlerWithoutOk) {
  Served s;
  ASSERT_TRUE(s.restream_tx.try_send(wire::StreamReq{.port = 1, .codec = "h264", .encoder = "auto"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(s.seen.mu);
    return s.seen.streams.size() == 1;
  }));
  s.send(msg::Ping{});
  EXPECT_TRUE(is<msg::Pong>(s.next_reply()));  // no Ok before it
}

TEST(ServeWith, AFullOutboxDoesNotStarveTheSession) {
  Served s;
  std::atomic<bool> stop{false};
  auto producer = rt::spawn(s.h.runtime, [](rt::Sender<wire::DataMsg> tx, std::atomic<bool>* stop) -> asio::awaitable<void> {
    while (!stop->load()) {
      wire::DataMsg item = wire::data::Chat{"flood"};
      const auto sent = co_await tx.send(std::move(item));
      (void)sent;
    }
  }(s.outbox_tx, &stop), "flood");
  ASSERT_TRUE(eventually([&] { return s.outbox_tx.is_closed() || !s.outbox_tx.try_send(wire::data::Chat{"x"}); }));
  for (int i = 0; i < 200; ++i) s.send(msg::Input{wire::InputEvent{wire::event::Key{std::uint32_t(i), true}}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(s.seen.mu);
    return s.seen.inputs.size() == 200;
  }));
  stop = true;
}

TEST(DispatchData, RoutesEachKindToItsSlot) {
  std::vector<std::string> calls;
  DataHandlers h;
  auto note = [&](const char* name) { return [&calls, name](auto&&...) { calls.emplace_back(name); }; };
  h.on_clipboard = note("clipboard");
  h.on_chat = note("chat");
  h.on_file = note("file");
  h.on_audio = note("audio");
  h.on_camera = note("camera");
  h.on_privacy = note("privacy");
  h.on_reverse = note("reverse");
  h.on_nack = note("nack");
  h.on_avatar = note("avatar");
  h.on_peer_name = note("peer_name");
  h.on_peer_id = note("peer_id");
  h.on_fs = note("fs");
  h.on_stats = note("stats");
  h.on_screenshot = note("screenshot");
  h.on_rtc_offer = note("rtc_offer");
  h.on_agent_claim = note("agent_claim");
  h.on_annot = note("annot");
  h.on_restart = note("restart");
  h.on_recording = note("recording");
  h.on_term = note("term");
  h.on_clip = note("clip");
  h.on_fwd = note("fwd");
  using namespace wire::data;
  const std::vector<std::pair<wire::DataMsg, std::string>> cases = {
      {Clipboard{"x"}, "clipboard"}, {Chat{"x"}, "chat"}, {FileBegin{}, "file"}, {FileChunk{}, "file"},
      {FileEnd{}, "file"}, {Audio{}, "audio"}, {AudioEnd{}, "audio"}, {Stats{R"({"kbps":5})"}, "stats"},
      {Stats{"not json"}, ""}, {ReverseRequest{}, "reverse"}, {MediaNack{}, "nack"}, {Avatar{}, "avatar"},
      {FsList{}, "fs"}, {FsGet{}, "fs"}, {BoxList{}, "fs"}, {BoxGet{}, "fs"}, {FileResend{}, "fs"},
      {FileAck{}, "fs"}, {PeerName{}, "peer_name"}, {PeerId{}, "peer_id"}, {ScreenshotReq{}, "screenshot"},
      {CameraEnd{}, "camera"}, {Privacy{}, "privacy"}, {RtcOffer{}, "rtc_offer"}, {AgentClaim{}, "agent_claim"},
      {AnnotStroke{}, "annot"}, {AnnotUndo{}, "annot"}, {AnnotClear{}, "annot"}, {AnnotFade{}, "annot"},
      {RestartHost{}, "restart"}, {Recording{}, "recording"}, {TermOpen{}, "term"}, {TermData{}, "term"},
      {TermAck{}, "term"}, {TermResize{}, "term"}, {TermClose{}, "term"}, {ClipWatch{}, "clip"},
      {ClipOffer{}, "clip"}, {ClipGet{}, "clip"}, {ClipDone{}, "clip"}, {DropFiles{}, "clip"},
      {DragOut{}, "clip"}, {DragEnd{}, "clip"}, {FwdOpen{}, "fwd"}, {FwdData{}, "fwd"}, {FwdAck{}, "fwd"},
      {FwdClose{}, "fwd"}, {SessionPolicy{}, ""}, {DisplayRotation{}, ""}, {FsEntries{}, ""},
      {CursorPos{}, ""}, {CursorShape{}, ""}, {CursorHidden{}, ""}, {Rumble{}, ""}, {ScreenshotBegin{}, ""},
      {ScreenshotChunk{}, ""}, {HostRate{}, ""}, {MicWanted{}, ""}, {CameraWanted{}, ""}, {FileBin{}, ""},
      {RtcAnswer{}, ""}, {AgentClaimed{}, ""}, {RestartAck{}, ""}, {DragOffer{}, ""}};
  for (const auto& [msg, slot] : cases) {
    calls.clear();
    dispatch_data(h, msg);
    EXPECT_EQ(calls, slot.empty() ? std::vector<std::string>{} : std::vector<std::string>{slot})
        << "kind " << msg.index();
  }
}

}  // namespace
}  // namespace quillory_core::service::host
