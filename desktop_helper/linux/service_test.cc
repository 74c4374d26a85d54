// The input session over a socket pair, injecting into the recording uinput
// device: what each request does to the virtual devices and how the session ends.
#include "desktop_helper/linux/service.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "core/input/recording_device.h"
#include "desktop_helper/unix/served_pair_test_support.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace service = quillory_desktop_helper::linux::service;
namespace uinput = quillory_core::input::uinput;
using namespace std::chrono_literals;
using Call = uinput::RecordingDevices::Call;
using quillory_desktop_helper::testing::ServedPair;

namespace {

constexpr std::size_t kPointer = 0, kKeyboard = 2;

// The peer of a socket pair is this process, which has the seat here.
std::optional<std::uint32_t> this_users_seat() { return ::getuid(); }

struct Event {
  std::size_t device;
  std::uint16_t type, code;
  std::int32_t value;
  bool operator==(const Event&) const = default;
};

// The input events written so far, without the report records.
std::vector<Event> events(const uinput::RecordingDevices& devices) {
  std::vector<Event> out;
  for (const Call& c : devices.calls()) {
    if (c.kind != Call::Write) continue;
    for (std::size_t at = 0; at + sizeof(input_event) <= c.bytes.size(); at += sizeof(input_event)) {
      input_event e;
      std::memcpy(&e, c.bytes.data() + at, sizeof e);
      if (e.type != EV_SYN) out.push_back({c.device, e.type, e.code, e.value});
    }
  }
  return out;
}

// One session: input_loop on one end of a socket pair, the test on the other.
class Session {
 public:
  explicit Session(protocol::Request first)
      : pair_(this_users_seat, [this, first = std::move(first)](const unix::Stream& conn,
                                                                const unix::AdmittedPeer& client) mutable {
          return service::input_loop(conn, std::move(first), client, unix::SeatHold{},
                                     {.devices = &devices_, .pause = [](auto) {}});
        }) {}
  void send(const protocol::Request& r) { pair_.send(r); }
  // The next reply as its JSON, or "closed".
  std::string reply() { return pair_.reply(); }
  std::expected<void, unix::IoError> end() { return pair_.end(); }
  uinput::RecordingDevices& devices() { return devices_; }

 private:
  uinput::RecordingDevices devices_;  // before pair_: the loop writes to it until pair_ is gone
  ServedPair pair_;
};

TEST(InputLoop, AFirstPointerMovesAtOnceWithoutAReplyThenStateGetsOk) {
  Session s(protocol::Pointer{0.5, 1.0});
  s.send(protocol::State{});
  EXPECT_EQ(s.reply(), R"({"r":"ok"})");  // the first answer is the one to state
  const std::vector<Event> want = {{kPointer, EV_ABS, ABS_X, 32767}, {kPointer, EV_ABS, ABS_Y, 65535}};
  EXPECT_EQ(events(s.devices()), want);
}

TEST(InputLoop, EachRequestReachesTheDesktopInput) {
  Session s(protocol::State{});
  EXPECT_EQ(s.reply(), R"({"r":"ok"})");
  s.send(protocol::Key{30, true});
  s.send(protocol::Button{1, true});
  s.send(protocol::PointerRelative{3.4, -2.6});
  s.send(protocol::Scroll{0, 250});
  s.send(protocol::Char{U'A'});
  s.send(protocol::FlushHeld{});
  s.send(protocol::State{});
  EXPECT_EQ(s.reply(), R"({"r":"ok"})");
  const std::vector<Event> want = {
      {kKeyboard, EV_KEY, KEY_A, 1},         {1, EV_KEY, BTN_RIGHT, 1},   {1, EV_REL, REL_X, 3},
      {1, EV_REL, REL_Y, -3},                {1, EV_REL, REL_WHEEL, -2},  {kKeyboard, EV_KEY, KEY_LEFTSHIFT, 1},
      {kKeyboard, EV_KEY, KEY_A, 1},         {kKeyboard, EV_KEY, KEY_A, 0}, {kKeyboard, EV_KEY, KEY_LEFTSHIFT, 0},
      {1, EV_KEY, BTN_RIGHT, 0},             {kKeyboard, EV_KEY, KEY_A, 0},
  };
  EXPECT_EQ(events(s.devices()), want);
}

TEST(InputLoop, SetMonitorChangesNothing) {
  Session s(protocol::SetMonitor{std::vector<std::int32_t>{0, 0, 1920, 1080, 0, 0, 1920, 1080}});
  s.send(protocol::SetMonitor{});
  s.send(protocol::State{});
  EXPECT_EQ(s.reply(), R"({"r":"ok"})");
  EXPECT_TRUE(events(s.devices()).empty());
}

TEST(InputLoop, ARequestOfAnotherKindOrOutOfBoundsEndsItWithTheKeysReleased) {
  const std::vector<std::pair<std::string, protocol::Request>> cases = {
      {"capture_stop", protocol::CaptureStop{}},
      {"set_bitrate", protocol::SetBitrate{800}},
      {"machine_info", protocol::MachineInfo{}},
      {"privacy_lock", protocol::PrivacyLock{}},
      {"button 3", protocol::Button{3, true}},
      {"pointer out of the screen", protocol::Pointer{1.5, 0}},
  };
  for (const auto& [name, last] : cases) {
    Session s(protocol::Key{29, true});
    s.send(last);
    EXPECT_EQ(s.reply(), "closed") << name;
    EXPECT_TRUE(s.end()) << name;  // ended by the session, not by an error
    const std::vector<Event> want = {{kKeyboard, EV_KEY, KEY_LEFTCTRL, 1}, {kKeyboard, EV_KEY, KEY_LEFTCTRL, 0}};
    EXPECT_EQ(events(s.devices()), want) << name;
    EXPECT_EQ(s.devices().calls().back().kind, Call::Close) << name;  // the devices are gone
  }
}

TEST(InputLoop, FiveSecondsOfSilenceEndItWithTheKeyReleased) {
  Session s(protocol::Key{30, true});
  EXPECT_EQ(s.reply(), "closed");  // comes after the service's 5 s read time-out
  auto end = s.end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), std::errc::resource_unavailable_try_again);
  const std::vector<Event> want = {{kKeyboard, EV_KEY, KEY_A, 1}, {kKeyboard, EV_KEY, KEY_A, 0}};
  EXPECT_EQ(events(s.devices()), want);
}

TEST(InputLoop, WithoutADeviceNothingIsAnswered) {
  ::unsetenv("DISPLAY");  // no XTest either
  uinput::RecordingDevices devices;
  devices.refuse_open(std::make_error_code(std::errc::no_such_file_or_directory));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  unix::Stream service_end(fds[0]), app(fds[1]);
  auto client = unix::AdmittedPeer::of(service_end, this_users_seat);
  ASSERT_TRUE(client) << client.error().message();
  auto r = service::input_loop(service_end, protocol::State{}, *client, unix::SeatHold{},
                               {.devices = &devices, .pause = [](auto) {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), unix::ErrorKind::Other);
  EXPECT_TRUE(r.error().message().starts_with("cannot open /dev/uinput")) << r.error().message();
  service_end.reset();
  auto reply = unix::recv<protocol::Reply>(app, 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), unix::ErrorKind::UnexpectedEof);
}

}  // namespace
