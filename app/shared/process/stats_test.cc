#include "app/shared/process/stats.h"
#include "base/short_names.h"

#include <gtest/gtest.h>

namespace quillory::process {
namespace {

namespace wire = quillory_core::service::wire;
using stats::SendResult;
using stats::StreamSummary;

std::string stats_text(const wire::DataMsg& m) { return std::get<wire::data::Stats>(m).text; }

TEST(StreamSummary, SizeFrameRateAndTargetTexts) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::uint32_t fps, requested_fps, kbps;
    const char* size_text;
    const char* fps_text;
    std::uint32_t mbit;
  } cases[] = {
      {{{1080, 0}}, 60, 60, 20499, "1080p", "60fps", 20},
      {{{1080, 1080}}, 60, 60, 20500, "1080p", "60fps", 21},
      {{{720, 1080}}, 30, 60, 499, "720p (requested 1080p)", "30fps (requested 60)", 0},
      {std::nullopt, 30, 30, 500, "\u2014", "30fps", 1},
      {{{1440, 1440}}, 120, 60, 0, "1440p", "120fps (requested 60)", 0},
  };
  for (const auto& c : cases) {
    const auto s = StreamSummary::make("H.264", c.size, c.fps, c.requested_fps, c.kbps);
    EXPECT_EQ(s.size_text, c.size_text);
    EXPECT_EQ(s.fps_text, c.fps_text);
    EXPECT_EQ(s.mbit_target, c.mbit) << c.kbps;
  }
  const auto s = StreamSummary::make("H.265", {{1080, 0}}, 60, 60, 20000);
  EXPECT_EQ(s.line("NVIDIA NVENC", " (zero-copy)"),
            "H.265 \u00b7 NVIDIA NVENC (zero-copy) \u00b7 1080p \u00b7 60fps \u00b7 20 Mbit target");
}

TEST(EncodeStats, LinesCarryTheLabelAndOneDecimal) {
  EXPECT_EQ(stats::encode_line("abc", 4.27f), "abc \u00b7 4.3 ms encode");
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1);
  stats::EncodeStats reporter("H.264 \u00b7 x264", tx);
  auto report = reporter.callback();
  report(12.0f);
  report(13.0f);  // the channel is full: dropped, not queued
  EXPECT_EQ(stats_text(*rx.try_recv()), "H.264 \u00b7 x264 \u00b7 12.0 ms encode");
  EXPECT_FALSE(rx.try_recv());
}

TEST(LiveStats, ReplaceSendsTheNewLabelAndLaterSamplesCarryIt) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(2);
  stats::LiveStats live(tx, "first");
  stats::LiveStats clone = live;  // shares the label
  EXPECT_EQ(live.sample(1.0f), SendResult::Sent);
  clone.replace("second");
  EXPECT_EQ(live.sample(2.0f), SendResult::Full);
  EXPECT_EQ(stats_text(*rx.try_recv()), "first \u00b7 1.0 ms encode");
  EXPECT_EQ(stats_text(*rx.try_recv()), "second");
  EXPECT_EQ(live.sample(2.0f), SendResult::Sent);
  EXPECT_EQ(stats_text(*rx.try_recv()), "second \u00b7 2.0 ms encode");
  rx.close();
  EXPECT_EQ(clone.sample(3.0f), SendResult::Closed);
}

}  // namespace
}  // namespace quillory::process
