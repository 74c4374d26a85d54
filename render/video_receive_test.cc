#include "render/video_receive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "render/video.h"

namespace quillory_render::video {
namespace {

TEST(StatusLines, HoldEndCarriesReasonFramesAndSpan) {
  EXPECT_EQ(hold_line("keyframe", 7, 1000, 1450), "vidsink-hold keyframe 7 450");
  EXPECT_EQ(hold_line("deadline", 0, 0, 1450), "vidsink-hold deadline 0 0") << "nothing withheld";
  EXPECT_EQ(hold_line("deadline", 1, 2000, 1500), "vidsink-hold deadline 1 0") << "never negative";
}

TEST(StatusLines, DecoderLineNamesTier) {
  decode::Candidate sw{"h264", std::nullopt, AV_PIX_FMT_NONE, decode::Tier::Software, nullptr};
  decode::Candidate hw{"h264+vaapi", AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI, decode::Tier::Hwaccel, nullptr};
  EXPECT_EQ(decoder_line(sw), "vidsink-dec h264 sw software");
  EXPECT_EQ(decoder_line(hw), "vidsink-dec h264+vaapi hw hwaccel");
}

TEST(InterruptCallback, AbortsOnStopSwitchAndPassedDeadline) {
  RendererState s;
  EXPECT_EQ(intr_cb(&s), 0);
  s.SWITCH_DEADLINE_MS = mono_ms() + 60'000;
  EXPECT_EQ(intr_cb(&s), 0) << "deadline ahead";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.SWITCH_DEADLINE_MS = mono_ms();
  EXPECT_EQ(intr_cb(&s), 1) << "deadline passed";
  s.SWITCH_DEADLINE_MS = 0;
  s.REOPEN = true;
  EXPECT_EQ(intr_cb(&s), 1);
}

TEST(LossHold, RunningHoldIsNeitherShortenedNorExtended) {
  RendererState s;
  hold_for_ms(s, 2000, 10'000);
  hold_for_ms(s, 500, 10'100);
  EXPECT_EQ(s.HOLD_UNTIL_MS, 12'000u);
  hold_for_ms(s, 500, 12'001);
  EXPECT_EQ(s.HOLD_UNTIL_MS, 12'501u) << "an expired hold is replaced";
  s.HOLD_UNTIL_MS = 0;
  hold_for_ms(s, 0, 20'000);
  EXPECT_EQ(s.HOLD_UNTIL_MS, 20'001u) << "0 holds for 1 ms";
}

TEST(DecodeThread, MissingSdpEndsAfterEightAttemptsAndWaitsForReopen) {
  RendererState s;
  testing::internal::CaptureStderr();
  const auto start = mono_ms();
  decode_once(s, "/nonexistent/never.sdp");
  const auto took = mono_ms() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 700u);
  EXPECT_LT(took, 3000u);
  EXPECT_NE(err.find("avformat_open_input failed (attempt 7), retrying\u2026"), std::string::npos) << err;
  EXPECT_EQ(err.find("(attempt 8)"), std::string::npos) << err;
  EXPECT_NE(err.find("avformat_open_input failed after retries"), std::string::npos) << err;
}

TEST(DecodeThread, PendingSwitchSkipsTheOpen) {
  RendererState s;
  s.REOPEN = true;
  testing::internal::CaptureStderr();
  decode_once(s, "/nonexistent/never.sdp");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quillory-render: avformat_open_input failed after retries\n");
}

TEST(DecodeThread, DroppingItsOwnerStopsAndJoinsIt) {
  RendererState s;
  testing::internal::CaptureStderr();
  {
    // The stream never opens, so the thread would wait for a `reopen` forever.
    const auto decoder = start_decode(s, "/nonexistent/never.sdp");
  }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(STOP.load()) << "the owner's stop reaches the decode loop's flag";
  STOP = false;
}

}  // namespace
}  // namespace quillory_render::video
