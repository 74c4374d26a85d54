#include <gtest/gtest.h>

#include "desktop_helper/linux/nanokvm.h"

namespace {

namespace nanokvm = quillory_desktop_helper::linux::nanokvm;

TEST(AudioSeconds, ClampedAndDefaulted) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t seconds;
  } cases[] = {{"0", 1},   {"500", 60}, {"abc", 3}, {"-5", 3},   {std::nullopt, 3}, {"", 3},
               {"+", 3},   {"+7", 7},   {"60", 60}, {"61", 60},  {"1", 1},          {"++2", 3},
               {"2 ", 3},  {"99999999999999999999999", 3}};
  for (const auto& c : cases) EXPECT_EQ(nanokvm::audio_seconds(c.text), c.seconds) << c.text.value_or("none");
}

TEST(ToneSample, FirstSamplesAndContinuity) {
  EXPECT_EQ(nanokvm::tone_sample(0), 0);
  EXPECT_EQ(nanokvm::tone_sample(1), 471);
  EXPECT_EQ(nanokvm::tone_sample(2), 941);
  EXPECT_EQ(nanokvm::tone_sample(3), 1408);
  // The frame after a chunk (refused or not) continues where it ended.
  EXPECT_EQ(nanokvm::tone_sample(960), static_cast<std::int16_t>(std::sin(960 / 48000.0 * 2 * M_PI * 440) * 8192));
}

}  // namespace
