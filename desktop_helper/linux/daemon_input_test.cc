// The input session and the privacy lock of quillory-service --daemon, black
// box: the daemon runs in a private mount and network namespace with the
// input shim preloaded (testing/input/shim.cc), which serves /dev/uinput and
// the /dev/input/event* named in a description from sockets of this test.
// The seat's user is root, so this test program is the app.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "desktop_helper/linux/client.h"
#include "desktop_helper/linux/privacy.h"
#include "desktop_helper/unix/service.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/eventually.h"
#include "testing/input/device_server.h"
#include "testing/input/evdev_description.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
using namespace quillory_base::short_names;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;
using quillory_testing::DeviceServer;
using quillory_testing::EvdevDescription;
using quillory_testing::eventually;

namespace {

constexpr char kDeviceSocket[] = "/run/test-devices.sock";
constexpr char kDescription[] = "/run/test-devices.json";
constexpr char kPointerName[] = "Quillory Virtual Pointer";
constexpr char kKeyboardName[] = "Quillory Virtual Keyboard";
constexpr std::chrono::seconds kLimit{20};

// What one request on `conn` drew: the reply's JSON or "closed".
std::string ask(const unix::Stream& conn, const protocol::Request& request) {
  if (!unix::send(conn, request)) return "closed";
  auto r = unix::recv<protocol::Reply>(conn, kLimit);
  if (!r) return r.error().kind() == unix::ErrorKind::UnexpectedEof || r.error().code() == std::errc::connection_reset
                     ? "closed"
                     : r.error().message();
  return protocol::write(*r);
}

std::string next_reply(const unix::Stream& conn) {
  auto r = unix::recv<protocol::Reply>(conn, kLimit);
  if (!r) return r.error().kind() == unix::ErrorKind::UnexpectedEof ? "closed" : r.error().message();
  return protocol::write(*r);
}

constexpr char kOk[] = R"({"r":"ok"})";
constexpr char kAlive[] = R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":true})";
constexpr char kEnded[] = R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":false})";

class DaemonDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(0);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(quillory_testing::mount_tmpfs("/dev/input"));
    server_ = std::make_unique<DeviceServer>(kDeviceSocket);
  }
  void TearDown() override {
    daemon_.kill();
    server_.reset();
  }
  // Writes the shim's description and the device nodes it names.
  void describe(const std::vector<EvdevDescription>& devices, bool uinput = true) {
    quillory_testing::describe_devices(kDescription, kDeviceSocket, "/dev/input", devices, uinput);
  }
  void start() {
    ASSERT_TRUE(daemon_.start({"NO_COLOR=1", "QUILLORY_LOG=debug", "LD_PRELOAD=" QUILLORY_INPUT_SHIM,
                               std::string("QUILLORY_INPUT_SHIM=") + kDescription}))
        << "no \"service: ready\"";
  }
  unix::Stream connect() {
    auto c = unix::connect(unix::kSocketPath);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : unix::Stream();
  }
  std::unique_ptr<DeviceServer> server_;
  Daemon daemon_;
};

using Events = std::vector<std::array<std::int32_t, 3>>;

TEST_F(DaemonDevices, AFirstPointerMovesAtOnceThenStateGetsOk) {
  describe({});
  start();
  auto conn = connect();
  ASSERT_TRUE(unix::send(conn, protocol::Pointer{0.25, 0.5}));
  ASSERT_TRUE(eventually([&] { return !server_->events(kPointerName).empty(); }, kLimit));
  EXPECT_EQ(server_->events(kPointerName), (Events{{EV_ABS, ABS_X, 16383}, {EV_ABS, ABS_Y, 32767}}));
  EXPECT_EQ(ask(conn, protocol::State{}), kOk);  // no reply came before this one
}

TEST_F(DaemonDevices, SetMonitorChangesNothing) {
  describe({});
  start();
  auto conn = connect();
  ASSERT_TRUE(unix::send(conn, protocol::SetMonitor{std::vector<std::int32_t>{0, 0, 800, 600, 0, 0, 800, 600}}));
  EXPECT_EQ(ask(conn, protocol::State{}), kOk);
  EXPECT_TRUE(server_->events(kPointerName).empty());
  EXPECT_TRUE(server_->events(kKeyboardName).empty());
}

TEST_F(DaemonDevices, TheSessionEndsWithTheKeysReleased) {
  describe({});
  start();
  const Events pressed_and_released = {{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}};
  const std::vector<std::pair<std::string, std::optional<protocol::Request>>> cases = {
      {"capture_stop", protocol::CaptureStop{}},
      {"set_bitrate", protocol::SetBitrate{1000}},
      {"machine_info", protocol::MachineInfo{}},
      {"button 3", protocol::Button{3, false}},
      {"five seconds of silence", std::nullopt},
  };
  for (const auto& [name, last] : cases) {
    auto conn = connect();
    ASSERT_TRUE(unix::send(conn, protocol::Key{KEY_A, true}));
    ASSERT_TRUE(eventually([&] { return server_->events(kKeyboardName) == Events{{EV_KEY, KEY_A, 1}}; }, kLimit))
        << name;
    if (last) {
      ASSERT_TRUE(unix::send(conn, *last));
    }
    EXPECT_EQ(next_reply(conn), "closed") << name;
    // The release travels on the device's own socket: it may come just after the close.
    EXPECT_TRUE(eventually([&] { return server_->events(kKeyboardName) == pressed_and_released; }, kLimit)) << name;
    EXPECT_TRUE(eventually([&] { return server_->open_uinput() == 0; }, kLimit)) << name << ": devices left";
  }
}

// What comes on `conn` without asking, up to its close, joined by " | ".
std::string until_closed(const unix::Stream& conn) {
  std::string out;
  for (int frames = 0; frames < 8; ++frames) {
    auto r = unix::recv<protocol::Reply>(conn, kLimit);
    const bool closed =
        !r && (r.error().kind() == unix::ErrorKind::UnexpectedEof || r.error().code() == std::errc::connection_reset);
    const std::string a = r ? protocol::write(*r) : closed ? "closed" : r.error().message();
    out += out.empty() ? a : " | " + a;
    if (!r) return out;
  }
  return out + " | more";
}

constexpr char kOtherUser[] = R"({"r":"err","msg":"other_user"})";

// The seat goes from uid 1000 to 1001 while 1000 holds as many input
// sessions as one user may (socket peer processes whose connections the
// test speaks on): one silent with a key held, the others sending key events
// only, each of which would keep a session from its read time-out. Every one
// ends with `err` "other_user" without a `state`, its devices gone and the
// held key released; 1001, refused before the switch only for not being the
// seat's user, then gets a session of its own.
TEST_F(DaemonDevices, TheInputSessionsOfAUserWhoLostTheSeatEndWhateverTheySend) {
  describe({});
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  auto program = allow_socket_peer(QUILLORY_SOCKET_PEER);
  ASSERT_TRUE(program) << program.error();
  start();
  const auto session_of = [&](std::uint32_t uid) {
    auto p = PeerProcess::start({.program = *program, .uid = uid});
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  };
  constexpr int kDevicesEach = 3;  // pointer, mouse, keyboard
  std::vector<std::unique_ptr<PeerProcess>> typing;
  for (int i = 0; i + 1 < unix::service::kMaxConnections; ++i) {
    typing.push_back(session_of(kUser));
    ASSERT_TRUE(typing.back());
    ASSERT_TRUE(unix::send(typing.back()->conn(), protocol::Key{KEY_H, true}));
  }
  const int others = static_cast<int>(typing.size()) * kDevicesEach;
  ASSERT_TRUE(eventually([&] { return server_->open_uinput() == others; }, kLimit));
  // Made last, so its keyboard is the one events() shows.
  auto silent = session_of(kUser);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(unix::send(silent->conn(), protocol::Key{KEY_A, true}));
  ASSERT_TRUE(eventually([&] { return server_->events(kKeyboardName) == Events{{EV_KEY, KEY_A, 1}}; }, kLimit));
  EXPECT_EQ(run_as(1001, {}, [] {
              auto conn = unix::connect(unix::kSocketPath);
              return conn ? until_closed(*conn) : conn.error().message();
            }),
            std::string(kOtherUser) + " | closed");

  std::atomic<bool> typed_on = true;
  std::thread typist([&] {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    std::vector<bool> open(typing.size(), true);
    for (bool down = false; std::chrono::steady_clock::now() < until; down = !down) {
      bool any = false;
      for (std::size_t i = 0; i < typing.size(); ++i) {
        if (!open[i]) continue;
        open[i] = static_cast<bool>(unix::send(typing[i]->conn(), protocol::Key{KEY_H, down}));
        any = any || open[i];
      }
      if (!any) {
        typed_on = false;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto switched = write_seat("ACTIVE_UID=1001\n");
  if (switched) {
    EXPECT_EQ(until_closed(silent->conn()), std::string(kOtherUser) + " | closed");
  }
  typist.join();
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_FALSE(typed_on) << "a typing session was still served";
  for (const auto& t : typing) EXPECT_EQ(until_closed(t->conn()), std::string(kOtherUser) + " | closed");
  EXPECT_TRUE(eventually([&] { return server_->open_uinput() == 0; }, kLimit)) << "devices left";
  EXPECT_EQ(server_->events(kKeyboardName), (Events{{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}}));
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 1000 is not the user of the screen"));

  auto next_user = session_of(1001);
  ASSERT_TRUE(next_user);
  ASSERT_TRUE(unix::send(next_user->conn(), protocol::Key{KEY_B, true}));
  EXPECT_TRUE(eventually([&] { return server_->events(kKeyboardName) == Events{{EV_KEY, KEY_B, 1}}; }, kLimit));
  EXPECT_EQ(ask(next_user->conn(), protocol::State{}), kOk);
}

class DaemonPrivacy : public DaemonDevices {
 protected:
  void SetUp() override {
    DaemonDevices::SetUp();
    if (HasFatalFailure()) return;
    auto own = quillory_testing::keyboard("event4", kKeyboardName);
    devices_ = {quillory_testing::keyboard("event0"), quillory_testing::mouse("event1"),
                quillory_testing::touch_screen("event2"), quillory_testing::game_pad("event3"), own};
    describe(devices_);
    start();
  }
  // Opens a lock and waits until the three local devices are grabbed.
  unix::Stream lock() {
    auto conn = connect();
    EXPECT_EQ(ask(conn, protocol::PrivacyLock{}), kOk);
    EXPECT_TRUE(eventually(
        [&] { return server_->grabbed("event0") && server_->grabbed("event1") && server_->grabbed("event2"); },
        kLimit));
    return conn;
  }
  // Asks state until it says the lock ended; the answers that came.
  std::string state_until_ended(const unix::Stream& conn) {
    for (int i = 0; i < 200; ++i) {
      const std::string a = ask(conn, protocol::State{});
      if (a != kAlive) return a;
      std::this_thread::sleep_for(100ms);
    }
    return "still alive";
  }
  std::vector<EvdevDescription> devices_;
};

TEST_F(DaemonPrivacy, GrabsLocalDevicesAndTheExitChordFreesThem) {
  auto conn = lock();
  EXPECT_EQ(ask(conn, protocol::State{}), kAlive);
  EXPECT_FALSE(server_->grabbed("event3"));
  EXPECT_FALSE(server_->grabbed("event4"));
  EXPECT_TRUE(daemon_.has_line("info service: privacy mode, the local input is grabbed"));
  // P held first, then the modifiers: no exit.
  server_->press("event0", {{KEY_P, 1}, {KEY_RIGHTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_RIGHTMETA, 1}, {KEY_P, 2}});
  EXPECT_EQ(ask(conn, protocol::State{}), kAlive);
  server_->press("event0", {{KEY_P, 0}, {KEY_P, 1}});
  EXPECT_EQ(state_until_ended(conn), kEnded);
  EXPECT_EQ(next_reply(conn), "closed");
  bool released = false;
  ASSERT_TRUE(eventually([&] { return server_->all_closed(&released); }, kLimit));
  EXPECT_TRUE(released) << "a grab was closed without its release";
  EXPECT_TRUE(daemon_.wait_for_line("info service: privacy mode, the exit keys"));
  EXPECT_TRUE(daemon_.wait_for_line("info service: privacy mode ended, the local input is free"));
  auto again = connect();
  EXPECT_EQ(ask(again, protocol::PrivacyLock{}),
            R"({"r":"err","msg":"the person at this computer turned privacy mode off"})");
}

TEST_F(DaemonPrivacy, TheAppsLockSeesTheExitChordAndIsRefusedRightAfter) {
  using quillory_desktop_helper::linux::client::PrivacyLock;
  auto lock = PrivacyLock::take();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(eventually([&] { return server_->grabbed("event0") && server_->grabbed("event1"); }, kLimit));
  EXPECT_TRUE(lock->is_alive());
  server_->press("event0", {{KEY_LEFTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_LEFTMETA, 1}, {KEY_P, 1}});
  ASSERT_TRUE(eventually([&] { return !lock->is_alive(); }, kLimit));
  EXPECT_TRUE(lock->exited());
  EXPECT_TRUE(eventually([&] { return server_->all_closed(); }, kLimit));
  auto again = PrivacyLock::take();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the person at this computer turned privacy mode off");
}

TEST_F(DaemonPrivacy, AKeyHeldAtTheStartDefersTheGrabUntilItsRelease) {
  auto held = quillory_testing::keyboard("event5", "USB Keyboard");
  held.held = {KEY_LEFTSHIFT};
  devices_.push_back(held);
  describe(devices_);
  auto conn = lock();
  EXPECT_FALSE(server_->grabbed("event5"));
  ASSERT_TRUE(eventually([&] { return server_->opens("event5") >= 2; }, kLimit));  // tried again
  EXPECT_FALSE(server_->grabbed("event5"));
  devices_.back().held.clear();
  describe(devices_);
  EXPECT_TRUE(eventually([&] { return server_->grabbed("event5"); }, kLimit));
  EXPECT_EQ(ask(conn, protocol::State{}), kAlive);
}

// No `state` needed: the lock ends when the seat changes (its connection
// closed; its answers are `state` alone).
TEST_F(DaemonPrivacy, ASeatSwitchEndsItAtOnce) {
  auto conn = lock();
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  EXPECT_EQ(until_closed(conn), "closed");
  bool released = false;
  EXPECT_TRUE(eventually([&] { return server_->all_closed(&released); }, kLimit));
  EXPECT_TRUE(released) << "a grab was closed without its release";
  // Ended for the seat, not by its read time-out.
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 0 is not the user of the screen"));
}

TEST_F(DaemonPrivacy, FiveSecondsWithoutStateEndIt) {
  auto conn = lock();
  EXPECT_EQ(next_reply(conn), "closed");  // after the daemon's 5 s read time-out
  bool released = false;
  EXPECT_TRUE(eventually([&] { return server_->all_closed(&released); }, kLimit));
  EXPECT_TRUE(released);
}

TEST_F(DaemonPrivacy, UnplugAndReplugDuringALock) {
  auto conn = lock();
  fs::remove("/dev/input/event0");
  ASSERT_TRUE(eventually([&] { return !server_->grabbed("event0"); }, kLimit));
  EXPECT_EQ(ask(conn, protocol::State{}), kAlive);
  describe(devices_);  // the node is back
  EXPECT_TRUE(eventually([&] { return server_->grabbed("event0"); }, kLimit));
  EXPECT_EQ(server_->opens("event0"), 2);
  EXPECT_EQ(ask(conn, protocol::State{}), kAlive);
}

TEST_F(DaemonPrivacy, KillingTheDaemonLeavesNoGrab) {
  auto conn = lock();
  daemon_.kill();
  bool released = true;
  EXPECT_TRUE(eventually([&] { return server_->all_closed(&released); }, kLimit));
  EXPECT_FALSE(released);  // nobody released them: the closed descriptors did
}

}  // namespace
