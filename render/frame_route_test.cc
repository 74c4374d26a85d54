#include "render/frame_route.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace quillory_render {
namespace {

struct PlaceCase {
  FitMode mode;
  std::int32_t W, H, w, h;
  Rect want;
};

TEST(Placement, FollowsFitMode) {
  const PlaceCase cases[] = {
      {FitMode::Letterbox, 1280, 1024, 1920, 1080, {0, 152, 1280, 720}},
      {FitMode::Letterbox, 1280, 720, 640, 480, {160, 0, 960, 720}},
      {FitMode::Original, 1280, 720, 640, 480, {320, 120, 640, 480}},
      {FitMode::Stretch, 1280, 720, 640, 480, {0, 0, 1280, 720}},
      // A picture larger than the window in original size overflows evenly.
      {FitMode::Original, 320, 240, 640, 480, {-160, -120, 640, 480}},
      // An empty picture takes the whole window whatever the mode.
      {FitMode::Letterbox, 800, 600, 0, 480, {0, 0, 800, 600}},
      {FitMode::Original, 800, 600, 640, 0, {0, 0, 800, 600}},
      // Products beyond 32 bits do not wrap.
      {FitMode::Letterbox, 60000, 60000, 60000, 30000, {0, 15000, 60000, 30000}},
  };
  for (const auto& c : cases) {
    const Rect r = place(c.mode, c.W, c.H, c.w, c.h);
    EXPECT_EQ(std::tie(r.x, r.y, r.w, r.h), std::tie(c.want.x, c.want.y, c.want.w, c.want.h))
        << c.w << "x" << c.h << " in " << c.W << "x" << c.H << " mode " << int(c.mode);
  }
}

TEST(Planes, ChromaSizeRoundsOddSizesUp) {
  EXPECT_EQ(chroma_size(AV_PIX_FMT_YUV420P, 641, 481).w, 321);
  EXPECT_EQ(chroma_size(AV_PIX_FMT_YUV420P, 641, 481).h, 241);
  EXPECT_EQ(chroma_size(AV_PIX_FMT_NV12, 641, 480).w, 321);
  EXPECT_EQ(chroma_size(AV_PIX_FMT_YUVJ422P, 641, 480).h, 480);
  EXPECT_EQ(chroma_size(AV_PIX_FMT_YUV444P, 641, 480).w, 641);
  EXPECT_EQ(chroma_size(AV_PIX_FMT_RGBA, 641, 480).w, 0);
}

TEST(Planes, FullRangeFromFormatOrFrameRange) {
  EXPECT_TRUE(full_range(AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED));
  EXPECT_TRUE(full_range(AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG));
  EXPECT_FALSE(full_range(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG));
  EXPECT_FALSE(full_range(AV_PIX_FMT_NV12, AVCOL_RANGE_UNSPECIFIED));
}

TEST(Pacer, OffShowsNewestEveryTurn) {
  Pacer p;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(p.keep(false, 5, 3), 1u);
}

TEST(Pacer, KeepsCeilingUntilThirtyTwoLongTurns) {
  Pacer p;
  for (std::size_t turn = 1; turn < Pacer::kTurns; ++turn) EXPECT_EQ(p.keep(true, 3, 2), 2u) << turn;
  EXPECT_EQ(p.keep(true, 3, 2), 1u) << "32 turns with more than one frame queued";
  EXPECT_EQ(p.keep(true, 2, 2), 1u);
  EXPECT_EQ(p.keep(true, 1, 2), 2u) << "a short queue resets the rule";
  EXPECT_EQ(p.keep(true, 1, 0), 1u) << "ceiling of at least one";
}

FramePtr frame_of_width(int w) {
  FramePtr f(av_frame_alloc());
  f->width = w;
  return f;
}

std::vector<int> widths(FrameQueue& q) {
  std::vector<int> out;
  while (auto f = q.take_paced([](std::size_t n) { return n; })) out.push_back(f->width);
  return out;
}

TEST(FrameQueue, PushDropsOldestBeyondCapacity) {
  FrameQueue q;
  for (int i = 1; i <= 5; ++i) q.push(frame_of_width(i), 3);
  EXPECT_EQ(widths(q), (std::vector<int>{3, 4, 5}));
}

TEST(FrameQueue, PacedTakeWithCeilingTwoShowsSecondKeepsNewest) {
  FrameQueue q;
  for (int i = 1; i <= 3; ++i) q.push(frame_of_width(i), 3);
  Pacer p;
  auto shown = q.take_paced([&](std::size_t n) { return p.keep(true, n, 2); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 2);
  EXPECT_EQ(q.size(), 1u);
  q.clear();
  EXPECT_EQ(q.size(), 0u);
}

TEST(FrameQueue, CapacityFromEnvironment) {
  EXPECT_EQ(queue_capacity(std::nullopt), 3u);
  EXPECT_EQ(queue_capacity("1"), 2u);
  EXPECT_EQ(queue_capacity("0"), 2u);
  EXPECT_EQ(queue_capacity("10"), 10u);
  EXPECT_EQ(queue_capacity("+4"), 4u);
  EXPECT_EQ(queue_capacity("zz"), 3u);
  EXPECT_EQ(queue_capacity("-5"), 3u);
}

AVDRMFrameDescriptor nv12_descriptor(int planes, std::uint64_t modifier) {
  AVDRMFrameDescriptor d{};
  d.nb_objects = 1;
  d.objects[0] = {17, 4096 * 4096, modifier};
  d.nb_layers = 1;
  d.layers[0].format = 0x3231564e;  // NV12
  d.layers[0].nb_planes = planes;
  for (int i = 0; i < planes; ++i) d.layers[0].planes[i] = {0, 1000 * i, 2048};
  return d;
}

TEST(DrmImport, AttributesPerPlaneWithModifier) {
  const auto d = nv12_descriptor(2, 0x0100000000000002ULL);
  bool clamped = true;
  const auto a = drm_egl_attribs(d, 1920, 1080, &clamped);
  const std::vector<std::int32_t> want = {
      EGL_LINUX_DRM_FOURCC_EXT, 0x3231564e, EGL_WIDTH, 1920, EGL_HEIGHT, 1080,
      EGL_DMA_BUF_PLANE0_FD_EXT, 17, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, 2048,
      EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, 2, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, 0x01000000,
      EGL_DMA_BUF_PLANE1_FD_EXT, 17, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 1000, EGL_DMA_BUF_PLANE1_PITCH_EXT, 2048,
      EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, 2, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT, 0x01000000,
      EGL_NONE};
  EXPECT_EQ(a, want);
  EXPECT_FALSE(clamped);
}

TEST(DrmImport, InvalidModifierLeftOutAndFourPlanesClamped) {
  auto d = nv12_descriptor(4, kDrmFormatModInvalid);
  bool clamped = false;
  const auto a = drm_egl_attribs(d, 64, 32, &clamped);
  EXPECT_TRUE(clamped);
  EXPECT_EQ(a.size(), 6u + 3 * 6 + 1) << "three planes of fd, offset, pitch";
  EXPECT_EQ(a[a.size() - 7], EGL_DMA_BUF_PLANE2_FD_EXT);
  EXPECT_EQ(a.back(), EGL_NONE);
}

TEST(DrmImport, OutOfRangeObjectSkippedButLaterPlaneKeepsItsName) {
  auto d = nv12_descriptor(2, kDrmFormatModInvalid);
  d.layers[0].planes[0].object_index = 1;  // only one object exists
  const auto a = drm_egl_attribs(d, 64, 32);
  const std::vector<std::int32_t> want = {EGL_LINUX_DRM_FOURCC_EXT, 0x3231564e, EGL_WIDTH, 64, EGL_HEIGHT, 32,
                                          EGL_DMA_BUF_PLANE1_FD_EXT, 17, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 1000,
                                          EGL_DMA_BUF_PLANE1_PITCH_EXT, 2048, EGL_NONE};
  EXPECT_EQ(a, want);
}

decode::Candidate candidate(decode::Tier tier, std::optional<AVHWDeviceType> device, AVPixelFormat hw) {
  return {"x", device, hw, tier, nullptr};
}

TEST(FrameRouting, TableOfFormatsAndCandidates) {
  const auto sw = candidate(decode::Tier::Software, std::nullopt, AV_PIX_FMT_NONE);
  const auto zero = candidate(decode::Tier::HwZerocopy, std::nullopt, AV_PIX_FMT_DRM_PRIME);
  const auto cuda = candidate(decode::Tier::Hwaccel, AV_HWDEVICE_TYPE_CUDA, AV_PIX_FMT_CUDA);
  const auto vaapi = candidate(decode::Tier::Hwaccel, AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI);
  struct Case {
    AVPixelFormat format;
    const decode::Candidate* c;
    bool map_disabled, map_failed;
    Route want;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, &sw, false, false, Route::Pass},
      {AV_PIX_FMT_NV12, &cuda, false, false, Route::Pass},
      {AV_PIX_FMT_DRM_PRIME, &zero, false, false, Route::Pass},
      {AV_PIX_FMT_YUV420P10LE, &sw, false, false, Route::Drop},
      {AV_PIX_FMT_CUDA, &cuda, false, false, Route::Map},
      {AV_PIX_FMT_CUDA, &cuda, false, true, Route::ReadBack},
      {AV_PIX_FMT_VAAPI, &vaapi, true, false, Route::ReadBack},
      {AV_PIX_FMT_VAAPI, &cuda, false, false, Route::Drop},  // not the candidate's format
      {AV_PIX_FMT_CUDA, &sw, false, false, Route::Drop},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(route_for(k.format, *k.c, k.map_disabled, k.map_failed), k.want) << av_get_pix_fmt_name(k.format);
  }
}

TEST(FrameRouting, DisplayableFramePassesWithItsPixels) {
  const auto sw = candidate(decode::Tier::Software, std::nullopt, AV_PIX_FMT_NONE);
  FrameRouter router(sw);
  FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 16;
  f->height = 8;
  ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  f->data[0][0] = 77;
  FramePtr out = router.prepare(f.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 16);
  EXPECT_EQ(out->data[0][0], 77);
  EXPECT_EQ(f->data[0], nullptr) << "the decoded frame is released";
  f->format = AV_PIX_FMT_RGB24;
  EXPECT_FALSE(router.prepare(f.get()));
}

}  // namespace
}  // namespace quillory_render
