#include "render/control.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "render/video.h"

namespace quillory_render::control {
namespace {

constexpr std::uint64_t kNow = 10'000;

class ControlLines : public testing::Test {
 protected:
  void apply(std::string_view line, std::uint64_t now = kNow) { ASSERT_TRUE(apply_line(s, line, now)); }
  std::string hint_text() const {
    auto h = s.HINT.peek();
    return h ? h->text : "<none>";
  }
  RendererState s;
};

TEST_F(ControlLines, VerbTableIsComplete) {
  const std::set<std::string_view> want = {"pace",   "hide",    "show",     "hint", "hold", "mode",
                                           "toast",  "banner",  "cursor",   "reopen", "engaged",
                                           "maxdelay", "rtt",   "fit",      "viewrect", "cursorimg",
                                           "cursorhide"};
  const auto got = verbs();
  EXPECT_EQ(std::set<std::string_view>(got.begin(), got.end()), want);
  for (auto v : got) {
    EXPECT_GE(v.size(), kMinVerbBytes);
    EXPECT_LE(v.size(), kMaxVerbBytes);
  }
}

TEST_F(ControlLines, FlagWords) {
  struct Case {
    std::string_view line;
    bool pace, engaged;
  } cases[] = {
      {"pace 0", false, false},    {"pace on", true, false},   {"pace", true, false},
      {"pace yes", false, false},  {"engaged 1", false, true}, {"engaged true\r", false, true},
      {"engaged", false, true},    {"engaged off", false, false},
  };
  s.PACE = true;
  for (const auto& c : cases) {
    apply(c.line);
    EXPECT_EQ(s.PACE.load(), c.pace) << c.line;
    EXPECT_EQ(s.ENGAGED_R.load(), c.engaged) << c.line;
  }
}

TEST_F(ControlLines, ModeAndFit) {
  struct Case {
    std::string_view line;
    std::uint64_t ceil;
    FitMode fit;
  } cases[] = {
      {"mode remote", kRemotePaceCeil, FitMode::Letterbox}, {"mode", kRemotePaceCeil, FitMode::Letterbox},
      {"mode game", kGamePaceCeil, FitMode::Letterbox},     {"fit original", kGamePaceCeil, FitMode::Original},
      {"fit", kGamePaceCeil, FitMode::Original},            {"fit stretch", kGamePaceCeil, FitMode::Stretch},
      {"fit whatever", kGamePaceCeil, FitMode::Letterbox},
  };
  for (const auto& c : cases) {
    apply(c.line);
    EXPECT_EQ(s.PACE_CEIL.load(), c.ceil) << c.line;
    EXPECT_EQ(s.FIT_MODE.load(), static_cast<std::uint8_t>(c.fit)) << c.line;
  }
}

TEST_F(ControlLines, HideAndShow) {
  apply("hide");
  EXPECT_TRUE(s.IDLE);
  EXPECT_FALSE(s.RESET_VIEW);
  apply("show");
  EXPECT_FALSE(s.IDLE);
  EXPECT_TRUE(s.RESET_VIEW);
  s.RESET_VIEW = false;
  apply("show extra words");  // shown already: still drops the picture
  EXPECT_TRUE(s.RESET_VIEW);
}

TEST_F(ControlLines, IgnoredLinesChangeNothing) {
  for (std::string_view line : {"", "   ", "HIDE", "Hide", "hidex", "hi", "hidehidehide", "viewrect 1 2 3 4",
                                "unknown 1", "\thide"}) {
    s.IDLE = false;
    apply(line);
    EXPECT_EQ(s.IDLE.load(), line == "\thide") << line;
  }
}

TEST_F(ControlLines, UnsignedArguments) {
  apply("maxdelay 250000");
  EXPECT_EQ(s.MAX_DELAY_US, 250000u);
  for (std::string_view bad : {"maxdelay -1", "maxdelay 1.5", "maxdelay 99999999999999999999", "maxdelay"}) {
    apply(bad);
    EXPECT_EQ(s.MAX_DELAY_US, 250000u) << bad;
  }
  apply("maxdelay +7");
  EXPECT_EQ(s.MAX_DELAY_US, 7u);
}

TEST_F(ControlLines, HoldStartsOnlyWhenNoneRuns) {
  apply("hold -5");
  EXPECT_EQ(s.HOLD_UNTIL_MS, 0u);
  apply("hold 0");
  EXPECT_EQ(s.HOLD_UNTIL_MS, kNow + 1);
  s.HOLD_UNTIL_MS = 0;
  apply("hold 2000");
  apply("hold 500", kNow + 100);  // running: not shortened
  EXPECT_EQ(s.HOLD_UNTIL_MS, kNow + 2000);
  apply("hold 9000", kNow + 1999);  // running: not extended
  EXPECT_EQ(s.HOLD_UNTIL_MS, kNow + 2000);
  apply("hold 500", kNow + 2001);  // expired: a new one
  EXPECT_EQ(s.HOLD_UNTIL_MS, kNow + 2501);
}

TEST_F(ControlLines, RttNeedsANumber) {
  apply("rtt");
  apply("rtt fast");
  EXPECT_EQ(s.RTT_AT_MS, 0u);
  apply("rtt 12.5", 4242);
  EXPECT_EQ(s.RTT_AT_MS, 4242u);
}

TEST_F(ControlLines, OverlayTexts) {
  apply("toast   hello world  ");
  EXPECT_EQ(hint_text(), "hello world");
  EXPECT_EQ(s.HINT.peek()->duration_s, HintSlot::kToastSeconds);
  apply("toast    ");  // empty: unchanged
  EXPECT_EQ(hint_text(), "hello world");
  apply(" toast x");  // a leading space: everything after it is the text
  EXPECT_EQ(hint_text(), "toast x");
  apply("toast\tx");  // no space at all: empty text
  EXPECT_EQ(hint_text(), "toast x");
  apply("hint engage");
  EXPECT_EQ(hint_text(), HintSlot::kEngageHint);
  EXPECT_EQ(s.HINT.peek()->duration_s, HintSlot::kHintSeconds);
  apply("hint");
  EXPECT_EQ(hint_text(), HintSlot::kClickHint);
  apply("banner Reconnecting");
  EXPECT_EQ(hint_text(), "Reconnecting");
  apply("banner  ");  // removes whatever is shown
  EXPECT_EQ(hint_text(), "<none>");
  apply("hint");
  apply("banner");
  EXPECT_EQ(hint_text(), "<none>");
}

TEST_F(ControlLines, CursorPositionsClampAndNeedTwoNumbers) {
  apply("cursor 0.5");
  EXPECT_FALSE(s.CURSOR.position());
  apply("cursor 1.5 -2");
  ASSERT_TRUE(s.CURSOR.position());
  EXPECT_EQ(s.CURSOR.position()->x, 1.0f);
  EXPECT_EQ(s.CURSOR.position()->y, 0.0f);
  apply("cursor 0.25 x");
  apply("cursor nan 0.5");
  EXPECT_EQ(s.CURSOR.position()->x, 1.0f);
  apply("cursorhide");
  EXPECT_FALSE(s.CURSOR.position());
  apply("cursor .25 +0.75");
  EXPECT_EQ(s.CURSOR.position()->x, 0.25f);
  EXPECT_EQ(s.CURSOR.position()->y, 0.75f);
}

TEST_F(ControlLines, CursorImageRefusedKeepsGeneration) {
  const auto gen = s.CURSOR.generation();
  apply("cursorimg 0 0 0 0 AAAA");
  apply("cursorimg");
  EXPECT_EQ(s.CURSOR.generation(), gen);
  EXPECT_FALSE(s.CURSOR.image());
}

TEST_F(ControlLines, ReopenRequestsSwitchAndHidesCursor) {
  apply("cursor 0.5 0.5");
  apply("reopen");  // no path: nothing happens
  EXPECT_TRUE(s.CURSOR.position());
  EXPECT_FALSE(s.REOPEN);
  const auto gen = s.CURSOR.generation();
  apply("reopen /tmp/next.sdp ignored");
  EXPECT_FALSE(s.CURSOR.position());
  EXPECT_GT(s.CURSOR.generation(), gen);
  EXPECT_TRUE(s.REOPEN);
  EXPECT_TRUE(s.SWITCHING);
  EXPECT_EQ(s.SWITCH_DEADLINE_MS, kNow + video::kSwitchDeadlineMs);
  EXPECT_EQ(s.REOPEN_SDP.get(), "/tmp/next.sdp");
}

TEST(ControlThread, AppliesInOrderAndStopsAtBadUtf8) {
  RendererState s;
  std::istringstream in("mode remote\r\nhide\nfit stretch\nbanner \xC3(\nshow\n");
  run(in, s);
  EXPECT_EQ(s.PACE_CEIL, kRemotePaceCeil);
  EXPECT_TRUE(s.IDLE);  // `show` came after the bad line
  EXPECT_EQ(s.FIT_MODE, static_cast<std::uint8_t>(FitMode::Stretch));
}

TEST(ControlThread, LastLineWithoutLineFeedIsApplied) {
  RendererState s;
  std::istringstream in("hide\nmode remote");
  run(in, s);
  EXPECT_EQ(s.PACE_CEIL, kRemotePaceCeil);
}

TEST(ControlLineReader, LinesOverTheMaximumAreDroppedAndTheNextIsRead) {
  constexpr std::size_t kMax = 8;
  struct Case {
    std::string first;  // then "next\n"
    LineRead want;
  } cases[] = {
      {"", LineRead::Line},
      {std::string(kMax - 1, 'a'), LineRead::Line},
      {std::string(kMax, 'a'), LineRead::Line},
      {std::string(kMax - 1, 'a') + "\r", LineRead::Line},
      {std::string(kMax, 'a') + "\r", LineRead::TooLong},
      {std::string(kMax + 1, 'a'), LineRead::TooLong},
      {std::string(2 * kMax, 'a'), LineRead::TooLong},
      {std::string(100 * kMax, '\0'), LineRead::TooLong},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.first + "\nnext\n");
    std::vector<char> line;
    EXPECT_EQ(read_line(in, line, kMax), c.want) << c.first.size();
    EXPECT_EQ(std::string(line.begin(), line.end()), c.want == LineRead::Line ? c.first : "");
    EXPECT_LE(line.capacity(), kMax) << c.first.size();
    ASSERT_EQ(read_line(in, line, kMax), LineRead::Line) << c.first.size();
    EXPECT_EQ(std::string(line.begin(), line.end()), "next");
    EXPECT_EQ(read_line(in, line, kMax), LineRead::End);
  }
}

TEST(ControlLineReader, TheLastLineNeedsNoLineFeed) {
  constexpr std::size_t kMax = 8;
  struct Case {
    std::string bytes;
    LineRead want;
  } cases[] = {
      {"", LineRead::End},
      {"a", LineRead::Line},
      {std::string(kMax, 'a'), LineRead::Line},
      {std::string(kMax + 1, 'a'), LineRead::TooLong},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    std::vector<char> line;
    EXPECT_EQ(read_line(in, line, kMax), c.want) << c.bytes;
    EXPECT_EQ(read_line(in, line, kMax), LineRead::End) << c.bytes;
  }
}

TEST(ControlLineReader, TheLongestCursorLineFits) {
  const std::string longest = "cursorimg 256 256 255.999999 255.999999 " + std::string(kMaxCursorBase64, 'A') + "\r";
  std::istringstream in(longest + "\n");
  std::vector<char> line;
  EXPECT_EQ(read_line(in, line, kMaxLineBytes), LineRead::Line);
  EXPECT_EQ(line.size(), longest.size());
}

TEST(ControlThread, AnOverlongLineIsCountedAndTheNextLineObeyed) {
  RendererState s;
  std::istringstream in("hide\n" + std::string(10 << 20, 'x') + "\nmode remote\n" +
                        std::string(kMaxLineBytes + 1, 'y') + "\nfit stretch\n");
  EXPECT_EQ(run(in, s), 2u);
  EXPECT_TRUE(s.IDLE);
  EXPECT_EQ(s.PACE_CEIL, kRemotePaceCeil);
  EXPECT_EQ(s.FIT_MODE, static_cast<std::uint8_t>(FitMode::Stretch));
}

TEST(HintSlotTiming, ToastFadesDuringItsLastHalfSecond) {
  HintSlot slot;
  slot.show_toast("saved", 1000);
  EXPECT_EQ(slot.hint_now(1000 + 5500)->opacity, 1.0f);
  EXPECT_FLOAT_EQ(slot.hint_now(1000 + 5750)->opacity, 0.5f);
  EXPECT_FALSE(slot.hint_now(1000 + 6000));
  EXPECT_FALSE(slot.peek());
}

}  // namespace
}  // namespace quillory_render::control
