#include "render/side_cursor.h"

#include <gtest/gtest.h>

#include "render/linux.h"

namespace quillory_render {
namespace {

TEST(CursorPlacement, ScaledLikeThePictureWithHotspotOnPosition) {
  const Rect placement{160, 0, 960, 720};  // 640 × 480 letterboxed into 1280 × 720
  const Rect src{0, 0, 640, 480};
  auto r = cursor_rect({0.5f, 0.5f}, placement, src, 720, {32, 32, 0, 0});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->x, 640);
  EXPECT_FLOAT_EQ(r->y, 360);
  EXPECT_FLOAT_EQ(r->w, 48);
  EXPECT_FLOAT_EQ(r->h, 48);
  r = cursor_rect({0.5f, 0.5f}, placement, src, 720, {32, 32, 16, 16});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->x, 616);
  EXPECT_FLOAT_EQ(r->y, 336);
}

TEST(CursorPlacement, GlBottomOriginBecomesTopOrigin) {
  // 1920 × 1080 letterboxed into 1280 × 1024: the picture starts 152 px from the bottom.
  auto r = cursor_rect({0.0f, 0.0f}, {0, 152, 1280, 720}, {0, 0, 1920, 1080}, 1024, {10, 10, 0, 0});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->y, 1024 - (152 + 720));
  EXPECT_FALSE(cursor_rect({0.5f, 0.5f}, {0, 0, 0, 720}, {0, 0, 640, 480}, 720, {10, 10, 0, 0}));
}

TEST(StallRule, NeedsAShownFrameSilenceAndNoRecentRtt) {
  using linux::stall_rule;
  EXPECT_FALSE(stall_rule(0, false, 0, 100'000)) << "no frame shown yet";
  EXPECT_FALSE(stall_rule(10'000, false, 0, 12'999));
  EXPECT_TRUE(stall_rule(10'000, false, 0, 13'000));
  EXPECT_FALSE(stall_rule(10'000, true, 0, 20'000)) << "a pending switch";
  EXPECT_FALSE(stall_rule(10'000, false, 14'000, 19'999)) << "rtt within 5999 ms";
  EXPECT_TRUE(stall_rule(10'000, false, 14'000, 20'000));
}

TEST(OverlayText, ToastFadesInItsLastHalfSecond) {
  HintSlot slot;
  slot.show_toast("  hello ", 1000);
  EXPECT_FLOAT_EQ(slot.hint_now(6500)->opacity, 1.0f);
  EXPECT_FLOAT_EQ(slot.hint_now(6750)->opacity, 0.5f);
  EXPECT_EQ(slot.hint_now(6999)->text, "hello");
  EXPECT_FALSE(slot.hint_now(7000));
  slot.set_banner("b", 0);
  slot.show_toast("t", 100);
  EXPECT_FALSE(slot.hint_now(6100)) << "the banner does not come back after the toast";
}

}  // namespace
}  // namespace quillory_render
