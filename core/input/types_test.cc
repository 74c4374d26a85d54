#include "core/input/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillory_core::input::types {
namespace {

TEST(GamepadRules, VerticalSticksAreNegatedWithSaturation) {
  const struct {
    std::int16_t sdl, wire;
  } cases[] = {{-32768, 32767}, {32767, -32767}, {0, 0}, {1, -1}, {-1, 1}, {-32767, 32767}};
  for (const auto& c : cases) EXPECT_EQ(vertical_from_sdl(c.sdl), c.wire) << c.sdl;
}

TEST(GamepadRules, TriggersAreTheSdlValueShiftedBySeven) {
  const struct {
    std::int16_t sdl;
    std::uint8_t wire;
  } cases[] = {{127, 0}, {128, 1}, {32767, 255}, {-1, 0}, {-32768, 0}, {0, 0}, {16384, 128}};
  for (const auto& c : cases) EXPECT_EQ(trigger_from_sdl(c.sdl), c.wire) << c.sdl;
}

TEST(GamepadRules, ResolvedTargetFollowsTheRequestThenTheKind) {
  using K = GamepadKind;
  using E = EmulationTarget;
  using R = ResolvedTarget;
  const struct {
    K kind;
    E target;
    R want;
  } cases[] = {
      {K::Ds3, E::Auto, R::Ds4},         {K::Ds4, E::Auto, R::Ds4},          {K::Ds5, E::Auto, R::Ds4},
      {K::Xbox, E::Auto, R::Xbox360},    {K::Standard, E::Auto, R::Xbox360}, {K::Unknown, E::Auto, R::Xbox360},
      {K::Xbox, E::Ds4, R::Ds4},         {K::Unknown, E::Ds4, R::Ds4},       {K::Ds4, E::Xbox360, R::Xbox360},
      {K::Ds5, E::Xbox360, R::Xbox360},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_target(c.kind, c.target), c.want) << to_string(c.kind) << " " << to_string(c.target);
  }
}

TEST(GamepadRules, LogWordsOfKindsAndTargets) {
  EXPECT_EQ(to_string(GamepadKind::Ds3), "Ds3");
  EXPECT_EQ(to_string(GamepadKind::Standard), "Standard");
  EXPECT_EQ(to_string(GamepadKind::Unknown), "Unknown");
  EXPECT_EQ(to_string(EmulationTarget::Auto), "Auto");
  EXPECT_EQ(to_string(EmulationTarget::Xbox360), "Xbox360");
  EXPECT_EQ(to_string(EmulationTarget::Ds4), "Ds4");
}

TEST(GamepadStateJson, WritesTheSevenMembersInOrder) {
  const GamepadState s{.buttons = kButtonSouth, .left_y = 32767, .right_trigger = 255};
  EXPECT_EQ(json::write(s),
            R"({"buttons":1,"left_x":0,"left_y":32767,"right_x":0,"right_y":0,"left_trigger":0,"right_trigger":255})");
}

TEST(GamepadStateJson, ReadsObjectsAndSevenNumberArrays) {
  const struct {
    const char* text;
    bool ok;
    GamepadState want;
  } cases[] = {
      {R"({"left_x":5,"buttons":2,"extra":[1,2],"left_y":0,"right_x":0,"right_y":0,"left_trigger":0,"right_trigger":0})",
       true, GamepadState{.buttons = kButtonEast, .left_x = 5}},
      {R"({"left_x":5,"buttons":2,"left_y":0,"right_x":0,"right_y":0,"left_trigger":0})", false, {}},
      {"[3,0,0,0,0,0,0]", true, GamepadState{.buttons = kButtonSouth | kButtonEast}},
      {"[1,-2,3,-32768,32767,0,255]", true, GamepadState{1, -2, 3, -32768, 32767, 0, 255}},
      {"[3,0,0]", false, {}},
      {"[0,0,0,0,0,0,0,0]", false, {}},
      {"[-1,0,0,0,0,0,0]", false, {}},
      {"[1.5,0,0,0,0,0,0]", false, {}},
      {"[0,32768,0,0,0,0,0]", false, {}},
      {"[0,0,0,0,0,256,0]", false, {}},
      {R"("south")", false, {}},
  };
  for (const auto& c : cases) {
    auto got = json::read<GamepadState>(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_EQ(json::read<GamepadState>(
                R"({"buttons":0,"left_x":0,"left_y":0,"right_x":0,"right_y":0,"left_trigger":0})")
                .error()
                .message,
            "missing field `right_trigger`");
}

TEST(GamepadEnumsJson, OnlyTheExactTextsRead) {
  const struct {
    const char* text;
    std::optional<EmulationTarget> want;
  } targets[] = {
      {R"("xbox360")", EmulationTarget::Xbox360}, {R"("auto")", EmulationTarget::Auto},
      {R"("ds4")", EmulationTarget::Ds4},         {R"({"ds4":null})", EmulationTarget::Ds4},
      {R"("Xbox360")", std::nullopt},             {R"("Auto")", std::nullopt},
      {R"("DS4")", std::nullopt},                 {"2", std::nullopt},
  };
  for (const auto& c : targets) {
    auto got = json::read<EmulationTarget>(c.text);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.text;
  }
  const struct {
    const char* text;
    std::optional<GamepadKind> want;
  } kinds[] = {
      {R"("Ds3")", GamepadKind::Ds3},     {R"("Unknown")", GamepadKind::Unknown},
      {R"({"Xbox":null})", GamepadKind::Xbox}, {R"("xbox")", std::nullopt},
      {R"("DS4")", std::nullopt},
  };
  for (const auto& c : kinds) {
    auto got = json::read<GamepadKind>(c.text);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.text;
  }
  EXPECT_EQ(json::read<EmulationTarget>(R"("Xbox360")").error().message,
            "unknown variant `Xbox360`, expected one of `auto`, `xbox360`, `ds4`");
  EXPECT_EQ(json::write(GamepadKind::Standard), R"("Standard")");
  EXPECT_EQ(json::write(EmulationTarget::Xbox360), R"("xbox360")");
}

TEST(RecordingPad, CountsWhatItWasGivenAndKeepsTheLast) {
  RecordingPad pad(GamepadKind::Ds5);
  EXPECT_EQ(pad.applied(), 0u);
  EXPECT_EQ(pad.last(), std::nullopt);
  const GamepadState states[] = {{.buttons = 1}, {.left_x = -5}, {.buttons = kButtonGuide, .right_trigger = 9}};
  VirtualGamepad& pad_ref = pad;
  for (const auto& s : states) pad_ref.apply(s);
  EXPECT_EQ(pad.applied(), 3u);
  EXPECT_EQ(pad.last(), states[2]);
  EXPECT_EQ(pad_ref.kind(), GamepadKind::Ds5);
  EXPECT_EQ(pad_ref.rumble_reader(), nullptr);
}

}  // namespace
}  // namespace quillory_core::input::types
