#include "app/shell/utility_commands/utility_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/log.h"
#include "testing/env.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::utility_commands {
namespace {

using namespace std::chrono_literals;
namespace discovery = quillory_core::discovery;
using Time = quillory_base::rt::Clock::time_point;

discovery::Pubkey key(uint8_t b) {
  discovery::Pubkey k;
  k.fill(b);
  return k;
}

discovery::DiscoveredPeer peer(std::string name, uint8_t k, Time seen, std::optional<uint32_t> id = std::nullopt) {
  discovery::DiscoveredPeer p;
  p.id = id ? quillory_proto::DeviceId::create(*id) : std::nullopt;
  p.name = std::move(name);
  p.addr = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.168.1.7"), 40000);
  p.platform = "linux";
  p.pubkey = key(k);
  p.last_seen = seen;
  return p;
}

std::vector<std::string> names(const std::vector<events::LanDevice>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(DiscoveredDevices, RowsCarryGroupedIdAndAddress) {
  const Time t{};
  auto rows = discovered_devices({peer("desk", 2, t, 123456789), peer("lap", 3, t)}, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "123 456 789");
  EXPECT_TRUE(rows[0].has_id);
  EXPECT_EQ(rows[0].addr, "192.168.1.7:40000");
  EXPECT_EQ(rows[0].platform, "linux");
  EXPECT_EQ(rows[1].id, "");
  EXPECT_FALSE(rows[1].has_id);
}

TEST(DiscoveredDevices, OneRowPerKeyFromTheLaterAnnouncementAndNotOurselves) {
  const Time t{};
  auto rows = discovered_devices({peer("old", 2, t), peer("new", 2, t + 1s), peer("me", 9, t)}, key(9));
  EXPECT_EQ(names(rows), (std::vector<std::string>{"new"}));
  rows = discovered_devices({peer("first", 2, t), peer("second", 2, t)}, std::nullopt);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"first"})) << "a tie keeps the one met first";
}

TEST(DiscoveredDevices, SortedByLowerCasedName) {
  const Time t{};
  auto rows = discovered_devices({peer("beta", 2, t), peer("Alpha", 3, t), peer("alpha2", 4, t)}, std::nullopt);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
}

TEST(LanDevices, EmptyWithoutABeacon) {
  state::AppState state;
  EXPECT_TRUE(lan_devices(state).empty());
}

TEST(LanScanOff, NothingUntilTheBeaconFailedThenWhyInOneSentence) {
  state::AppState state;
  EXPECT_EQ(lan_scan_off(state), std::nullopt);
  state.discovery_error = "No such device";
  EXPECT_EQ(lan_scan_off(state),
            "The network scan is off: LAN discovery could not start on this computer's network (No such device).");
  state.discovery_error.clear();  // a later start succeeded
  EXPECT_EQ(lan_scan_off(state), std::nullopt);
}

TEST(ParseAudioSources, SecondFieldOfEachTabbedLine) {
  const std::string out =
      "1\talsa_input.usb-mic\tmodule-alsa-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
      "no tabs here\n"
      "2\t   \tblank\n"
      "3\t monitor.sink \r\n"
      "4\talsa_input.usb-mic\tagain";
  EXPECT_EQ(parse_audio_sources(out),
            (std::vector<std::string>{"alsa_input.usb-mic", "monitor.sink", "alsa_input.usb-mic"}));
}

class FakeTools : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) { return tools_.script(name, body).string(); }

  quillory_testing::FakeTools tools_;
};

TEST_F(FakeTools, ListAudioSourcesReadsPactl) {
  script("pactl",
         "[ \"$*\" = \"list short sources\" ] || exit 3\n"
         "printf '0\\tnull.monitor\\tmodule-null-sink.c\\tfloat32le 2ch 44100Hz\\tIDLE\\n'\n"
         "printf '1\\tmic\\tm\\n'\nexit 1");
  EXPECT_EQ(list_audio_sources(), (std::vector<std::string>{"null.monitor", "mic"})) << "exit status is not looked at";
}

TEST_F(FakeTools, HangingPactlCountsAsMissing) {
  script("pactl", "printf '1\\tmic\\tm\\n'\nexec sleep 30");
  EXPECT_TRUE(list_audio_sources(300ms).empty());
}

TEST_F(FakeTools, FakeFfmpegFamiliesWithoutDuplicates) {
  const auto ffmpeg = script("ffmpeg",
                             "[ \"$*\" = \"-hide_banner -encoders\" ] || exit 3\n"
                             "echo ' V....D h264_vaapi  H.264/AVC (VAAPI)'\necho ' V....D libx264  libx264 H.264'");
  EXPECT_EQ(available_encoders(ffmpeg, {"vaapi"}), (std::vector<std::string>{"vaapi", "software"}));
  EXPECT_EQ(available_encoders(ffmpeg, {"nvenc"}), (std::vector<std::string>{"vaapi", "software", "nvenc"}));
}

TEST_F(FakeTools, MissingOrHangingFfmpegGivesOnlyGstFamilies) {
  EXPECT_TRUE(available_encoders((tools_.dir() / "no-such-ffmpeg").string(), {}).empty());
  const auto slow = script("slow-ffmpeg", "echo libx264\nexec sleep 30");
  EXPECT_EQ(available_encoders(slow, {"software"}, 300ms), (std::vector<std::string>{"software"}));
}

TEST(AvailableEncoders, RealFfmpegOffersSoftware) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffmpeg", X_OK) == 0, "no ffmpeg");
  auto names = available_encoders("/usr/bin/ffmpeg", {});
  EXPECT_NE(std::find(names.begin(), names.end(), "software"), names.end());
}

TEST(UiLog, CutsAt2000CharactersAndMapsLevels) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%l|%v");
  auto log = quillory_base::log::get("quillory_app::commands");
  log->set_level(spdlog::level::trace);
  log->sinks().push_back(sink);
  const std::string e_acute = "\xC3\xA9";
  std::string msg;
  for (int i = 0; i < 5000; ++i) msg += e_acute;
  ui_log("main", "error", msg);
  ui_log("main", "ERROR", "hi");
  ui_log("main", "whatever", "there");
  log->sinks().pop_back();
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 3u);
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += e_acute;
  EXPECT_NE(lines[0].find("warning|ui: " + kept + " "), std::string::npos);
  EXPECT_EQ(lines[0].find(kept + e_acute), std::string::npos);
  EXPECT_NE(lines[0].find("window=main"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("info|ui: hi", 0), 0u);
  EXPECT_EQ(lines[2].rfind("info|ui: there", 0), 0u);
}

TEST(DefaultUiHwaccel, OffOnRk3588AndWithTheSoftwareSwitch) {
  quillory_testing::TempDir dir;
  const auto rk = dir.path() / "rk";
  const auto other = dir.path() / "other";
  {
    std::ofstream out(rk, std::ios::binary);
    out.write("radxa,rock-5b\0rockchip,rk3588\0", 30);
  }
  std::ofstream(other) << "raspberrypi,5-model-b";
  ::unsetenv("QUILLORY_SOFTWARE_GL");
  EXPECT_FALSE(default_ui_hwaccel(rk));
  EXPECT_TRUE(default_ui_hwaccel(other));
  EXPECT_TRUE(default_ui_hwaccel(dir.path() / "missing"));
  ::setenv("QUILLORY_SOFTWARE_GL", "", 1);
  EXPECT_FALSE(default_ui_hwaccel(other)) << "present, even empty, means software";
  ::unsetenv("QUILLORY_SOFTWARE_GL");
}

TEST(PlatformAnswers, PermissionTextNamesTheKind) {
  EXPECT_EQ(no_permission("screen"), "no screen permission on this platform");
}

TEST(EmulationTargets, OnlyTheKnownNamesAreStored) {
  EXPECT_EQ(emulation_error({{"a", "auto"}, {"b", "xbox360"}, {"c", "ds4"}, {"d", "xbox"}}), std::nullopt);
  EXPECT_EQ(emulation_error({}), std::nullopt);
  EXPECT_EQ(emulation_error({{"a", "auto"}, {"b", "Xbox360"}}),
            "unknown variant `Xbox360`, expected one of `auto`, `xbox`, `xbox360`, `ds4`");
  EXPECT_EQ(emulation_error({{"a", "Xbox"}}), "unknown variant `Xbox`, expected one of `auto`, `xbox`, `xbox360`, `ds4`");
}

}  // namespace
}  // namespace quillory::utility_commands
