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
#include "desktop_helper/unix/service_test_support.h"
#include "testing/eventually.h"
#include "testing/input/evdev_description.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace json = quillory_base::json;
namespace fs = std::filesystem;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;
using quillory_testing::EvdevDescription;
using quillory_testing::eventually;

namespace {

constexpr char kDeviceSocket[] = "/run/test-devices.sock";
constexpr char kDescription[] = "/run/test-devices.json";
constexpr char kPointerName[] = "Quillory Virtual Pointer";
constexpr char kKeyboardName[] = "Quillory Virtual Keyboard";
constexpr std::chrono::seconds kLimit{20};

// The other end of every device the shim serves to the daemon.
class DeviceServer {
 public:
  struct Conn {
    std::string hello;   // "uinput" or the entry
    std::string name;    // a uinput device's name
    std::string marks;   // an event device's "G" and "U"
    std::vector<input_event> events;  // written to a uinput device
    bool open = true;
    int fd = -1;
  };

  DeviceServer() {
    listener_ = unix::Stream(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kDeviceSocket, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~DeviceServer() {
    stop_ = true;
    thread_.join();
  }

  // Sends key events (each followed by a report) to the open connections of `entry`.
  void press(const std::string& entry, std::vector<std::pair<std::uint16_t, std::int32_t>> keys) {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->hello != entry || !c->open) continue;
      for (auto [code, value] : keys) {
        input_event e[2];
        std::memset(e, 0, sizeof e);
        e[0].type = EV_KEY;
        e[0].code = code;
        e[0].value = value;
        e[1].type = EV_SYN;
        (void)::send(c->fd, e, sizeof e, MSG_NOSIGNAL);
      }
    }
  }
  // Whether an open connection of `entry` holds the grab.
  bool grabbed(const std::string& entry) {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_)
      if (c->hello == entry && c->open && c->marks.ends_with('G')) return true;
    return false;
  }
  int opens(const std::string& entry) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : conns_) n += c->hello == entry;
    return n;
  }
  // No event device is open; `released` says whether each grab was released before its close.
  bool all_closed(bool* released = nullptr) {
    std::lock_guard lock(mu_);
    bool all_released = true;
    for (const auto& c : conns_) {
      if (c->open) return false;
      if (c->marks.ends_with('G')) all_released = false;
    }
    if (released != nullptr) *released = all_released;
    return true;
  }
  // The events written to the open or last uinput device named `name`.
  std::vector<std::array<std::int32_t, 3>> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::array<std::int32_t, 3>> out;
    for (const auto& c : conns_)
      if (c->hello == "uinput" && c->name == name) {
        out.clear();
        for (const auto& e : c->events)
          if (e.type != EV_SYN) out.push_back({e.type, e.code, e.value});
      }
    return out;
  }
  int open_uinput() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : conns_) n += c->hello == "uinput" && c->open;
    return n;
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, {listener_.get(), POLLIN, 0});
      std::vector<Conn*> order;
      {
        std::lock_guard lock(mu_);
        for (auto& c : conns_)
          if (c->open) {
            fds.push_back({c->fd, POLLIN, 0});
            order.push_back(c.get());
          }
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        auto c = std::make_unique<Conn>();
        c->fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        if (c->fd >= 0) conns_.push_back(std::move(c));
      }
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) receive(*order[i - 1]);
    }
    std::lock_guard lock(mu_);
    for (auto& c : conns_) ::close(c->fd);
  }
  void receive(Conn& c) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.open = false;
      return;
    }
    const std::string msg(buf, static_cast<std::size_t>(n));
    if (c.hello.empty()) {
      c.hello = msg;
    } else if (c.hello != "uinput") {
      c.marks += msg;
    } else if (c.name.empty()) {
      c.name = msg;
    } else {
      for (std::size_t at = 0; at + sizeof(input_event) <= msg.size(); at += sizeof(input_event)) {
        input_event e;
        std::memcpy(&e, msg.data() + at, sizeof e);
        c.events.push_back(e);
      }
    }
  }

  unix::Stream listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards conns_ and what they hold
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread thread_;
};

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
    server_ = std::make_unique<DeviceServer>();
  }
  void TearDown() override {
    daemon_.kill();
    server_.reset();
  }
  // Writes the shim's description and the device nodes it names.
  void describe(const std::vector<EvdevDescription>& devices, bool uinput = true) {
    std::string list;
    for (const auto& d : devices) {
      if (!list.empty()) list += ",";
      list += json::write(d);
      std::ofstream(fs::path("/dev/input") / d.entry).flush();
    }
    const std::string text = fmt::format(R"({{"socket":"{}","uinput":{},"devices":[{}]}})", kDeviceSocket, uinput, list);
    const std::string tmp = std::string(kDescription) + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, kDescription);  // the shim reads it whole at every call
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

// The seat goes to another user during uid 1000's session (a socket peer
// process whose connection the test speaks on): the next `state` is refused
// and nothing after it reaches the devices.
TEST_F(DaemonDevices, AnInputSessionEndsAtTheFirstStateAfterItsUserLostTheSeat) {
  describe({});
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  auto program = allow_socket_peer(QUILLORY_SOCKET_PEER);
  ASSERT_TRUE(program) << program.error();
  start();
  auto peer = PeerProcess::start({.program = *program, .uid = kUser});
  ASSERT_TRUE(peer) << peer.error();
  const auto& conn = (*peer)->conn();
  ASSERT_TRUE(unix::send(conn, protocol::Key{KEY_A, true}));
  ASSERT_TRUE(eventually([&] { return server_->events(kKeyboardName) == Events{{EV_KEY, KEY_A, 1}}; }, kLimit));
  EXPECT_EQ(ask(conn, protocol::State{}), kOk);
  ASSERT_TRUE(write_seat("ACTIVE_UID=1001\n"));
  EXPECT_EQ(ask(conn, protocol::State{}), R"({"r":"err","msg":"other_user"})");
  (void)unix::send(conn, protocol::Key{KEY_B, true});
  auto after = unix::recv<protocol::Reply>(conn, kLimit);
  ASSERT_FALSE(after);  // closed, the key read or not
  EXPECT_NE(after.error().code(), std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(eventually([&] { return server_->open_uinput() == 0; }, kLimit)) << "devices left";
  EXPECT_EQ(server_->events(kKeyboardName), (Events{{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}}));
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 1000 is not the user of the screen"));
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

TEST_F(DaemonPrivacy, ASeatSwitchEndsItAtTheNextState) {
  auto conn = lock();
  ASSERT_TRUE(write_seat("ACTIVE_UID=1000\n"));
  EXPECT_EQ(ask(conn, protocol::State{}), kEnded);
  EXPECT_EQ(next_reply(conn), "closed");
  EXPECT_TRUE(eventually([&] { return server_->all_closed(); }, kLimit));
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
