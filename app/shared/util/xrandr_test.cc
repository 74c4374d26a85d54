#include "app/shared/util/xrandr.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quillory::util {
namespace {

// A laptop panel with the current mode also preferred, and an unplugged port.
constexpr char kLaptop[] =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "eDP-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 344mm x 194mm\n"
    "   1920x1080     59.94*+  59.96    60.01    48.00  \n"
    "   1680x1050     59.95    59.88  \n"
    "HDMI-1 disconnected (normal left inverted right x axis y axis)\n";

// Two monitors side by side; the current mode is not the preferred one.
constexpr char kTwoMonitors[] =
    "Screen 0: minimum 8 x 8, current 4480 x 1440, maximum 32767 x 32767\n"
    "DP-1 connected primary 2560x1440+0+0 (normal left inverted right x axis y axis) 597mm x 336mm\n"
    "   2560x1440     59.95 +  143.91*  120.00\n"
    "HDMI-1 connected 1920x1080+2560+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+  50.00\n";

// The shape of a virtual X server's answer: one mode without a rate.
constexpr char kVirtual[] =
    "Screen 0: minimum 1 x 1, current 1280 x 720, maximum 1280 x 720\n"
    "screen connected primary 1280x720+0+0 0mm x 0mm\n"
    "   1280x720       0.00* \n";

TEST(CurrentScreenSize, ReadsTheScreenLineOfXrandr) {
  const struct {
    std::string out;
    std::optional<DisplaySize> want;
  } cases[] = {
      {kLaptop, DisplaySize{1920, 1080}},
      {kTwoMonitors, DisplaySize{4480, 1440}},
      {kVirtual, DisplaySize{1280, 720}},
      {"current 800 x 600", DisplaySize{800, 600}},
      {"current800x600", DisplaySize{800, 600}},
      {"current 0007 x 0009", DisplaySize{7, 9}},
      {"current 4294967295 x 1", DisplaySize{4294967295u, 1}},
      {"current 1920 x\n1080", DisplaySize{1920, 1080}},  // the runs may lie on later lines
      {"", std::nullopt},
      {"Screen 0: minimum 8 x 8, maximum 32767 x 32767\n", std::nullopt},  // no "current"
      {"Current 800 x 600", std::nullopt},                                  // the word is matched exactly
      {"current 0 x 1080", std::nullopt},
      {"current 1920 x 0", std::nullopt},
      {"current 1920", std::nullopt},
      {"current 4294967296 x 1080", std::nullopt},    // too large for 32 bits
      {"current 1920 x 10800000000", std::nullopt},
      {"current 1920 current 1080", std::nullopt},    // the height must come before a second "current"
      {"current 640 x 480 current 800 x 600", DisplaySize{640, 480}},
      {"current \xd9\xa3 x \xd9\xa4 1 x 2", DisplaySize{1, 2}},  // only ASCII digits count
  };
  for (const auto& c : cases) EXPECT_EQ(current_screen_size(c.out), c.want) << c.out;
}

TEST(CurrentRefreshHz, TakesTheFirstMarkedModeOfTwoHertzOrMore) {
  const auto max = std::numeric_limits<std::uint32_t>::max();
  const struct {
    std::string out;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {kLaptop, 60},        // 59.94 with both markers
      {kTwoMonitors, 144},  // the first current mode wins
      {kVirtual, std::nullopt},
      {"", std::nullopt},
      {"   1920x1080     60.00 +  50.00\n", std::nullopt},  // no current mode
      {"60.00*", 60},
      {"75.00*\r\n", 75},
      {"59.5*", 60},        // halves go away from zero
      {"2.49*", 2},
      {"1.49* 2.5*", 3},    // 1 is too low; the search goes on
      {"1.5*", 2},
      {"-60.00*", std::nullopt},
      {"+60*", 60},
      {"6e1*", 60},
      {"60.*", 60},
      {".6e2*+", 60},
      {"60.00+* 50*", 50},  // the markers in the other order are not a rate
      {"60.00** 50*", 50},
      {"* *+ abc* 60,00* 0x3c* 70*", 70},
      {"1e999*", max},
      {"inf*", max},
      {"99999999999*", max},
      {"nan* 1e-999* -1e999* 30*", 30},
      {std::string("1") + std::string(400, '0') + "*", max},              // past double, no exponent
      {std::string("0.") + std::string(400, '0') + "1* 40*", 40},         // below double: 0
      {"mode\xc2\xa0" "59.94*", 60},       // NO-BREAK SPACE is white space
      {"mode\xe3\x80\x80" "90*", 90},      // so is IDEOGRAPHIC SPACE
      {"\xff" "60.00* 30*", 30},           // an invalid byte joins its token
      {"60.00\xff* 30*", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(current_refresh_hz(c.out), c.want) << c.out;
}

TEST(ParseU32, DecimalWithAnOptionalPlus) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"144", 144},  {"+144", 144},  {"0", 0},
      {"007", 7},    {"4294967295", 4294967295u},
      {"", std::nullopt},          {"+", std::nullopt},           {"-1", std::nullopt},
      {"-0", std::nullopt},        {"++1", std::nullopt},         {"+-1", std::nullopt},
      {" 1", std::nullopt},        {"1 ", std::nullopt},          {"1.0", std::nullopt},
      {"0x10", std::nullopt},      {"4294967296", std::nullopt},  {"sixty", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32(c.text), c.want) << c.text;
}

TEST(HostHzOverride, OnlyAPositiveNumberOverrides) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"144", 144},          {"+60", 60},
      {"0", std::nullopt},          {"word", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt},           {"59.94", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_hz_override(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(RotationOverride, DegreesModulo360ElseZero) {
  const struct {
    std::optional<std::string_view> value;
    std::uint32_t want;
  } cases[] = {
      {std::nullopt, 0}, {"90", 90},   {"+30", 30},         {"450", 90},
      {"360", 0},        {"359", 359}, {"4294967295", 255},  // 2^32 - 1 = 11930464 * 360 + 255
      {"-90", 0},        {"ninety", 0}, {"", 0},             {"4294967296", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rotation_override(c.value), c.want) << c.value.value_or("<unset>");
}

}  // namespace
}  // namespace quillory::util
