// The virtual pads over the real device calls (open, ioctl, write on a real
// descriptor) with /dev/uinput served by the input shim (testing/input/shim.cc).
// Each test runs again in a child of this program with the shim preloaded;
// the child serves the shim's socket itself and checks what arrives there.
#include <linux/uinput.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/input/gamepad.h"
#include "testing/child.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory_core::input::uinput {
namespace {

using types::EmulationTarget;
using types::GamepadKind;

constexpr char kChildMark[] = "QUILLORY_GAMEPAD_SHIM_CHILD";

bool in_child() { return quillory_base::sys::env(kChildMark).has_value(); }

// Runs the current test in a child with the shim preloaded; true when this
// is that child.
bool run_preloaded() {
  if (in_child()) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  ::setenv("LD_PRELOAD", QUILLORY_INPUT_SHIM, 1);
  ::setenv(kChildMark, "1", 1);
  auto child = quillory_testing::Child::spawn({fs::read_symlink("/proc/self/exe").string(), filter});
  ::unsetenv("LD_PRELOAD");
  ::unsetenv(kChildMark);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return false;
  const auto status = child->wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the preloaded run failed";
  return false;
}

// The test's end of the shim's socket.
class Served {
 public:
  Served(const fs::path& dir, bool uinput) : socket_(dir / "devices.sock"), description_(dir / "shim.json") {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    std::ofstream(description_) << R"({"socket":")" << socket_.string() << R"(","uinput":)" << (uinput ? "true" : "false")
                                << "}";
    ::setenv("QUILLORY_INPUT_SHIM", description_.c_str(), 1);
  }
  ~Served() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  // The messages of the device connection so far, accepting it first.
  std::vector<std::string> messages() {
    if (conn_ < 0) conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  fs::path socket_;
  fs::path description_;
  int listener_ = -1;
  int conn_ = -1;
};

std::vector<input_event> events_of(const std::string& m) {
  std::vector<input_event> out(m.size() / sizeof(input_event));
  std::memcpy(out.data(), m.data(), out.size() * sizeof(input_event));
  return out;
}

TEST(GamepadOverTheShim, ADeviceIsMadeAndGetsTheFullStateAndAReport) {
  if (!run_preloaded()) return;
  quillory_testing::TempDir dir;
  Served served(dir.path(), true);
  auto pad = types::create_virtual_pad_target(GamepadKind::Ds4, EmulationTarget::Auto);
  ASSERT_EQ(dynamic_cast<types::RecordingPad*>(pad.get()), nullptr);
  pad->apply({.buttons = types::kButtonNorth, .left_y = 32767, .right_trigger = 255});
  const auto m = served.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "uinput");
  EXPECT_EQ(m[1], "Quillory Wireless Controller");
  const auto batch = events_of(m[2]);
  ASSERT_EQ(batch.size(), 21u);
  EXPECT_EQ(batch[3].code, BTN_NORTH);
  EXPECT_EQ(batch[3].value, 1);
  EXPECT_EQ(batch[16].code, ABS_Y);
  EXPECT_EQ(batch[16].value, -32767);
  EXPECT_EQ(batch[20].code, ABS_RZ);
  EXPECT_EQ(batch[20].value, 255);
  const auto report = events_of(m[3]);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].type, EV_SYN);
}

TEST(GamepadOverTheShim, WithoutUinputARecordingPadAndOneWarning) {
  if (!run_preloaded()) return;
  quillory_testing::TempDir dir;
  Served served(dir.path(), false);
  auto logs = quillory_testing::capture_logs("quillory_core::input::gamepad");
  logs->take();
  auto pad = types::create_virtual_pad_target(GamepadKind::Xbox, EmulationTarget::Auto);
  auto* recording = dynamic_cast<types::RecordingPad*>(pad.get());
  ASSERT_NE(recording, nullptr);
  pad->apply({.buttons = 1});
  EXPECT_EQ(recording->applied(), 1u);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"uinput virtual pad unavailable (" +
                                                    std::make_error_code(std::errc::no_such_file_or_directory).message() +
                                                    "); using recording backend"}));
}

}  // namespace
}  // namespace quillory_core::input::uinput
