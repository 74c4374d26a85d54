#include "core/agent/actions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/agent/keys.h"

namespace quillory_core::agent::actions {
namespace {

namespace event = wire::event;
using json::Value;

const Frame kFull{.image_width = 1000, .image_height = 500};

Step motion(double x, double y) { return wire::InputEvent{event::PointerMotion{x, y}}; }
Step button(std::uint8_t b, bool down) { return wire::InputEvent{event::PointerButton{b, down}}; }
Step key(std::uint32_t code, bool down) { return wire::InputEvent{event::Key{code, down}}; }
Step ch(char32_t c) { return wire::InputEvent{event::Char{c}}; }
Step scroll_step(double dx, double dy) { return wire::InputEvent{event::Scroll{dx, dy, 0, 0}}; }

std::size_t presses(const Script& s) {
  return std::ranges::count(s, button(0, true));
}

TEST(Click, CountIsOneToThree) {
  struct Case {
    Value count;
    std::size_t clicks;
  };
  const Case cases[] = {{0, 1}, {7, 3}, {-1, 1}, {2.5, 1}, {2, 2}, {"3", 1}, {nullptr, 1}};
  for (const Case& c : cases) {
    const auto s = click(kFull, Value{{"x", 1}, {"y", 1}, {"count", c.count}});
    ASSERT_TRUE(s) << c.count;
    EXPECT_EQ(presses(*s), c.clicks) << c.count;
    EXPECT_EQ(s->size(), 2 + 4 * c.clicks);
  }
  const auto absent = click(kFull, Value{{"x", 1}, {"y", 1}});
  EXPECT_EQ(absent, (Script{motion(0.0015, 0.003), Wait{40}, button(0, true), Wait{30}, button(0, false), Wait{60}}));
}

TEST(Point, MapsPixelCentresAndRefusesOutside) {
  struct Case {
    Value args;
    Result<std::pair<double, double>> want;
  };
  const Frame crop{.x = 0.5, .y = 0.25, .width = 0.5, .height = 0.5, .image_width = 800, .image_height = 600};
  const std::string outside = "is outside the 800x600 screenshot";
  const Case cases[] = {
      {Value{{"x", 799}, {"y", 599}}, std::pair{0.5 + 0.5 * 799.5 / 800, 0.25 + 0.5 * 599.5 / 600}},
      {Value{{"x", 0}, {"y", 0}}, std::pair{0.5 + 0.5 * 0.5 / 800, 0.25 + 0.5 * 0.5 / 600}},
      {Value{{"x", 10.5}, {"y", 3u}}, std::pair{0.5 + 0.5 * 11.0 / 800, 0.25 + 0.5 * 3.5 / 600}},
      {Value{{"x", 800}, {"y", 0}}, std::unexpected("(800, 0) is outside the 800x600 screenshot")},
      {Value{{"x", 10.5}, {"y", 600.0}}, std::unexpected("(10.5, 600) is outside the 800x600 screenshot")},
      {Value{{"x", -1}, {"y", 0}}, std::unexpected("(-1, 0) is outside the 800x600 screenshot")},
      {Value{{"y", 0}}, std::unexpected(std::string("missing number argument `x`"))},
      {Value{{"x", 1}, {"y", "2"}}, std::unexpected(std::string("missing number argument `y`"))},
      {Value{{"x", nullptr}, {"y", 2}}, std::unexpected(std::string("missing number argument `x`"))},
  };
  for (const Case& c : cases) EXPECT_EQ(point(crop, c.args, "x", "y"), c.want) << c.args;
}

TEST(Point, NoFrameAsksForAScreenshotBeforeAnyArgument) {
  const std::string want = "Take a screenshot first: x/y are pixels of the last screenshot.";
  EXPECT_EQ(move_mouse(std::nullopt, Value::object()), std::unexpected(want));
  EXPECT_EQ(click(std::nullopt, Value{{"button", "nose"}}), std::unexpected(want));
  EXPECT_EQ(drag(std::nullopt, Value::object()), std::unexpected(want));
  EXPECT_EQ(scroll(std::nullopt, Value{{"x", nullptr}, {"y", "no"}, {"dy", 1}}), std::unexpected(want));
  EXPECT_TRUE(want.starts_with(kScreenshotFirst));
}

TEST(ButtonArg, NamesAndQuotedRefusal) {
  EXPECT_EQ(button_arg(Value::object()), 0);
  EXPECT_EQ(button_arg(Value{{"button", 2}}), 0);
  EXPECT_EQ(button_arg(Value{{"button", "right"}}), 1);
  EXPECT_EQ(button_arg(Value{{"button", "middle"}}), 2);
  EXPECT_EQ(button_arg(Value{{"button", "Left\n"}}),
            std::unexpected(std::string("unknown button \"Left\\n\" (left, right or middle)")));
}

TEST(Drag, ThirtySixStepsEndingOnTheTarget) {
  const Frame f{.image_width = 3, .image_height = 7};
  const auto s = drag(f, Value{{"from_x", 0}, {"from_y", 0}, {"to_x", 2}, {"to_y", 6}, {"button", "right"}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 36u);
  const auto target = point(f, Value{{"x", 2}, {"y", 6}}, "x", "y");
  EXPECT_EQ((*s)[0], motion(0.5 / 3, 0.5 / 7));
  EXPECT_EQ((*s)[2], button(1, true));
  EXPECT_EQ((*s)[32], motion(target->first, target->second));
  EXPECT_EQ((*s)[34], Step{Wait{50}});
  EXPECT_EQ((*s)[35], button(1, false));
}

TEST(Scroll, NotchesCappedAndBothAxesTogether) {
  const auto s = scroll(kFull, Value{{"dx", 120}, {"dy", -3}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 100u);
  for (std::size_t j = 0; j < 50; ++j) {
    EXPECT_EQ((*s)[2 * j], scroll_step(100, j < 3 ? -100 : 0)) << j;
    EXPECT_EQ((*s)[2 * j + 1], Step{Wait{25}});
  }
  EXPECT_EQ(scroll(kFull, Value{{"dy", -100}})->size(), 100u);
  const std::string none = "give dx and/or dy (wheel notches; positive dy scrolls down)";
  EXPECT_EQ(scroll(kFull, Value{{"dx", 1.5}}), std::unexpected(none));
  EXPECT_EQ(scroll(kFull, Value{{"dx", "2"}, {"dy", 0}}), std::unexpected(none));
  // Only one coordinate: no move, and no frame needed.
  EXPECT_EQ(scroll(std::nullopt, Value{{"x", 5}, {"dy", 1}}), (Script{scroll_step(0, 100), Wait{25}}));
  EXPECT_EQ(scroll(kFull, Value{{"x", 0}, {"y", 0}, {"dy", 1}}),
            (Script{motion(0.0005, 0.001), Wait{40}, scroll_step(0, 100), Wait{25}}));
}

TEST(Modifiers, RepeatsCountOnceAndReleaseInReverse) {
  const Value args{{"modifiers", {"ctrl", "ctrl", "shift"}}};
  EXPECT_EQ(with_modifiers(Script{Wait{1}}, args),
            (Script{key(29, true), key(42, true), Wait{1}, key(42, false), key(29, false)}));
  EXPECT_EQ(with_modifiers(Script{Wait{1}}, Value::object()), (Script{Wait{1}}));
  struct Case {
    Value modifiers;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "modifiers must be a list of shift, ctrl, alt or cmd"},
      {"ctrl", "modifiers must be a list of shift, ctrl, alt or cmd"},
      {{"ctrl", "alt", "shift", "cmd", "ctrl"}, "at most four modifiers are allowed"},
      {{"Ctrl"}, "modifiers must contain only shift, ctrl, alt or cmd"},
      {{"control"}, "modifiers must contain only shift, ctrl, alt or cmd"},
      {{1}, "modifiers must contain only shift, ctrl, alt or cmd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_modifiers(Script{}, Value{{"modifiers", c.modifiers}}), std::unexpected(c.error)) << c.modifiers;
}

TEST(Wait, ClampedAndIntegerOnly) {
  EXPECT_EQ(wait(Value{{"ms", 0}}), (Script{Wait{1}}));
  EXPECT_EQ(wait(Value{{"ms", 250}}), (Script{Wait{250}}));
  EXPECT_EQ(wait(Value{{"ms", 99999}}), (Script{Wait{10000}}));
  for (const Value& bad : {Value("500"), Value(-1), Value(1.0), Value(nullptr)})
    EXPECT_EQ(wait(Value{{"ms", bad}}), std::unexpected(std::string("missing number argument `ms`"))) << bad;
}

TEST(TypeText, TabAndLineFeedAsKeysCarriageReturnDropped) {
  EXPECT_EQ(type_text(Value{{"text", "a\r\nb\t"}}),
            (Script{ch(U'a'), Wait{6}, key(28, true), Wait{10}, key(28, false), Wait{6}, ch(U'b'), Wait{6},
                    key(15, true), Wait{10}, key(15, false), Wait{6}}));
  EXPECT_EQ(type_text(Value{{"text", "é"}}), (Script{ch(U'é'), Wait{6}}));
  EXPECT_EQ(type_text(Value{{"text", 5}}), std::unexpected(std::string("missing string argument `text`")));
  EXPECT_TRUE(type_text(Value{{"text", std::string(10000, 'x')}}));
  EXPECT_EQ(type_text(Value{{"text", std::string(10001, 'x')}}),
            std::unexpected(std::string("text is too long (10000 characters at most); use set_clipboard and paste")));
}

TEST(PressKey, ScriptHoldAndRepeat) {
  EXPECT_EQ(press_key(Value{{"keys", "Ctrl+Shift+T"}}),
            (Script{key(29, true), Wait{15}, key(42, true), Wait{15}, key(20, true), Wait{15}, Wait{0},
                    key(20, false), Wait{15}, key(42, false), Wait{15}, key(29, false), Wait{15}, Wait{30}}));
  const auto held = press_key(Value{{"keys", "a"}, {"hold_ms", 500}, {"repeat", 99}});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 50u * 6);
  EXPECT_EQ((*held)[2], Step{Wait{500}});
  EXPECT_EQ(press_key(Value{{"keys", "a"}, {"repeat", 0}})->size(), 6u);
  const std::string hold = "hold_ms must be an integer from 0 to 10000";
  for (const Value& bad : {Value(nullptr), Value(10001), Value(-1), Value(1.5)})
    EXPECT_EQ(press_key(Value{{"keys", "a"}, {"hold_ms", bad}}), std::unexpected(hold)) << bad;
  EXPECT_FALSE(press_key(Value{{"keys", "ctrl+!"}}));
  EXPECT_EQ(press_key(Value::object()), std::unexpected(std::string("missing string argument `keys`")));
}

TEST(QuitCheck, ForceMustBeTrue) {
  const std::string quits = "The shortcut alt+f4 quits or closes the app. Give force: true to send it.";
  struct Case {
    Value args;
    Result<void> want;
  };
  const Case cases[] = {
      {Value{{"keys", " alt+f4 "}}, std::unexpected(quits)},
      {Value{{"keys", "alt+f4"}, {"force", false}}, std::unexpected(quits)},
      {Value{{"keys", "alt+f4"}, {"force", nullptr}}, std::unexpected(quits)},
      {Value{{"keys", "alt+f4"}, {"force", true}}, {}},
      {Value{{"keys", "alt+f4"}, {"force", "yes"}}, std::unexpected(std::string("force must be true or false"))},
      {Value{{"keys", "ctrl+rightalt+delete"}},
       std::unexpected(std::string("The shortcut ctrl+rightalt+delete quits or closes the app. Give force: true to send it."))},
      {Value{{"keys", "ctrl+c"}, {"force", "yes"}}, std::unexpected(std::string("force must be true or false"))},
      {Value{{"keys", "ctrl+c"}}, {}},
      {Value{{"keys", "ctrl++a"}, {"force", true}}, std::unexpected(keys::parse_combo("ctrl++a").error())},
  };
  for (const Case& c : cases) EXPECT_EQ(check_quit_shortcut(c.args, false), c.want) << c.args;
  EXPECT_TRUE(check_quit_shortcut(Value{{"keys", "alt+f4"}}, true));
  EXPECT_FALSE(check_quit_shortcut(Value{{"keys", "cmd+q"}}, true));
}

}  // namespace
}  // namespace quillory_core::agent::actions
