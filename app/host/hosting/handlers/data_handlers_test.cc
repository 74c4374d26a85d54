// The data handlers of hosted sessions end to end: a host node runs the
// incoming-session loop with a test HostEnv and the handlers over recording
// input devices; viewers connect with the peer node, give the session
// password and send input and data messages over the real session.

#include "app/host/hosting/handlers/data_handlers.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/annot/annot.h"
#include "app/host/connections/connections.h"
#include "app/host/hosting/admission.h"
#include "app/host/hosting/privacy/backend/guard.h"
#include "app/shared/account/account.h"
#include "app/shared/files/save.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/viewer/auth/viewer.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/forward/forward.h"
#include "core/forward/tcp_io.h"
#include "core/input/gamepad.h"
#include "core/input/recording_device.h"
#include "core/service/client.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/node_transport.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/spool_check.h"
#include "testing/host_env.h"
#include "testing/log_capture.h"
#include "testing/tcp.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::host::handlers {
namespace {

namespace svc = quillory_core::service;
namespace data = wire::data;
namespace ev = wire::event;
namespace uinput = quillory_core::input::uinput;
namespace types = quillory_core::input::types;
namespace forward = quillory_core::forward;
using namespace std::chrono_literals;
using quillory_core::connection::test_support::Harness;
using quillory_testing::host_env::FakeHostEnv;
using quillory_testing::host_env::Viewer;
using Call = uinput::RecordingDevices::Call;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 20s, 1ms); }

// One input event as the devices got it.
struct Ev {
  std::size_t device;
  std::uint16_t type, code;
  std::int32_t value;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.device << ":" << e.type << "," << e.code << "," << e.value << "}";
}

// The events written to the recording files, reports left out.
std::vector<Ev> written(const std::vector<Call>& calls) {
  std::vector<Ev> out;
  for (const Call& c : calls) {
    if (c.kind != Call::Write) continue;
    std::vector<input_event> raw(c.bytes.size() / sizeof(input_event));
    std::memcpy(raw.data(), c.bytes.data(), raw.size() * sizeof(input_event));
    for (const auto& e : raw)
      if (e.type != EV_SYN) out.push_back({c.device, e.type, e.code, e.value});
  }
  return out;
}
std::vector<Ev> keys(const std::vector<Call>& calls) {
  std::vector<Ev> out;
  for (const Ev& e : written(calls))
    if (e.type == EV_KEY) out.push_back(e);
  return out;
}
int count(const std::vector<Call>& calls, Call::Kind kind) {
  int n = 0;
  for (const Call& c : calls) n += c.kind == kind ? 1 : 0;
  return n;
}
// The pads made, by their uinput names, in order.
std::vector<std::string> pads_made(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) {
    if (c.kind != Call::IoctlPayload || c.request != UI_DEV_SETUP) continue;
    uinput_setup s{};
    std::memcpy(&s, c.bytes.data(), sizeof s);
    out.emplace_back(s.name);
  }
  return out;
}

// What the handlers told the rest of the app, recorded.
struct Record {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
  std::vector<std::pair<std::uint64_t, bool>> privacy;      // guarded by mu
  std::vector<std::pair<std::uint64_t, bool>> audits;       // guarded by mu
  std::vector<std::uint64_t> let_go;                        // guarded by mu
  std::vector<std::size_t> presses;    // device calls before each note_press; guarded by mu
  std::vector<std::string> clipboard;  // guarded by mu
  int chats_noticed = 0;               // guarded by mu
  int key_frames = 0;                  // guarded by mu
  bool encoder_forces = false;         // the hook's answer: an in-process encoder took it; guarded by mu
  int inputs_made = 0;                 // guarded by mu
  int players_started = 0;             // guarded by mu

  std::vector<std::string> named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [n, j] : events)
      if (n == name) out.push_back(j);
    return out;
  }
  template <class T>
  T get(T Record::*member) {
    std::lock_guard lock(mu);
    return this->*member;
  }
};

class DataHandlersSession : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app_state.one_time_password.set("ab12-cd34");
    env.on_window = [this](std::uint64_t id) { env.respond(id, {.allowed = true}); };
    host_node = h.bind({}, false);
    auto [rtx, rrx] = rt::Channel<wire::StreamReq>::bounded(8);
    restreams = std::move(rrx);
    auto [ntx, nrx] = rt::Channel<media_packets::NackList>::unbounded();
    nacks = std::move(nrx);
    IncomingEnv ie{.state = &env.app_state,
                   .runtime = &h.runtime,
                   .device_name = "host",
                   .relay_ip = {},
                   .make_on_stream = [this](StreamContext ctx) { return stream_handler(std::move(ctx)); },
                   .clock = &env.manual,
                   .host_env = &env,
                   .inject_input = {},
                   .make_data_handlers =
                       [this, restream_tx = rtx, nack_tx = ntx](const SessionWiring& w) {
                         // The retransmit channel and the restream queue are the test's, so
                         // what the handlers offered is read right after they ran.
                         {
                           std::lock_guard lock(w.stream->retransmit_slot->mu);
                           w.stream->retransmit_slot->value = nack_tx;
                         }
                         {
                           std::lock_guard lock(rec.mu);
                           parity = w.stream->parity;
                           current_request = w.stream->current_request;
                           retransmit_slot = w.stream->retransmit_slot;
                         }
                         SessionWiring mine = w;
                         mine.restream = restream_tx;
                         return make_data_handlers(mine, services());
                       }};
    loop = rt::spawn(h.runtime, incoming_loop(host_node, std::move(ie)), "incoming");
  }
  void TearDown() override { stop_host(); }
  // Ends the loop and every session task (and with them their input back-ends),
  // then waits for the sessions' privacy state watches: on an X desktop each
  // one probes the display from a thread of its own, which must be done
  // before a test's X server goes.
  void stop_host() {
    quillory_testing::host_env::stop_incoming(h.runtime, loop, env.app_state);
    EXPECT_TRUE(eventually([&] { return env.privacy().threads_running() == 0; }));
  }

  // The stream start of these tests: keeps each request as the running one
  // and, as the real start does, points the session's key-frame hook at its
  // encoder (here: a count, and the answer the test set).
  StreamHandler stream_handler(StreamContext ctx) {
    {
      std::lock_guard lock(ctx.key_frame->mu);
      ctx.key_frame->value = [this] {
        std::lock_guard rec_lock(rec.mu);
        ++rec.key_frames;
        return rec.encoder_forces;
      };
    }
    auto slot = ctx.current_request;
    return [slot](wire::StreamReq req, svc::host::Endpoint) -> boost::asio::awaitable<void> {
      std::lock_guard lock(slot->mu);
      slot->value = std::move(req);
      co_return;
    };
  }

  DataServices services() {
    DataServices s;
    s.make_desktop_input = [this]() -> DesktopInputResult {
      {
        std::lock_guard lock(rec.mu);
        ++rec.inputs_made;
      }
      if (fail_input)
        return std::unexpected(
            uinput::OpenError{std::make_error_code(std::errc::permission_denied), "no devices here"});
      if (real_input) return uinput::DesktopInput::create();
      return uinput::DesktopInput::create(
          {.path = "/run/test/uinput", .devices = &desk, .pause = [](auto) {}});
    };
    s.make_pad = [this](types::GamepadKind k, types::EmulationTarget t) {
      return types::create_virtual_pad_target(k, t, {.devices = &pads});
    };
    s.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(rec.mu);
      rec.events.emplace_back(std::string(name), std::move(payload));
    };
    s.notify_chat = [this] {
      std::lock_guard lock(rec.mu);
      ++rec.chats_noticed;
    };
    s.note_clipboard_text = [this](const std::string& text) {
      std::lock_guard lock(rec.mu);
      rec.clipboard.push_back(text);
    };
    if (!real_privacy) {
      s.privacy_set = [this](std::uint64_t sid, bool on) {
        std::lock_guard lock(rec.mu);
        rec.privacy.emplace_back(sid, on);
      };
      s.privacy_let_go = [this](std::uint64_t sid) {
        std::lock_guard lock(rec.mu);
        rec.let_go.push_back(sid);
      };
    }
    s.audit_privacy = [this](std::uint64_t sid, bool on) {
      std::lock_guard lock(rec.mu);
      rec.audits.emplace_back(sid, on);
    };
    s.note_press = [this] {
      const std::size_t before = desk.calls().size();
      std::lock_guard lock(rec.mu);
      rec.presses.push_back(before);
    };
    s.spawn_audio_player = [this]() -> std::optional<audio_io::AudioPlayer> {
      std::lock_guard lock(rec.mu);
      ++rec.players_started;
      return std::nullopt;  // no player in tests
    };
    s.save_dir = saves.path();
    s.spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()};
    s.fs_secrets = std::vector<std::string>{".ssh"};
    s.fs_jail = [home = home.path()] { return fs_browse::HomeJail::at(home); };
    // One forwarded service, "echo": each connection to it is a loopback
    // pair whose far end the test holds.
    s.forward_connect = [this](std::string service)
        -> boost::asio::awaitable<std::expected<std::unique_ptr<forward::Io>, std::string>> {
      if (service != "echo") co_return std::unexpected(std::string("unknown"));
      auto pair = quillory_testing::tcp_pair(co_await boost::asio::this_coro::executor);
      {
        std::lock_guard lock(rec.mu);
        service_ends.push_back(std::move(pair.test));
      }
      co_return forward::tcp_io(std::move(pair.engine));
    };
    return s;
  }

  // A viewer that connects, gives the password and is admitted; its sid.
  std::unique_ptr<Viewer> connect() {
    auto v = std::make_unique<Viewer>();
    (void)quillory_testing::host_env::connect_viewer(h, *host_node, *v, "ab12-cd34");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(env.app_state.connections_mu);
      if (env.app_state.connections.empty()) return false;
      sid = env.app_state.connections.rbegin()->first;
      peer = env.app_state.connections.rbegin()->second.peer;
      return true;
    }));
    // The connection is entered before its handlers are made: wait for them too.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(rec.mu);
      return current_request != nullptr;
    }));
    return v;
  }
  void send(Viewer& v, svc::Message m) {
    ASSERT_TRUE(h.runtime.block_on(v.t->send(svc::into_frame(std::move(m)))));
  }
  // Starts the viewer's stream with `req` and waits until the session's
  // handlers hold that request.
  void start_stream(Viewer& v, const wire::StreamReq& req) {
    send(v, svc::msg::StartStream{req});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(current_request->mu);
      return current_request->value == req;
    }));
  }
  void input(Viewer& v, wire::InputEvent e) { send(v, svc::msg::Input{std::move(e)}); }
  void data(Viewer& v, wire::DataMsg m) { send(v, svc::msg::Data{std::move(m)}); }
  // Everything sent before has been handled once this returns: the session
  // is read in order, and a chat line's event comes from its handler.
  void sync(Viewer& v) {
    const std::string mark = "sync " + std::to_string(++syncs);
    data(v, data::Chat{mark});
    ASSERT_TRUE(eventually([&] {
      for (const auto& j : rec.named("host-chat"))
        if (j.find(mark) != std::string::npos) return true;
      return false;
    }));
  }
  // The next data message of type T the viewer gets (others are skipped).
  template <class T>
  std::optional<T> next_data(Viewer& v) {
    for (;;) {
      auto got = h.runtime.block_on(rt::timeout(20s, v.session->recv()));
      if (!got || !*got) return std::nullopt;
      auto m = svc::dec(**got);
      if (!m) continue;
      if (auto* d = std::get_if<svc::msg::Data>(&*m))
        if (auto* x = std::get_if<T>(&d->data)) return *x;
    }
  }
  // The next SessionPolicy with this view-only flag (earlier ones skipped).
  void policy_with(Viewer& v, bool view_only) {
    for (;;) {
      auto p = next_data<data::SessionPolicy>(v);
      ASSERT_TRUE(p);
      if (p->view_only == view_only) return;
    }
  }
  void view_only(bool on) { ASSERT_TRUE(connections::set_view_only(env.app_state, env.preauth(), sid, on)); }
  std::vector<media_packets::NackList> take_nacks() {
    std::vector<media_packets::NackList> out;
    while (auto l = nacks.try_recv()) out.push_back(std::move(*l));
    return out;
  }
  std::vector<wire::StreamReq> take_restreams() {
    std::vector<wire::StreamReq> out;
    while (auto r = restreams.try_recv()) out.push_back(std::move(*r));
    return out;
  }

  Harness h;
  // A real privacy run's guard is the app: this program has no guard mode.
  FakeHostEnv env{h.runtime, {.guard_program = QUILLORY_APP_EXE}};
  std::shared_ptr<quillory_core::connection::node::Node> host_node;
  rt::Task<void> loop;
  uinput::RecordingDevices desk;
  uinput::RecordingDevices pads;
  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
  quillory_testing::TempDir home;  // the file browser's
  Record rec;
  std::vector<quillory_base::proc::Fd> service_ends;  // the forwarded service's ends; guarded by rec.mu
  std::atomic<bool> fail_input{false};
  std::atomic<bool> real_input{false};  // the app's own desktop input
  std::atomic<bool> real_privacy{false};  // the app's own privacy screen
  rt::Receiver<wire::StreamReq> restreams;
  rt::Receiver<media_packets::NackList> nacks;
  // The session's, set under rec.mu as its handlers are made; connect() waits for them.
  std::shared_ptr<media_packets::ParityValue> parity;
  std::shared_ptr<state::Locked<std::optional<wire::StreamReq>>> current_request;
  std::shared_ptr<media_packets::RetransmitSlot> retransmit_slot;
  std::uint64_t sid = 0;
  std::string peer;
  int syncs = 0;
};

constexpr std::uint16_t kKeyA = 30, kKeyB = 48;
// The desktop input's files in the order it makes them: pointer, mouse, keyboard.
constexpr std::size_t kMouse = 1, kKeyboard = 2;

wire::StreamReq request(std::uint16_t port, bool game_mode = false,
                        wire::LossRecovery recovery = wire::LossRecovery::Normal) {
  wire::StreamReq r;
  r.port = port;
  r.codec = "h264";
  r.encoder = "auto";
  r.game_mode = game_mode;
  r.loss_recovery = recovery;
  return r;
}

TEST_F(DataHandlersSession, ViewOnlyReleasesWhatIsHeldOnceAndControlComesBackOnTheSameDevices) {
  auto v = connect();
  input(*v, ev::Key{.code = kKeyA, .down = true});
  input(*v, ev::PointerButton{.button = 0, .down = true});
  input(*v, ev::GamepadSlot{.slot = 1,
                            .kind = types::GamepadKind::Xbox,
                            .target = types::EmulationTarget::Auto,
                            .state = {.buttons = 1, .left_x = 500}});
  sync(*v);
  ASSERT_EQ(count(desk.calls(), Call::Open), 3) << "pointer, mouse and keyboard, made on the first event";
  const auto held = keys(desk.calls());
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].code, kKeyA);
  EXPECT_EQ(held[1].code, BTN_LEFT);
  ASSERT_EQ(pads_made(pads.calls()).size(), 1u);
  desk.clear();
  pads.clear();

  // Control goes: one release of everything, whatever comes after.
  view_only(true);
  policy_with(*v, true);
  input(*v, ev::Key{.code = kKeyB, .down = true});
  input(*v, ev::PointerMotion{.x = 0.5, .y = 0.5});
  ASSERT_TRUE(env.manual.wait_for_timers(1));
  env.manual.advance(kPolicyInterval);  // a policy tick without control
  policy_with(*v, true);
  sync(*v);
  EXPECT_EQ(keys(desk.calls()),
            (std::vector<Ev>{{kMouse, EV_KEY, BTN_LEFT, 0}, {kKeyboard, EV_KEY, kKeyA, 0}}))
      << "buttons first, then keys, each released once; the view-only key never went down";
  EXPECT_EQ(written(desk.calls()).size(), 2u) << "no motion while view-only";
  EXPECT_EQ(rec.get(&Record::let_go), (std::vector<std::uint64_t>{sid}));
  const auto neutral = written(pads.calls());
  ASSERT_FALSE(neutral.empty());
  for (const Ev& e : neutral) EXPECT_EQ(e.value, 0) << e;
  const std::size_t pad_writes = count(pads.calls(), Call::Write);

  // Control comes back: injection on the same devices, and the next loss releases again.
  view_only(false);
  policy_with(*v, false);
  input(*v, ev::Key{.code = kKeyB, .down = true});
  sync(*v);
  EXPECT_EQ(count(desk.calls(), Call::Open), 0) << "no second desktop input";
  EXPECT_EQ(rec.get(&Record::inputs_made), 1);
  EXPECT_EQ(keys(desk.calls()).back(), (Ev{kKeyboard, EV_KEY, kKeyB, 1}));
  EXPECT_EQ(count(pads.calls(), Call::Write), static_cast<int>(pad_writes)) << "pads left alone";
  view_only(true);
  ASSERT_TRUE(eventually([&] { return rec.get(&Record::let_go).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return keys(desk.calls()).back() == Ev{kKeyboard, EV_KEY, kKeyB, 0}; }));
}

TEST_F(DataHandlersSession, PadSlotsOverTheSession) {
  auto logs = quillory_testing::capture_logs("quillory::host::gamepads");
  auto forwards = [&] {
    int n = 0;
    for (const auto& l : logs->lines())
      n += (l.starts_with("rumble: DS4 notifier thread started") || l.starts_with("rumble: pad has NO")) ? 1
                                                                                                         : 0;
    return n;
  };
  auto v = connect();
  logs->take();
  auto slot = [](std::uint8_t s, types::EmulationTarget t) {
    return ev::GamepadSlot{.slot = s, .kind = types::GamepadKind::Xbox, .target = t, .state = {.buttons = 2}};
  };
  input(*v, slot(4, types::EmulationTarget::Auto));
  sync(*v);
  EXPECT_TRUE(pads_made(pads.calls()).empty()) << "slot 4 does not exist";

  input(*v, slot(3, types::EmulationTarget::Auto));
  input(*v, slot(3, types::EmulationTarget::Xbox360));  // the same layout: the same pad
  sync(*v);
  EXPECT_EQ(pads_made(pads.calls()), (std::vector<std::string>{uinput::kXboxPadName}));
  EXPECT_EQ(forwards(), 1);

  input(*v, slot(3, types::EmulationTarget::Ds4));  // another layout: a new pad and forwarder
  sync(*v);
  EXPECT_EQ(pads_made(pads.calls()), (std::vector<std::string>{uinput::kXboxPadName, uinput::kDs4PadName}));
  EXPECT_TRUE(eventually([&] { return count(pads.calls(), Call::Close) == 1; }))
      << "the Xbox pad of slot 3 went";
  EXPECT_EQ(forwards(), 2);

  // A state without a slot: an Xbox pad in slot 0, without a forwarder, kept by a slot-0 Xbox state.
  input(*v, ev::Gamepad{.state = {.buttons = 4}});
  input(*v, slot(0, types::EmulationTarget::Xbox360));
  sync(*v);
  EXPECT_EQ(pads_made(pads.calls()),
            (std::vector<std::string>{uinput::kXboxPadName, uinput::kDs4PadName, uinput::kXboxPadName}));
  EXPECT_EQ(forwards(), 2);
  EXPECT_EQ(count(desk.calls(), Call::Open), 0) << "pads need no desktop input";
}

TEST_F(DataHandlersSession, NotePressComesBeforeAnInjectedPressOfButtonZeroOnly) {
  auto v = connect();
  input(*v, ev::PointerMotion{.x = 0.25, .y = 0.75});  // makes the desktop input
  sync(*v);
  input(*v, ev::PointerButton{.button = 0, .down = true});
  input(*v, ev::PointerButton{.button = 0, .down = false});
  input(*v, ev::PointerButton{.button = 1, .down = true});
  input(*v, ev::PointerButton{.button = 1, .down = false});
  input(*v, ev::Gesture{.kind = 1});
  sync(*v);
  const auto presses = rec.get(&Record::presses);
  ASSERT_EQ(presses.size(), 1u);
  const auto calls = desk.calls();
  std::vector<Call> before(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(presses[0]));
  EXPECT_TRUE(keys(before).empty()) << "noted before the press was written";
  EXPECT_EQ(keys(calls), (std::vector<Ev>{{kMouse, EV_KEY, BTN_LEFT, 1},
                                          {kMouse, EV_KEY, BTN_LEFT, 0},
                                          {kMouse, EV_KEY, BTN_RIGHT, 1},
                                          {kMouse, EV_KEY, BTN_RIGHT, 0}}));
}

TEST_F(DataHandlersSession, ADesktopInputThatCannotBeMadeIsTriedOnceAndLoggedOnce) {
  auto logs = quillory_testing::capture_logs("quillory_app::host::handlers");
  fail_input = true;
  auto v = connect();
  logs->take();
  input(*v, ev::Key{.code = kKeyA, .down = true});
  input(*v, ev::PointerMotion{.x = 0.5, .y = 0.5});
  input(*v, ev::Char{.ch = U'x'});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::inputs_made), 1);
  int warned = 0;
  for (const auto& l : logs->lines()) warned += l == "desktop input unavailable: no devices here" ? 1 : 0;
  EXPECT_EQ(warned, 1);
}

TEST_F(DataHandlersSession, TheChatLogKeepsTheNewest500Lines) {
  auto v = connect();
  for (int i = 0; i < 501; ++i) data(*v, data::Chat{"line " + std::to_string(i)});
  ASSERT_TRUE(eventually([&] { return rec.named("host-chat").size() == 501; }));
  EXPECT_EQ(rec.named("host-chat").front(), R"({"peer":")" + peer + R"(","text":"line 0"})");
  EXPECT_EQ(rec.get(&Record::chats_noticed), 501);
  std::lock_guard lock(env.app_state.chat_history_mu);
  const auto& log = env.app_state.chat_history;
  ASSERT_EQ(log.size(), state::kChatHistoryLimit);
  EXPECT_EQ(log.front(), (state::ChatLine{.peer = peer, .text = "line 1", .sent = false}));
  EXPECT_EQ(log.back(), (state::ChatLine{.peer = peer, .text = "line 500", .sent = false}));
}

TEST_F(DataHandlersSession, PrivacyOnNeedsControlAndOffIsAlwaysCarriedOut) {
  auto logs = quillory_testing::capture_logs("quillory_app::host::handlers");
  auto v = connect();
  view_only(true);
  logs->take();
  data(*v, data::Privacy{true});
  sync(*v);
  EXPECT_TRUE(rec.get(&Record::privacy).empty());
  std::vector<std::string> refused;
  for (const auto& l : logs->lines())
    if (l.starts_with("privacy mode refused")) refused.push_back(l);
  EXPECT_EQ(refused, (std::vector<std::string>{"privacy mode refused: the session is view-only (sid: " +
                                               std::to_string(sid) + ")"}));
  data(*v, data::Privacy{false});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::privacy), (std::vector<std::pair<std::uint64_t, bool>>{{sid, false}}));
  EXPECT_EQ(rec.get(&Record::audits), (std::vector<std::pair<std::uint64_t, bool>>{{sid, false}}));
  view_only(false);
  policy_with(*v, false);
  data(*v, data::Privacy{true});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::privacy),
            (std::vector<std::pair<std::uint64_t, bool>>{{sid, false}, {sid, true}}));
}

TEST_F(DataHandlersSession, AReverseRequestInGuestModeGivesNoEvent) {
  auto logs = quillory_testing::capture_logs("quillory_app::host::handlers");
  auto v = connect();
  env.guest = true;
  logs->take();
  data(*v, data::ReverseRequest{"123 456 789"});
  sync(*v);
  EXPECT_TRUE(rec.named("reverse-request").empty());
  bool logged = false;
  for (const auto& l : logs->lines()) logged = logged || l == "reverse request ignored: guest mode";
  EXPECT_TRUE(logged);
  env.guest = false;
  data(*v, data::ReverseRequest{"123 456 789"});
  sync(*v);
  EXPECT_EQ(rec.named("reverse-request"),
            (std::vector<std::string>{R"({"id":"123 456 789","peer":")" + peer + R"("})"}));
}

TEST_F(DataHandlersSession, ClipboardNameIdAndAvatarReachTheTablesAndTheUi) {
  auto v = connect();
  data(*v, data::Clipboard{"copied"});
  data(*v, data::PeerName{"Desk"});
  data(*v, data::PeerId{"111 222 333"});
  data(*v, data::PeerId{"444 555 666"});
  // Only a PNG or a JPEG becomes the viewer's picture; nothing and a GIF are dropped.
  data(*v, data::Avatar{{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}});
  data(*v, data::Avatar{{}});
  data(*v, data::Avatar{{'G', 'I', 'F', '8', '9', 'a'}});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::clipboard), (std::vector<std::string>{"copied"}));
  EXPECT_EQ(rec.named("clipboard"),
            (std::vector<std::string>{R"({"peer":")" + peer + R"(","text":"copied"})"}));
  EXPECT_EQ(rec.named("peer-name"), (std::vector<std::string>{R"([")" + peer + R"(","Desk"])"}));
  EXPECT_EQ(rec.named("peer-id").back(), R"([")" + peer + R"(","444 555 666"])");
  const std::string png_url = "data:image/png;base64,iVBORw0KGgo=";
  EXPECT_EQ(rec.named("peer-avatar"),
            (std::vector<std::string>{R"({"peer":")" + peer + R"(","dataUrl":")" + png_url + R"("})"}));
  {
    std::lock_guard lock(env.app_state.peer_ids_mu);
    EXPECT_EQ(env.app_state.peer_ids.at(peer), "444 555 666");
  }
  std::lock_guard lock(env.app_state.peer_profiles_mu);
  EXPECT_EQ(env.app_state.peer_profiles.at(peer),
            (state::PeerProfile{.name = "Desk", .avatar = png_url}));
}

// Annotation messages reach the host's stroke store, labelled by the name
// the viewer announced, and leave it with the session.
TEST_F(DataHandlersSession, AnnotationsAreKeptUntilTheSessionEnds) {
  auto v = connect();
  const auto stroke = [](std::uint32_t id) {
    return data::AnnotStroke{.id = id, .color = 9, .width = 3, .tool = 0, .chunk = 0, .done = true, .chunks = 1,
                             .pts = {1, 2}};
  };
  data(*v, stroke(1));
  data(*v, stroke(0));
  sync(*v);  // the second, with id 0, is refused
  EXPECT_EQ(env.annotations().annot_sessions(), std::vector<std::uint64_t>{sid});
  std::string label;
  env.annotations().with([&](annot::Annot& a) { label = a.labels.at(sid); });
  EXPECT_EQ(label, peer);
  stop_host();
  EXPECT_TRUE(env.annotations().annot_sessions().empty());
}

TEST_F(DataHandlersSession, ClipboardTextAndMicrophoneNeedControl) {
  auto v = connect();
  data(*v, data::Audio{{1, 2, 3, 4}});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::players_started), 1);
  view_only(true);
  data(*v, data::Clipboard{"not taken"});
  data(*v, data::Audio{{1, 2, 3, 4}});
  sync(*v);
  EXPECT_TRUE(rec.get(&Record::clipboard).empty());
  EXPECT_TRUE(rec.named("clipboard").empty());
  EXPECT_EQ(rec.get(&Record::players_started), 1) << "without control the audio goes and nothing plays";
  view_only(false);
  {
    std::lock_guard lock(env.app_state.connections_mu);
    env.app_state.connections.at(sid).mode = state::ConnMode::Game;
  }
  data(*v, data::Clipboard{"game"});
  sync(*v);
  EXPECT_TRUE(rec.named("clipboard").empty()) << "game mode has no clipboard";
}

TEST_F(DataHandlersSession, ClipboardMessagesReachTheClipboardServiceUnderTheSessionsRights) {
  auto v = connect();
  data(*v, data::ClipWatch{true});
  sync(*v);
  env.clipboard().subs([&](auto& m) { EXPECT_TRUE(m.at(sid).watch); });
  data(*v, data::ClipWatch{false});
  view_only(true);
  data(*v, data::ClipOffer{.clip = 7, .kind = "text", .count = 1, .total = 4, .text = "four", .paste = true});
  auto refused = next_data<data::ClipDone>(*v);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (data::ClipDone{.clip = 7, .ok = false, .error = "view-only session"}));
  data(*v, data::ClipWatch{true});
  sync(*v);
  env.clipboard().subs([&](auto& m) { EXPECT_FALSE(m.at(sid).watch); });
}

TEST_F(DataHandlersSession, AKeyFrameRequestAsksTheEncoderQueuesARestreamAndStillRetransmits) {
  auto v = connect();
  ASSERT_NO_FATAL_FAILURE(start_stream(*v, request(5000)));
  data(*v, data::MediaNack{{0, 17}});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::key_frames), 1);
  const auto queued = take_restreams();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].port, 5000);
  EXPECT_EQ(take_nacks(), (std::vector<media_packets::NackList>{{0, 17}}));

  data(*v, data::MediaNack{{17, 18}});  // no key frame in it
  sync(*v);
  EXPECT_EQ(rec.get(&Record::key_frames), 1);
  EXPECT_TRUE(take_restreams().empty());
  EXPECT_EQ(take_nacks(), (std::vector<media_packets::NackList>{{17, 18}}));

  // No video forwarder: the list goes nowhere, the key frame is still asked for.
  {
    std::lock_guard lock(retransmit_slot->mu);
    retransmit_slot->value.reset();
  }
  data(*v, data::MediaNack{{0, 9}});
  sync(*v);
  EXPECT_EQ(rec.get(&Record::key_frames), 2);
  EXPECT_TRUE(take_nacks().empty());
}

TEST_F(DataHandlersSession, KeyFrameRestreamsAreSpacedAndNeverForGameModeOrShortGop) {
  auto v = connect();
  auto key_frame_after = [&](std::chrono::milliseconds wait) {
    if (wait.count() > 0) {
      ASSERT_TRUE(env.manual.wait_for_timers(1));
      env.manual.advance(wait);
    }
    data(*v, data::MediaNack{{0}});
    sync(*v);
  };
  ASSERT_NO_FATAL_FAILURE(start_stream(*v, request(5000)));
  struct Case {
    std::chrono::milliseconds after;
    std::size_t restreams;
  };
  // 1 s after the queued one: too soon; 2 s after it (1 s after the refused one): queued.
  for (const Case c : {Case{0ms, 1}, Case{1000ms, 0}, Case{1000ms, 1}, Case{2000ms, 1}}) {
    key_frame_after(c.after);
    EXPECT_EQ(take_restreams().size(), c.restreams) << c.after.count();
  }
  for (const wire::StreamReq& req : {request(5002, true), request(5004, false, wire::LossRecovery::ShortGop),
                                     request(5006, false, wire::LossRecovery::IntraRefresh)}) {
    ASSERT_NO_FATAL_FAILURE(start_stream(*v, req)) << req.port;
    key_frame_after(2000ms);
    EXPECT_TRUE(take_restreams().empty()) << req.port;
  }
  EXPECT_EQ(rec.get(&Record::key_frames), 7) << "the encoder is asked every time";
}

// The running in-process encoder forces the key frame itself: a normal-recovery
// stream is not restreamed for it, however far apart the requests come, and
// the list still goes to the forwarder.
TEST_F(DataHandlersSession, AKeyFrameTheInProcessEncoderForcesQueuesNoRestream) {
  auto v = connect();
  ASSERT_NO_FATAL_FAILURE(start_stream(*v, request(5000)));
  {
    std::lock_guard lock(rec.mu);
    rec.encoder_forces = true;
  }
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_TRUE(env.manual.wait_for_timers(1));
      env.manual.advance(2000ms);
    }
    data(*v, data::MediaNack{{0, 17}});
    sync(*v);
    EXPECT_TRUE(take_restreams().empty()) << i;
    EXPECT_EQ(take_nacks(), (std::vector<media_packets::NackList>{{0, 17}})) << i;
  }
  EXPECT_EQ(rec.get(&Record::key_frames), 3);

  // Once no encoder forces it (the command line runs), the restream comes back.
  {
    std::lock_guard lock(rec.mu);
    rec.encoder_forces = false;
  }
  data(*v, data::MediaNack{{0}});
  sync(*v);
  EXPECT_EQ(take_restreams().size(), 1u);
}

TEST_F(DataHandlersSession, LossReportsSetTheParityValue) {
  auto v = connect();
  auto report = [&](float loss) {
    wire::ClientStats stats;
    stats.loss = loss;
    data(*v, data::Stats{stats.to_json()});
    sync(*v);
    return parity->load();
  };
  // A lossy report sets the share (loss × 2.5 + 0.05); it stays over four clean
  // reports and goes with the fifth; a lossy report starts the count again.
  struct Step {
    float loss;
    std::uint16_t permille;
  };
  const std::vector<Step> steps{{0.1f, 300}, {0.0f, 300},   {0.004f, 300}, {0.0f, 300},
                                {0.0f, 300}, {0.0f, 0},     {0.02f, 100},  {0.0f, 100},
                                {0.0f, 100}, {0.004f, 100}, {0.005f, 100}, {0.0f, 100},
                                {0.0f, 100}, {0.0f, 100},   {0.0f, 100},   {0.0f, 0}};
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(report(steps[i].loss), steps[i].permille) << "step " << i;
}

TEST_F(DataHandlersSession, ReceivedFilesAreSavedOrReportedNotOkWithoutASavePermit) {
  auto v = connect();
  auto transfer = [&](std::uint32_t id, const std::string& name) {
    data(*v, data::FileBegin{.id = id, .name = name, .size = 5, .chunks = 1});
    data(*v, data::FileChunk{.id = id, .index = 0, .data = {'h', 'e', 'l', 'l', 'o'}});
    data(*v, data::FileEnd{.id = id});
  };
  transfer(3, "a.txt");
  ASSERT_TRUE(eventually([&] { return rec.named("file-recv").size() == 1; }));
  EXPECT_EQ(rec.named("file-recv")[0],
            R"({"peer":")" + peer + R"(","name":"a.txt","bytes":5,"ok":true,"xferId":3})");
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "a.txt"), "hello");
  ASSERT_TRUE(eventually([&] { return rec.named("session").size() == 1; }));
  EXPECT_EQ(rec.named("session")[0], R"({"kind":"file","peer":")" + peer + R"(","sid":)" + std::to_string(sid) +
                                         R"(,"detail":"a.txt · 5 B"})");

  // Every permit, also the one the save above holds until its job is gone.
  std::vector<quillory_base::rt::Permit> taken;
  ASSERT_TRUE(eventually([&] {
    while (auto s = env.app_state.saves.slot()) taken.push_back(std::move(*s));
    return taken.size() == files::kSaves;
  }));
  transfer(4, "b.txt");
  sync(*v);
  EXPECT_EQ(rec.named("file-recv").back(),
            R"({"peer":")" + peer + R"(","name":"b.txt","bytes":0,"ok":false,"xferId":4})");
  EXPECT_FALSE(std::filesystem::exists(saves.path() / "b.txt"));

  // Chunks missing at the end: the viewer is asked for exactly those.
  taken.clear();
  data(*v, data::FileBegin{.id = 6, .name = "d.txt", .size = 4, .chunks = 2});
  data(*v, data::FileChunk{.id = 6, .index = 1, .data = {'c', 'd'}});
  data(*v, data::FileEnd{.id = 6});
  auto resend = next_data<data::FileResend>(*v);
  ASSERT_TRUE(resend);
  EXPECT_EQ(*resend, (data::FileResend{.id = 6, .missing = {0}}));

  // Without the files right nothing is received.
  taken.clear();
  {
    std::lock_guard lock(env.app_state.connections_mu);
    env.app_state.connections.at(sid).no_files = true;
  }
  transfer(5, "c.txt");
  sync(*v);
  EXPECT_EQ(rec.named("file-recv").size(), 2u);
}

// The viewer's side of forwarding over a test viewer's session: a real
// engine whose messages go through the session and whose host answers come
// back to it.
class ViewerForwarding {
 public:
  ViewerForwarding(rt::Runtime& runtime, Viewer& v) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1024);
    client.emplace(forward::ForwardClient::start(runtime.executor(), tx, [seen = seen_](forward::Event e) {
      std::lock_guard lock(seen->mu);
      seen->events.push_back(std::move(e));
    }));
    tasks_.push_back(rt::spawn(runtime, to_host(std::move(rx), &v), "fwd-out"));
    tasks_.push_back(rt::spawn(runtime, from_host(&v, *client), "fwd-in"));
  }
  std::vector<forward::Event> events() {
    std::lock_guard lock(seen_->mu);
    return seen_->events;
  }
  std::optional<forward::ForwardClient> client;

 private:
  static boost::asio::awaitable<void> to_host(rt::Receiver<wire::DataMsg> rx, Viewer* v) {
    auto to = v->session->sender();
    while (auto m = co_await rx.recv()) {
      svc::Message message = svc::msg::Data{std::move(*m)};  // named: no class temporary inside co_await
      if (!co_await svc::send(std::move(message), to)) co_return;
    }
  }
  static boost::asio::awaitable<void> from_host(Viewer* v, forward::ForwardClient client) {
    while (auto p = co_await v->session->recv()) {
      if (auto m = svc::client::decode_data(*p)) client.on_msg(std::move(*m));
    }
  }
  // The engine's events; the engine may outlive this object by its last report.
  struct Seen {
    std::mutex mu;  // guards events
    std::vector<forward::Event> events;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::vector<rt::Task<void>> tasks_;
};

// Reads exactly `n` bytes from the blocking `fd`; fewer at its end, or when
// nothing comes for far longer than a healthy run needs.
std::string read_n(int fd, std::size_t n) {
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST_F(DataHandlersSession, ForwardingFollowsTheSessionsRightsForTheWholeConnection) {
  // This device is signed in: its members may forward.
  quillory_testing::TempDir home;
  std::ofstream(home.path() / "account.json") << R"({"token": "sess-fwd", "user": {"id": "u-fwd"}})";
  account::load(env.app_account, home.path() / "account.json");
  struct SignOut {
    quillory::account::Account& account;
    ~SignOut() { account::signed_out(account); }
  } sign_out{env.app_account};

  auto v = connect();
  ViewerForwarding fwd(h.runtime, *v);
  auto service_end = [&](std::size_t i) {
    std::lock_guard lock(rec.mu);
    return i < service_ends.size() ? service_ends[i].get() : -1;
  };
  // A close names no service.
  const auto access = [&](const std::string& kind, const std::string& reason) {
    const std::string service = kind == "close" ? "" : "echo";
    return R"({"sid":)" + std::to_string(sid) + R"(,"peer":")" + peer + R"(","kind":")" + kind +
           R"(","service":")" + service + R"(","reason":")" + reason + R"("})";
  };

  // Open: bytes go both ways, and the host's UI hears of it.
  auto local = quillory_testing::tcp_pair(h.runtime.executor());
  ASSERT_TRUE(fwd.client->open("echo", forward::tcp_io(std::move(local.engine))));
  ASSERT_TRUE(eventually([&] { return service_end(0) >= 0; }));
  ASSERT_TRUE(quillory_testing::write_all(local.test.get(), std::string("to the host")));
  EXPECT_EQ(read_n(service_end(0), 11), "to the host");
  ASSERT_TRUE(quillory_testing::write_all(service_end(0), std::string("back")));
  EXPECT_EQ(read_n(local.test.get(), 4), "back");
  ASSERT_TRUE(eventually([&] { return !rec.named("forward-access").empty(); }));
  EXPECT_EQ(rec.named("forward-access")[0], access("open", ""));

  // The session loses its rights while the connection is open: the host
  // ends it with the refusal, on both sides.
  {
    std::lock_guard lock(env.app_state.connections_mu);
    env.app_state.connections.at(sid).no_files = true;
  }
  // The engine asks again on the session's clock.
  ASSERT_TRUE(eventually([&] {
    env.manual.advance(std::chrono::milliseconds(forward::kCheckEveryMs));
    return rec.named("forward-access").size() == 2;
  }));
  EXPECT_EQ(read_n(local.test.get(), 1), "") << "the local end is closed";
  EXPECT_EQ(read_n(service_end(0), 1), "") << "the service's end is closed";
  EXPECT_EQ(rec.named("forward-access")[1], access("close", "refused"));
  ASSERT_TRUE(eventually([&] { return fwd.events().size() == 2; }));
  const auto seen = fwd.events();
  const auto* opened = std::get_if<forward::Event::Opened>(&seen[0].event);
  ASSERT_TRUE(opened);
  EXPECT_EQ(seen[1], (forward::Event{forward::Event::Closed{.id = opened->id, .reason = "refused"}}));

  // And a new connection is refused before it reaches the service.
  auto second = quillory_testing::tcp_pair(h.runtime.executor());
  ASSERT_TRUE(fwd.client->open("echo", forward::tcp_io(std::move(second.engine))));
  ASSERT_TRUE(eventually([&] { return fwd.events().size() == 3; }));
  const auto later = fwd.events();
  const auto* refused = std::get_if<forward::Event::Refused>(&later[2].event);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "refused");
  ASSERT_TRUE(eventually([&] { return rec.named("forward-access").size() == 3; }));
  EXPECT_EQ(rec.named("forward-access")[2], access("refused", "refused"));
  EXPECT_EQ(service_end(1), -1) << "the service was not dialled";
}

TEST(ForwardPolicy, TheSessionsRecordGuestModeAndTheAccountDecide) {
  quillory::account::Account account;
  quillory_testing::TempDir home;
  std::ofstream(home.path() / "signed-in.json") << R"({"token": "sess-fwd", "user": {"id": "u-fwd"}})";
  std::ofstream(home.path() / "signed-out.json") << R"({})";
  struct SignOut {
    quillory::account::Account& account;
    ~SignOut() { account::signed_out(account); }
  } sign_out{account};
  struct Case {
    const char* name;
    bool record, no_files, guest;
    const char* account;
    std::optional<std::string> want;
    bool view_only = false;
    state::ConnMode mode = state::ConnMode::Remote;
  } cases[] = {
      {"no record", false, false, false, "signed-in.json", "session"},
      {"a member without full access", true, true, false, "signed-in.json", "refused"},
      {"a view-only session", true, false, false, "signed-in.json", "refused", true},
      {"a game-mode session", true, false, false, "signed-in.json", "refused", false, state::ConnMode::Game},
      {"guest mode", true, false, true, "signed-in.json", "refused"},
      {"nobody signed in", true, false, false, "signed-out.json", "refused"},
      {"allowed", true, false, false, "signed-in.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account::load(account, home.path() / c.account);
    state::AppState st;
    st.account = &account;
    if (c.record) {
      auto info = state::ConnInfo::admitted("peer", c.view_only, c.no_files);
      info.mode = c.mode;
      std::lock_guard lock(st.connections_mu);
      st.connections.emplace(7, std::move(info));
    }
    EXPECT_EQ(forward_policy(st, 7, c.guest), c.want);
  }
}

}  // namespace
}  // namespace quillory::host::handlers

// Last: the X headers' macros (None, Bool, Status …) would break the code above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/x11.h"
#include "testing/x11_desktop.h"

namespace quillory::host::handlers {
namespace {

// What a second X client of the server sees: a window over the whole screen
// with the input focus, recording key and button events.
class XWatcher {
 public:
  explicit XWatcher(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    // XInput 2 and RandR are set up here first, on this thread, as the app's
    // toolkit does on its own display at start: the extension libraries make
    // their process-wide record of each extension on first use, without a
    // lock, and the host's XTest injection and privacy probe would otherwise
    // both make them at once from threads of their own.
    int major = 2, minor = 0, event_base = 0, error_base = 0;
    (void)XIQueryVersion(d_, &major, &minor);
    (void)XRRQueryExtension(d_, &event_base, &error_base);
    w_ = quillory_testing::focused_cover(d_, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XSync(d_, False);
  }
  ~XWatcher() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XWatcher(const XWatcher&) = delete;
  XWatcher& operator=(const XWatcher&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The pointer's position on the root window.
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // The text typed into the window so far, and the buttons pressed on it.
  std::string typed() {
    drain();
    return typed_;
  }
  std::vector<unsigned> buttons() {
    drain();
    return buttons_;
  }

 private:
  void drain() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress) {
        char text[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        typed_.append(text, static_cast<std::size_t>(std::max(n, 0)));
      } else if (e.type == ButtonPress) {
        buttons_.push_back(e.xbutton.button);
      }
    }
  }
  Display* d_ = nullptr;
  Window w_ = 0;
  std::string typed_;
  std::vector<unsigned> buttons_;
};

TEST_F(DataHandlersSession, AViewersPointerAndKeysDriveARealXServerThroughXtest) {
  XInitThreads();  // the handler's XTest connection lives on the runtime's threads
  auto x = quillory_testing::Xvfb::start("1280x720x24");
  ASSERT_TRUE(x) << x.error();
  quillory_testing::ScopedEnv display("DISPLAY", x->display());
  quillory_testing::ScopedEnv no_uinput("QUILLORY_UINPUT", "0");
  quillory_testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  quillory_testing::ScopedEnv session_type("XDG_SESSION_TYPE", std::nullopt);
  XWatcher watch(x->display());
  ASSERT_TRUE(watch.ok());
  auto logs = quillory_testing::capture_logs("quillory_app::host::handlers");
  real_input = true;
  auto v = connect();
  logs->take();

  input(*v, ev::PointerMotion{.x = 0.25, .y = 0.75});
  ASSERT_TRUE(eventually([&] {
    const auto [px, py] = watch.pointer();
    return std::abs(px - 320) <= 1 && std::abs(py - 540) <= 1;
  })) << watch.pointer().first
      << "," << watch.pointer().second;
  const auto moved_to = watch.pointer();
  input(*v, ev::Key{.code = kKeyA, .down = true});
  input(*v, ev::Key{.code = kKeyA, .down = false});
  input(*v, ev::Char{.ch = U'Q'});
  input(*v, ev::Char{.ch = U'!'});
  input(*v, ev::PointerButton{.button = 0, .down = true});
  input(*v, ev::PointerButton{.button = 0, .down = false});
  EXPECT_TRUE(eventually([&] { return watch.typed() == "aQ!"; })) << watch.typed();
  EXPECT_TRUE(eventually([&] { return watch.buttons() == std::vector<unsigned>{1}; }));
  const auto lines = logs->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "desktop input ready (backend: xtest)"), lines.end());

  // View-only: nothing reaches the server.
  view_only(true);
  policy_with(*v, true);
  input(*v, ev::PointerMotion{.x = 0.5, .y = 0.5});
  input(*v, ev::Char{.ch = U'z'});
  sync(*v);
  EXPECT_EQ(watch.pointer(), moved_to);
  EXPECT_EQ(watch.typed(), "aQ!");
  stop_host();  // its X connection goes before the server does
}

// The app's own privacy screen on a real X server: the viewer's request
// makes the screen black and is reported back, and the end of the session
// gives the screen back.
TEST_F(DataHandlersSession, AViewersPrivacyRequestBlanksTheHostAndTheSessionsEndGivesItBack) {
  XInitThreads();  // the privacy run's X connection lives on a thread of its own
  auto x = quillory_testing::Xvfb::start("1280x720x24");
  ASSERT_TRUE(x) << x.error();
  quillory_testing::TempDir runtime_dir;
  quillory_testing::ScopedEnv display("DISPLAY", x->display());
  quillory_testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  quillory_testing::ScopedEnv session_type("XDG_SESSION_TYPE", std::nullopt);
  quillory_testing::ScopedEnv marker_dir("XDG_RUNTIME_DIR", runtime_dir.path().string());
  quillory_testing::XDesktop desk(x->display());
  const auto linear = quillory_testing::GammaRamp::linear(256);
  desk.set_gamma(desk.crtc(), linear);
  real_privacy = true;
  auto v = connect();
  auto first = next_data<data::Privacy>(*v);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->on);  // the state watch's first report

  data(*v, data::Privacy{true});
  EXPECT_TRUE(eventually([&] { return desk.gamma(desk.crtc()).black(); }));
  for (;;) {
    auto report = next_data<data::Privacy>(*v);
    ASSERT_TRUE(report);
    if (report->on) break;
  }
  stop_host();
  EXPECT_TRUE(eventually([&] { return desk.gamma(desk.crtc()) == linear; }));
}

}  // namespace
}  // namespace quillory::host::handlers

namespace quillory::host::handlers {
namespace {

TEST_F(DataHandlersSession, TheFileBrowserAndTheShareBoxAnswerOnlyWhileTheSessionMayTransferFiles) {
  quillory_testing::put_file(home.path() / "Notes", "notes");
  fs::create_directories(home.path() / ".ssh");
  auto v = connect();
  data(*v, data::FsList{.path = ""});
  auto listing = next_data<data::FsEntries>(*v);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);  // .ssh is hidden
  EXPECT_EQ(listing->entries[0].name, "Notes");
  data(*v, data::FsGet{.path = "Notes"});
  auto begin = next_data<data::FileBegin>(*v);
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->name, "Notes");
  EXPECT_EQ(begin->size, 5u);

  // The host's own box reaches the viewer.
  sharebox::App box{.state = &env.app_state, .emit = {}};
  quillory_testing::put_file(home.path() / "offer.txt", "offer");
  auto added =
      h.runtime.block_on(env.shareboxes().box_add(box, true, sid, {(home.path() / "offer.txt").string()}));
  ASSERT_TRUE(added);
  auto offered = next_data<data::BoxList>(*v);
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->items.size(), 1u);
  EXPECT_EQ(offered->items[0].name, "offer.txt");
  // The viewer asks for the item: it arrives as an ordinary transfer.
  data(*v, data::BoxGet{.id = offered->items[0].id});
  auto item = next_data<data::FileBegin>(*v);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "offer.txt");
  EXPECT_EQ(item->size, 5u);
  data(*v, data::BoxList{.items = {{.id = 1, .name = "theirs.bin", .size = 9}}});
  sync(*v);
  EXPECT_EQ(env.shareboxes().snapshot(true, sid).theirs.size(), 1u);

  // View-only: the viewer's requests and list are dropped.
  view_only(true);
  policy_with(*v, true);
  data(*v, data::BoxList{});
  data(*v, data::FsList{.path = "later"});
  sync(*v);
  EXPECT_EQ(env.shareboxes().snapshot(true, sid).theirs.size(), 1u);
  for (const auto& e : rec.named("fs-access")) EXPECT_EQ(e.find("later"), std::string::npos) << e;
}

}  // namespace
}  // namespace quillory::host::handlers
