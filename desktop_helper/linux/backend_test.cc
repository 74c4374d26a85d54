// The Linux back-end: its answers, the screen probe's cache, and the input
// sink over the recording uinput device.
#include "desktop_helper/linux/backend.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/rt/rt.h"
#include "testing/mountns.h"

#include "base/log/log.h"
#include "core/input/recording_device.h"
#include "desktop_helper/unix/host/backend_test_support.h"

namespace backend = quillory_desktop_helper::linux::backend;
namespace uinput = quillory_core::input::uinput;
namespace wire = quillory_core::service::wire;
using Call = uinput::RecordingDevices::Call;

namespace {

// (device, type, code, value) of every written event but the reports.
std::vector<std::array<std::int32_t, 4>> events(const uinput::RecordingDevices& devices) {
  std::vector<std::array<std::int32_t, 4>> out;
  for (const Call& c : devices.calls()) {
    if (c.kind != Call::Write) continue;
    for (std::size_t at = 0; at + sizeof(input_event) <= c.bytes.size(); at += sizeof(input_event)) {
      input_event e;
      std::memcpy(&e, c.bytes.data() + at, sizeof e);
      if (e.type != EV_SYN) out.push_back({static_cast<std::int32_t>(c.device), e.type, e.code, e.value});
    }
  }
  return out;
}

int opens(const uinput::RecordingDevices& devices) {
  int n = 0;
  for (const Call& c : devices.calls()) n += c.kind == Call::Open;
  return n;
}

TEST(UinputSink, OpensOnTheFirstEventAndMapsSixKinds) {
  uinput::RecordingDevices devices;
  {
    backend::UinputSink sink({.devices = &devices, .pause = [](auto) {}});
    EXPECT_EQ(opens(devices), 0);
    sink.apply(wire::InputEvent{wire::event::PointerMotion{0.0, 1.0}});
    EXPECT_EQ(opens(devices), 3);
    sink.apply(wire::InputEvent{wire::event::PointerRelative{2, 0}});
    sink.apply(wire::InputEvent{wire::event::PointerButton{2, true}});
    sink.apply(wire::InputEvent{wire::event::Scroll{-100, 0, 0, 0}});
    sink.apply(wire::InputEvent{wire::event::Key{30, true}});
    sink.apply(wire::InputEvent{wire::event::Key{70000, true}});  // no key of the keyboard
    sink.apply(wire::InputEvent{wire::event::Char{U'b'}});
    sink.apply(wire::InputEvent{wire::event::Gamepad{}});
    sink.apply(wire::InputEvent{wire::event::GamepadSlot{}});
    sink.apply(wire::InputEvent{wire::event::GamepadDisconnect{1}});
    sink.apply(wire::InputEvent{wire::event::Gesture{}});
    EXPECT_EQ(opens(devices), 3);
  }
  const std::vector<std::array<std::int32_t, 4>> want = {
      {0, EV_ABS, ABS_X, 0},        {0, EV_ABS, ABS_Y, 65535},   {1, EV_REL, REL_X, 2},
      {1, EV_KEY, BTN_MIDDLE, 1},   {1, EV_REL, REL_HWHEEL, -1}, {2, EV_KEY, KEY_A, 1},
      {2, EV_KEY, KEY_B, 1},        {2, EV_KEY, KEY_B, 0},
      // dropping the sink releases what is held
      {1, EV_KEY, BTN_MIDDLE, 0},   {2, EV_KEY, KEY_A, 0},
  };
  EXPECT_EQ(events(devices), want);
}

// Refuses opens while `absent`, else records them.
class Appearing final : public uinput::Devices {
 public:
  std::expected<std::unique_ptr<uinput::DeviceFile>, std::error_code> open(const std::string& path) override {
    ++asked;
    if (absent) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return recording.open(path);
  }
  bool absent = true;
  int asked = 0;
  uinput::RecordingDevices recording;
};

TEST(UinputSink, WithoutUinputLogsOnceAndNeverTriesAgain) {
  ::unsetenv("DISPLAY");  // no XTest either
  auto sink_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  quillory_base::log::add_sink(sink_log);
  Appearing devices;
  backend::UinputSink sink({.devices = &devices, .pause = [](auto) {}});
  sink.apply(wire::InputEvent{wire::event::Key{30, true}});
  devices.absent = false;  // uinput appears
  sink.apply(wire::InputEvent{wire::event::Key{30, false}});
  sink.apply(wire::InputEvent{wire::event::PointerMotion{0.5, 0.5}});
  EXPECT_EQ(devices.asked, 1);
  EXPECT_TRUE(devices.recording.calls().empty());
  int logged = 0;
  for (const auto& line : sink_log->last_formatted())
    if (line.find("host: no input error=no uinput device: there is no /dev/uinput (load the uinput kernel module)") !=
        std::string::npos)
      ++logged;
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(sink.trouble(),
            "The host cannot take keyboard or mouse input (no uinput device: there is no /dev/uinput (load the uinput "
            "kernel module)). You can watch, but not control it.");
}

// Refuses every open with `error`.
class Refusing final : public uinput::Devices {
 public:
  explicit Refusing(std::errc error) : error_(error) {}
  std::expected<std::unique_ptr<uinput::DeviceFile>, std::error_code> open(const std::string&) override {
    return std::unexpected(std::make_error_code(error_));
  }

 private:
  std::errc error_;
};

TEST(UinputSink, TheProblemSaysWhatIsMissingForTheDaemon) {
  ::unsetenv("DISPLAY");  // the daemon has no display: no XTest
  struct Case {
    std::optional<std::errc> open_error;  // none: uinput switched off
    std::string problem;
  };
  const std::vector<Case> cases = {
      {std::errc::no_such_file_or_directory, "no uinput device: there is no /dev/uinput (load the uinput kernel module)"},
      {std::errc::no_such_device, "no uinput device: /dev/uinput has no driver (load the uinput kernel module)"},
      {std::errc::permission_denied, "cannot use /dev/uinput (Permission denied)"},
      {std::nullopt, "uinput is switched off (QUILLORY_UINPUT=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    Refusing devices(c.open_error.value_or(std::errc::permission_denied));
    if (!c.open_error) ::setenv(uinput::kSwitchEnv, "0", 1);
    auto made = uinput::DesktopInput::create({.devices = &devices, .pause = [](auto) {}});
    ::unsetenv(uinput::kSwitchEnv);
    ASSERT_FALSE(made);
    EXPECT_EQ(backend::uinput_problem(made.error(), uinput::kUinputPath), c.problem);
  }
}


// ---- LinuxBackend ---------------------------------------------------------------

namespace host = quillory_desktop_helper::unix::host;

// Probes that count their runs; the size of a card comes from `sizes`.
struct CountedProbes {
  std::mutex mu;
  std::string card = "/dev/dri/card0";
  std::map<std::string, host::ScreenSize> sizes;
  std::map<std::string, int> runs;

  backend::Probes probes() {
    return {.card =
                [this] {
                  std::lock_guard lock(mu);
                  return card;
                },
            .screen = [this](const std::string& c) -> std::optional<host::ScreenSize> {
              std::lock_guard lock(mu);
              ++runs[c];
              if (auto it = sizes.find(c); it != sizes.end()) return it->second;
              return std::nullopt;
            }};
  }
  int ran(const std::string& c) {
    std::lock_guard lock(mu);
    return runs[c];
  }
};

TEST(LinuxBackend, HostNameIsTheTrimmedFileOrLinux) {
  struct Case {
    const char* contents;
    const char* name;
  };
  for (const auto& c : {Case{"", "Linux"}, Case{" \n\t\n", "Linux"}, Case{"box\n", "box"},
                        Case{"  my-pc \t\n", "my-pc"}}) {
    EXPECT_EQ(backend::host_name_from(c.contents), c.name) << c.contents;
  }
}

TEST(LinuxBackend, HostNameReadsEtcHostname) {
  ASSERT_TRUE(quillory_testing::enter_private_mountns());
  CountedProbes p;
  backend::LinuxBackend b(p.probes());
  ASSERT_TRUE(quillory_testing::place_file("/etc/hostname", ""));
  EXPECT_EQ(b.host_name(), "Linux");
  ASSERT_TRUE(quillory_testing::place_file("/etc/hostname", "kiosk-7\n"));
  EXPECT_EQ(b.host_name(), "kiosk-7");
}

TEST(LinuxBackend, TheDefaultAnswers) {
  CountedProbes p;
  backend::LinuxBackend b(p.probes());
  quillory_desktop_helper::testing::expect_default_answers(b);
  EXPECT_NE(b.capturer(), nullptr);
  EXPECT_NE(b.input(), nullptr);
}

TEST(LinuxBackend, TheScreenSizeIsProbedOncePerCard) {
  CountedProbes p;
  p.sizes["/dev/dri/card0"] = {2560, 1440};
  p.sizes["/dev/dri/card1"] = {1280, 800};
  backend::LinuxBackend b(p.probes());
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{2560, 1440}));
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{2560, 1440}));
  EXPECT_EQ(p.ran("/dev/dri/card0"), 1);
  {
    std::lock_guard lock(p.mu);
    p.card = "/dev/dri/card1";  // the screen moved to another card
  }
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{1280, 800}));
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{1280, 800}));
  EXPECT_EQ(p.ran("/dev/dri/card1"), 1);
}

TEST(LinuxBackend, WithoutAProbedSizeTheScreenIs1920x1080AndIsAskedAgain) {
  CountedProbes p;
  backend::LinuxBackend b(p.probes());
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{1920, 1080}));
  EXPECT_EQ(b.screen_size(), (host::ScreenSize{1920, 1080}));
  EXPECT_EQ(p.ran("/dev/dri/card0"), 2);  // a failed probe is not kept: the screen may come up later
}

TEST(LinuxBackend, TheScreenSizeComesOffTheRuntimeWorkers) {
  quillory_base::rt::Runtime runtime({.worker_threads = 2});
  CountedProbes p;
  p.sizes["/dev/dri/card0"] = {3840, 2160};
  auto b = std::make_shared<backend::LinuxBackend>(p.probes());
  const host::ScreenSize size = runtime.block_on(host::screen_size_off_workers(b));
  EXPECT_EQ(size, (host::ScreenSize{3840, 2160}));
}

TEST(LinuxBackendDeathTest, TheScreenSizeOnARuntimeWorkerTripsTheCheck) {
  ASSERT_TRUE(quillory_base::rt::worker_check_enabled());
  EXPECT_DEATH(
      {
        quillory_base::rt::Runtime runtime({.worker_threads = 1});
        CountedProbes p;
        auto b = std::make_shared<backend::LinuxBackend>(p.probes());
        runtime.block_on([](std::shared_ptr<backend::LinuxBackend> b) -> boost::asio::awaitable<void> {
          (void)b->screen_size();
          co_return;
        }(b));
      },
      "blocking call on a runtime worker: the KMS screen probe");
}

}  // namespace
