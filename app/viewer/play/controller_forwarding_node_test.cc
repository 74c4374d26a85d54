// A local game controller through a whole play over real nodes in the test's
// own network namespace: an SDL virtual pad on the viewer, start_remote_play
// with gamepads on, the play's session loop, the wire, and the host's pad
// slots over recording uinput files; the host's rumble back to the pad, and
// the rumble stop when the play ends.
#include <linux/uinput.h>

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "app/host/hosting/gamepads.h"
#include "app/shared/account/account.h"
#include "app/shared/state/state.h"
#include "app/viewer/auth/send_msg_test_support.h"
#include "app/viewer/controllers/rumble_pad_test_support.h"
#include "app/viewer/play/controller_forwarding.h"
#include "app/viewer/play/start.h"
#include "app/viewer/play/start_test_support.h"
#include "app/viewer/play/stop.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/input/gamepad.h"
#include "core/input/recording_device.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quillory::play {
namespace {

namespace conn = quillory_core::connection;
namespace service = quillory_core::service;
namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
namespace wire = quillory_core::service::wire;
namespace types = quillory_core::input::types;
using quillory_core::input::uinput::RecordingDevices;
using quillory_testing::eventually;
using namespace std::chrono_literals;

// The host's side: what it got, and its pads.
struct Host {
  std::mutex mu;
  std::vector<wire::InputEvent> inputs;  // guarded by mu
  RecordingDevices devices;
};

using auth::test::send_msg;

// Approves the viewer, answers the capability query, and drives its pad
// slots from the viewer's gamepad events; the game rumbles slot 0 when its
// south button goes down.
asio::awaitable<void> host_session(conn::session::Session s, std::shared_ptr<Host> host) {
  service::NodeTransport t(s);
  const service::Message ok = msg::Ok{};
  if (!co_await sa::recv_first_auth(t)) co_return;
  co_await send_msg(t, ok);
  auto [outbox, unused] = rt::Channel<wire::DataMsg>::bounded(8);
  host::host_input::PadSlots slots;
  auto make = [host](types::GamepadKind k, types::EmulationTarget target) {
    return types::create_virtual_pad_target(k, target, {.devices = &host->devices});
  };
  bool rumbled = false;
  for (;;) {
    auto p = co_await t.recv();
    if (!p) co_return;
    auto m = service::dec(*p);
    if (!m) continue;
    if (std::holds_alternative<msg::QueryStreamCaps>(*m)) {
      wire::StreamCaps caps;
      caps.codecs = {"h264"};
      caps.features = {"mos"};
      caps.displays = {wire::DisplayInfo{}};
      const service::Message answer = msg::StreamCaps{caps};
      co_await send_msg(t, answer);
    } else if (auto* in = std::get_if<msg::Input>(&*m)) {
      // Noted once applied, so a test that sees an event also sees its pad.
      host::host_input::apply_pad_event(slots, in->event, outbox, make);
      {
        std::lock_guard lock(host->mu);
        host->inputs.push_back(in->event);
      }
      auto* slot = std::get_if<wire::event::GamepadSlot>(&in->event);
      if (slot != nullptr && slot->slot == 0 && (slot->state.buttons & types::kButtonSouth) && !rumbled) {
        rumbled = true;
        const service::Message rumble = msg::Data{wire::data::Rumble{.slot = 0, .large = 255, .small = 0}};
        co_await send_msg(t, rumble);
      }
    }
  }
}

struct PadPlay : ::testing::Test, conn::test_support::Harness {
  quillory_testing::TempDir dir;
  quillory::account::Account account;  // signed out; the state points to it
  state::AppState state;
  std::shared_ptr<quillory_testing::RecordingUi> ui = std::make_shared<quillory_testing::RecordingUi>();
  controllers::PadService pads;                  // outlives the loops
  controller_forwarding::Forwarding forwarding{pads};  // joins its loops before the state goes
  PlayContext ctx{.state = &state, .executor = runtime.executor(), .ui = ui, .forwarding = &forwarding};
  std::shared_ptr<conn::node::Node> viewer = bind({}, false);
  std::shared_ptr<conn::node::Node> host_node = bind({}, false);
  std::shared_ptr<Host> host = std::make_shared<Host>();
  rt::Task<void> accepting;

  PadPlay() {
    state.account = &account;
    std::lock_guard lock(state.node_mu);
    state.node = viewer;
  }
  ~PadPlay() override { accepting = {}; }

  StartOptions options() { return test::start_options(dir.path(), 2s, 2s); }
  std::vector<wire::InputEvent> inputs() {
    std::lock_guard lock(host->mu);
    return host->inputs;
  }
  bool host_got(const wire::InputEvent& e) {
    return eventually([&] {
      auto all = inputs();
      return std::find(all.begin(), all.end(), e) != all.end();
    });
  }
  // The value of key `code` in the last batch the host wrote to its pad.
  std::optional<std::int32_t> host_key(std::uint16_t code) {
    std::optional<std::int32_t> out;
    for (const auto& c : host->devices.calls()) {
      if (c.kind != RecordingDevices::Call::Write || c.bytes.size() < 2 * sizeof(input_event)) continue;
      std::vector<input_event> raw(c.bytes.size() / sizeof(input_event));
      std::memcpy(raw.data(), c.bytes.data(), raw.size() * sizeof(input_event));
      for (const auto& e : raw)
        if (e.type == EV_KEY && e.code == code) out = e.value;
    }
    return out;
  }
  std::string host_pad_name() {
    for (const auto& c : host->devices.calls())
      if (c.kind == RecordingDevices::Call::IoctlPayload && c.request == UI_DEV_SETUP) {
        uinput_setup s{};
        std::memcpy(&s, c.bytes.data(), sizeof s);
        return s.name;
      }
    return "";
  }
};

TEST_F(PadPlay, APadReachesTheHostsVirtualPadAndItsRumbleComesBack) {
  controllers::SdlPads* sdl = pads.get();
  ASSERT_NE(sdl, nullptr);
  auto pad = controllers::TestPad::plug(sdl, {.vendor = 0x054c, .product = 0x05c4, .name = "DS4-like"});
  ASSERT_TRUE(pad);
  accepting = rt::spawn(
      runtime,
      conn::test_support::serve_each(
          host_node, [h = host](conn::session::Session s) { return host_session(std::move(s), h); }),
      "accept");
  const std::string target = "127.0.0.1:" + std::to_string(host_node->local_addr()->port());
  auto play = runtime.block_on(
      start_remote_play(ctx, StartArgs{.target = target, .codec = "auto", .gamepad = true}, options()));
  ASSERT_TRUE(play) << play.error();

  const types::GamepadState idle{};
  ASSERT_TRUE(host_got(wire::event::GamepadSlot{
      .slot = 0, .kind = types::GamepadKind::Ds4, .target = types::EmulationTarget::Auto, .state = idle}));
  EXPECT_EQ(host_pad_name(), "Quillory Wireless Controller");

  const std::size_t mark = pad->count();
  ASSERT_TRUE(sdl->set_virtual_button(pad->instance, 0, true));
  ASSERT_TRUE(eventually([&] { return host_key(BTN_SOUTH) == 1; }));
  // The host's game answers with rumble on slot 0: the pad that holds it runs.
  const auto full = controllers::scaled_strength(255, 2);
  EXPECT_TRUE(pad->got_since(mark, {full, 0}));

  runtime.block_on(stop_stream(ctx, play->id));
  EXPECT_TRUE(pad->got_since(mark, {0, 0})) << "the end of the play stops the pad";
  forwarding.stop();  // the loop has ended before the state goes
  for (const auto& e : inputs()) EXPECT_FALSE(std::holds_alternative<wire::event::GamepadDisconnect>(e));
  sdl->detach_virtual_pad(pad->instance);
}

}  // namespace
}  // namespace quillory::play
QUILLORY_GCC12_COROUTINE_FRAMES_END
