#include "render/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillory_render::cli {
namespace {

Options parse(std::vector<std::string_view> args, std::optional<std::string_view> pace_env = std::nullopt) {
  return parse_args(args, pace_env);
}

TEST(RenderArgs, WindowIdReadsHexThenDecimal) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  } cases[] = {
      {"0x5e1", 0x5e1}, {"5e1", 0x5e1}, {"123", 0x123}, {"0x0x10", 0x10}, {"+ff", 0xff},
      {"zz", 0}, {"", 0}, {"0", 0}, {"0x", 0}, {"-1", 0}, {"0X10", 0},
      // Too large for hexadecimal, still a decimal number.
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wid(c.text), c.want) << c.text;
}

TEST(RenderArgs, ModeAndPaceValues) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> pace_env;
    bool pace;
    std::uint64_t ceil;
  } cases[] = {
      {{}, std::nullopt, true, kGamePaceCeil},
      {{"--mode", "remote"}, std::nullopt, true, kRemotePaceCeil},
      {{"--mode", "Remote"}, std::nullopt, true, kGamePaceCeil},
      {{"--mode", "game"}, std::nullopt, true, kGamePaceCeil},
      {{}, "0", false, kGamePaceCeil},
      {{}, "true", true, kGamePaceCeil},
      {{}, "", false, kGamePaceCeil},
      {{"--pace", "on"}, "0", true, kGamePaceCeil},
      {{"--pace", "off"}, std::nullopt, false, kGamePaceCeil},
      {{"--pace", "yes"}, "1", false, kGamePaceCeil},
      {{"--mode=remote"}, std::nullopt, true, kGamePaceCeil},
      // An option without a value is ignored.
      {{"--mode"}, std::nullopt, true, kGamePaceCeil},
      {{"--pace"}, "0", false, kGamePaceCeil},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args, c.pace_env);
    EXPECT_EQ(o.pace, c.pace) << testing::PrintToString(c.args);
    EXPECT_EQ(o.pace_ceil, c.ceil) << testing::PrintToString(c.args);
  }
}

TEST(RenderArgs, PositionalIsFirstNonOption) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> sdp;
  } cases[] = {
      {{"/tmp/a.sdp"}, "/tmp/a.sdp"},
      {{"--rotate", "90", "/tmp/a.sdp"}, "90"},
      {{"/tmp/a.sdp", "--rotate", "90"}, "/tmp/a.sdp"},
      {{"--wid", "0x10", "--mode", "remote", "/tmp/a.sdp", "/tmp/b.sdp"}, "/tmp/a.sdp"},
      {{"--stats", "--wid", "7", "x.sdp"}, "x.sdp"},
      {{"--wid", "--mode", "remote"}, "remote"},
      {{"--wid=5", "y.sdp"}, "y.sdp"},
      {{"-v", "z.sdp"}, "-v"},
      {{""}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).sdp_path, c.sdp) << testing::PrintToString(c.args);
}

TEST(RenderArgs, ProbeAnywhere) {
  EXPECT_TRUE(parse({"--probe"}).probe);
  EXPECT_TRUE(parse({"a.sdp", "--wid", "5", "--probe"}).probe);
  EXPECT_TRUE(parse({"--wid", "--probe"}).probe);
  EXPECT_FALSE(parse({"a.sdp", "--probe=1"}).probe);
  EXPECT_EQ(parse({"--wid", "5e1", "a.sdp"}).wid, 0x5e1u);
  EXPECT_TRUE(parse({"--version"}).version);
}

}  // namespace
}  // namespace quillory_render::cli
