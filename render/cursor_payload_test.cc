#include "render/cursor_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/test_support.h"
#include "render/state.h"

namespace quillory_render {
namespace {

using test_support::base64;
using test_support::encode_png;

std::string rgba_payload(std::uint32_t w, std::uint32_t h, const std::string& hotspot = "0 0") {
  return std::to_string(w) + " " + std::to_string(h) + " " + hotspot + " " +
         base64(encode_png(w, h, PNG_COLOR_TYPE_RGBA, 4));
}

TEST(CursorPayload, AcceptsRgbaPngOfAnnouncedSize) {
  auto img = parse_cursor_img(rgba_payload(32, 16, "3.5 -2"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 16u);
  EXPECT_FLOAT_EQ(img->hot_x, 3.5f);
  EXPECT_FLOAT_EQ(img->hot_y, -2.0f);
  ASSERT_EQ(img->rgba.size(), 32u * 16 * 4);
  EXPECT_EQ(img->rgba[5], 5);
  EXPECT_EQ(img->rgba[32 * 4 + 5], 6) << "second row";
  EXPECT_TRUE(parse_cursor_img(rgba_payload(256, 256))) << "largest size";
}

TEST(CursorPayload, RefusesWhatCannotBeShown) {
  const std::string good = base64(encode_png(8, 8, PNG_COLOR_TYPE_RGBA, 4));
  const std::string cases[] = {
      "257 8 0 0 " + good,
      "0 8 0 0 " + good,
      "8 8 inf 0 " + good,
      "8 8 0 nan " + good,
      "9 8 0 0 " + good,                                              // size differs from the PNG
      "8 8 0 0 " + base64(encode_png(8, 8, PNG_COLOR_TYPE_RGB, 3)),  // no alpha
      "8 8 0 0 " + good.substr(0, good.size() / 2),                  // truncated
      "8 8 0 0 " + good + "!",                                       // not base64
      "8 8 0 0",                                                     // no image
      "8 8 0",
      "8 8 0 0 " + std::string(kMaxCursorBase64 + 1, 'A'),
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_cursor_img(c)) << c.substr(0, 40);
}

TEST(CursorPayload, SpaceSplitsPayloadAndLaterWordsAreIgnored) {
  const std::string good = base64(encode_png(8, 8, PNG_COLOR_TYPE_RGBA, 4));
  EXPECT_TRUE(parse_cursor_img("8 8 0 0 " + good + " trailing words"));
  EXPECT_FALSE(parse_cursor_img("8 8 0 0 " + good.substr(0, 20) + " " + good.substr(20)));
}

TEST(CursorState, InvalidImageKeepsPreviousAndGenerationCounts) {
  CursorState c;
  EXPECT_TRUE(c.load_image(rgba_payload(8, 8)));
  const auto gen = c.generation();
  EXPECT_FALSE(c.load_image("8 8 0 0 AAAA"));
  EXPECT_EQ(c.generation(), gen);
  ASSERT_TRUE(c.image());
  c.move_to({0.5f, 0.5f});
  c.hide();
  EXPECT_FALSE(c.position());
  EXPECT_TRUE(c.image()) << "hide keeps the image";
  c.clear();
  EXPECT_FALSE(c.image());
  EXPECT_GT(c.generation(), gen);
}

}  // namespace
}  // namespace quillory_render
