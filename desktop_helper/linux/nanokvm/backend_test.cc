// The NanoKVM back-end with its device paths in a folder of the test's own:
// the capture size files, the live-capturer count and the input sink over
// FIFOs in place of the HID gadget.
#include "desktop_helper/linux/nanokvm/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_helper/linux/nanokvm.h"
#include "desktop_helper/linux/nanokvm/update.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/kvm/fake_gadget.h"
#include "testing/temp_dir.h"

namespace {

namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
namespace host = quillory_desktop_helper::unix::host;
namespace wire = quillory_core::service::wire;
using quillory_testing::put_file;

TEST(ReadNumber, PositiveDecimalNumbersOnly) {
  quillory_testing::TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {
      {"1280\n", 1280},     {"720", 720},          {"+1280", 1280},       {"  42 \t\n", 42},
      {"4294967295", 4294967295u},                 {"4294967296", {}},    {"0", {}},
      {"-1280", {}},        {"++1", {}},           {"12a", {}},           {"abc", {}},
      {"", {}},             {"\n", {}},            {"+", {}},             {"1 2", {}},
      {"0x10", {}},         {"007", 7},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(put_file(dir.path() / "n", c.text));
    EXPECT_EQ(nanokvm::read_number(dir.path() / "n"), c.number) << '"' << c.text << '"';
  }
  EXPECT_EQ(nanokvm::read_number(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(nanokvm::read_number(dir.path()), std::nullopt);  // a folder
}

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.width = dir.path() / "width";
    devices.height = dir.path() / "height";
    devices.keyboard = dir.path() / "hidg0";
    devices.relative = dir.path() / "hidg1";
    devices.absolute = dir.path() / "hidg2";
    backend.emplace("Desk PC", std::make_shared<nanokvm::local::Local>("admin", "pw"), devices);
  }
  quillory_testing::TempDir dir;
  nanokvm::Devices devices;
  std::optional<nanokvm::NanoKvmBackend> backend;
};

TEST_F(Backend, ScreenSizeFromBothFilesElseTheDefault) {
  struct Case {
    std::optional<std::string> width, height;
    host::ScreenSize size;
  };
  const Case cases[] = {
      {"1280\n", "720", {1280, 720}},
      {"+1280", "720\n", {1280, 720}},
      {"0", "720", {1920, 1080}},
      {"1280", "letters", {1920, 1080}},
      {"1280", std::nullopt, {1920, 1080}},
      {std::nullopt, std::nullopt, {1920, 1080}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(devices.width);
    std::filesystem::remove(devices.height);
    if (c.width) ASSERT_TRUE(put_file(devices.width, *c.width));
    if (c.height) ASSERT_TRUE(put_file(devices.height, *c.height));
    nanokvm::NanoKvmBackend b("x", nullptr, devices);
    EXPECT_EQ(b.screen_size(), c.size) << c.width.value_or("-") << " x " << c.height.value_or("-");
  }
}

TEST_F(Backend, AnswersOfTheBoard) {
  EXPECT_EQ(backend->host_name(), "Desk PC");
  EXPECT_EQ(backend->encoder(), "NanoKVM (hardware H.264)");
  EXPECT_EQ(backend->features(), (std::vector<std::string>{"kvm"}));
  EXPECT_TRUE(backend->ready());
  EXPECT_EQ(backend->lease_grace(), std::chrono::milliseconds::zero());
  // No USB gadget here: the audio word is left out, the objects are offered
  // (they look for the gadget before every use).
  EXPECT_NE(backend->sound(), nullptr);
  EXPECT_NE(backend->mic(), nullptr);
}

TEST_F(Backend, AudioFollowsTheGadgetAndTheSwitch) {
  quillory_testing::kvm::FakeGadget gadget(true, "ctrl.0\n", "3");
  devices.gadget = gadget.gadget.dir;
  devices.controllers = gadget.gadget.controllers;
  nanokvm::NanoKvmBackend b("x", nullptr, devices);
  for (auto [value, on] : {std::pair<std::optional<std::string>, bool>{std::nullopt, true}, {"00", true},
                           {"false", true}, {"", true}, {"0", false}}) {
    quillory_testing::ScopedEnv env("QUILLORY_KVM_AUDIO", value);
    const std::string label = value.value_or("unset");
    const std::vector<std::string> words = on ? std::vector<std::string>{"kvm", "kvm-audio"}
                                              : std::vector<std::string>{"kvm"};
    EXPECT_EQ(b.features(), words) << label;
    EXPECT_EQ(b.sound() != nullptr, on) << label;
    EXPECT_EQ(b.mic() != nullptr, on) << label;
  }
  std::filesystem::remove(gadget.link());
  EXPECT_EQ(b.features(), (std::vector<std::string>{"kvm"}));
}

TEST_F(Backend, LiveCountsTheCapturersThatExist) {
  const std::size_t before = nanokvm::update::LIVE.load();
  auto first = backend->capturer();
  EXPECT_EQ(nanokvm::update::LIVE.load(), before + 1);
  auto second = backend->capturer();
  EXPECT_EQ(nanokvm::update::LIVE.load(), before + 2);
  first.reset();
  EXPECT_EQ(nanokvm::update::LIVE.load(), before + 1);
  second.reset();
  EXPECT_EQ(nanokvm::update::LIVE.load(), before);
}

TEST_F(Backend, InputSinkOpensOnFirstEventAndNeverReopensAMissingDevice) {
  int readers[2] = {-1, -1};
  const std::filesystem::path present[] = {devices.keyboard, devices.absolute};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::mkfifo(present[i].c_str(), 0600), 0);
    readers[i] = ::open(present[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readers[i], 0);
  }
  auto drain = [](int fd) {
    std::vector<std::uint8_t> out(4096);
    const ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  {
    auto sink = backend->input();
    sink->apply(wire::InputEvent{wire::event::Key{30, true}});
    // The relative mouse appears later: this sink never opens it.
    ASSERT_EQ(::mkfifo(devices.relative.c_str(), 0600), 0);
    const int relative = ::open(devices.relative.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(relative, 0);
    sink->apply(wire::InputEvent{wire::event::PointerRelative{10, 10}});
    sink->apply(wire::InputEvent{wire::event::PointerMotion{0.0, 1.0}});
    EXPECT_TRUE(drain(relative).empty());
    ::close(relative);
    EXPECT_EQ(drain(readers[0]), (std::vector<std::uint8_t>{0, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(drain(readers[1]), (std::vector<std::uint8_t>{0, 0, 0, 0xFF, 0x7F, 0}));
  }
  // Dropping the sink released the held key.
  EXPECT_EQ(drain(readers[0]), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  for (int fd : readers) ::close(fd);
}

}  // namespace

namespace {

TEST(HostName, LoginNameElseHostnameFileElseNanoKvm) {
  quillory_testing::TempDir dir;
  const auto file = dir.path() / "hostname";
  struct Case {
    std::string name;
    std::optional<std::string> hostname;
    std::string shown;
  };
  const Case cases[] = {
      {"  Desk PC \t", "board\n", "Desk PC"},
      {"   ", "office-pc\n", "office-pc"},
      {"", "", "NanoKVM"},
      {"", "\n  \n", "NanoKVM"},
      {"", std::nullopt, "NanoKVM"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.hostname) ASSERT_TRUE(put_file(file, *c.hostname));
    nanokvm::Config config{.user = "admin", .password = "pw", .name = c.name};
    EXPECT_EQ(nanokvm::host_name_for(config, file), c.shown) << '"' << c.name << '"';
  }
}

}  // namespace
