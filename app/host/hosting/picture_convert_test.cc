#include "app/host/hosting/picture_convert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillory::host::changed_rows {
void PrintTo(const Rows& r, std::ostream* os) { *os << "[" << r.top << ", " << r.bottom << ")"; }
}  // namespace quillory::host::changed_rows

namespace quillory::host::picture_convert {
namespace {

// A screen picture of w × h, 4 bytes a pixel, of noise: any pixel converted
// from the wrong row, or left from an older picture, shows.
struct Screen {
  int width, height;
  std::vector<std::uint8_t> pixels;
  std::mt19937 noise{7};
  Screen(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) { redraw({0, h}); }
  void redraw(Rows r) {
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = 0; x < width * 4; ++x) pixels[static_cast<std::size_t>(y) * width * 4 + x] = noise() & 0xff;
    }
  }
  const std::uint8_t* data[4] = {nullptr};
  int linesize[4] = {0};
  Source source() {
    data[0] = pixels.data();
    linesize[0] = width * 4;
    return {.data = data, .linesize = linesize, .width = width, .height = height, .format = AV_PIX_FMT_BGR0};
  }
};

AVFrame* picture(int w, int h, AVPixelFormat format) {
  AVFrame* f = av_frame_alloc();
  f->format = format;
  f->width = w;
  f->height = h;
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  return f;
}

// The rows of plane samples that differ between two pictures of one format,
// in the rows of the picture (the chroma planes' doubled).
std::vector<int> rows_differing(const AVFrame* a, const AVFrame* b) {
  std::vector<int> rows;
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(a->format));
  for (int y = 0; y < a->height; ++y) {
    bool differs = false;
    for (int p = 0; p < planes && !differs; ++p) {
      const int py = p == 0 ? y : y / 2;
      const int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(a->format), a->width, p);
      differs = std::memcmp(a->data[p] + py * a->linesize[p], b->data[p] + py * b->linesize[p],
                            static_cast<std::size_t>(bytes)) != 0;
    }
    if (differs) rows.push_back(y);
  }
  return rows;
}

// Three pictures updated in turn, as the capture passes them round, while
// bands of the screen change between the updates: after every update the
// picture holds what converting the whole screen gives, byte for byte.
TEST(PictureConvert, RowsUpdatedInTurnEqualTheWholeConversion) {
  struct Case {
    const char* name;
    int src_w, src_h, dst_w, dst_h;
    AVPixelFormat format;
  };
  const Case cases[] = {
      {"same size", 640, 360, 640, 360, AV_PIX_FMT_YUV420P},
      {"same size nv12", 640, 360, 640, 360, AV_PIX_FMT_NV12},
      {"shrunk", 960, 540, 640, 360, AV_PIX_FMT_YUV420P},
      {"shrunk nv12", 1920, 1080, 640, 360, AV_PIX_FMT_NV12},
      {"grown", 640, 360, 960, 540, AV_PIX_FMT_YUV420P},
      {"grown twice", 320, 180, 640, 360, AV_PIX_FMT_YUV420P},
      {"shrunk a little", 1366, 768, 1280, 720, AV_PIX_FMT_NV12},
      {"same size on four threads", 1920, 1080, 1920, 1080, AV_PIX_FMT_YUV420P},
      {"grown onto four threads nv12", 1280, 720, 1920, 1080, AV_PIX_FMT_NV12},
  };
  // Each step redraws these rows of the source (none: the screen is still).
  const std::vector<std::vector<Rows>> steps = {
      {},           {{100, 140}}, {{101, 103}}, {},           {{0, 2}},   {{7, 8}, {200, 231}},
      {{355, 360}}, {{100, 140}}, {{0, 360}},   {{33, 34}},   {{180, 181}}, {},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.src_w, c.src_h);
    std::array<AVFrame*, 3> pictures{};
    for (AVFrame*& f : pictures) f = picture(c.dst_w, c.dst_h, c.format);
    AVFrame* want = picture(c.dst_w, c.dst_h, c.format);
    PictureConvert convert(pictures);
    PictureConvert reference;
    for (std::size_t n = 0; n < steps.size() * 2; ++n) {
      std::vector<Rows> changed = steps[n % steps.size()];
      for (Rows& r : changed) {
        r = {r.top * c.src_h / 360, r.bottom * c.src_h / 360};
        if (r.bottom == r.top) ++r.bottom;
        screen.redraw(r);
      }
      if (n == 0) changed = {{0, c.src_h}};  // the first grab's
      AVFrame* to = pictures[n % pictures.size()];
      ASSERT_TRUE(convert.update(to, screen.source(), changed)) << "step " << n;
      ASSERT_TRUE(reference.whole(want, screen.source()));
      const auto wrong = rows_differing(to, want);
      ASSERT_TRUE(wrong.empty()) << "step " << n << ": " << wrong.size() << " rows differ, the first " << wrong[0];
    }
    for (AVFrame*& f : pictures) av_frame_free(&f);
    av_frame_free(&want);
  }
}

// What is converted: the rows that changed since the picture's last update,
// aligned to the chroma rows; nothing for a still screen.
TEST(PictureConvert, ConvertsOnlyTheRowsThatChangedSinceThePicturesLastUpdate) {
  Screen screen(1920, 1080);
  std::array<AVFrame*, 3> pictures{};
  for (AVFrame*& f : pictures) f = picture(1920, 1080, AV_PIX_FMT_YUV420P);
  PictureConvert convert(pictures);
  struct Step {
    int picture;
    std::vector<Rows> changed;
    std::vector<Rows> converted;
  };
  const Step steps[] = {
      {0, {{0, 1080}}, {{0, 1080}}},
      {1, {}, {{0, 1080}}},  // never converted into
      {2, {{500, 540}}, {{0, 1080}}},
      {0, {}, {{500, 540}}},  // missed one change
      {1, {{520, 560}}, {{500, 560}}},
      {2, {{10, 12}, {1000, 1001}}, {{10, 12}, {520, 560}, {1000, 1002}}},
      {0, {{501, 503}}, {{10, 12}, {500, 504}, {520, 560}, {1000, 1002}}},
      {0, {}, {}},  // a still screen
      {1, {{1079, 1080}}, {{10, 12}, {500, 504}, {1000, 1002}, {1078, 1080}}},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(convert.update(pictures[static_cast<std::size_t>(s.picture)], screen.source(), s.changed));
    EXPECT_EQ(convert.last_converted(), s.converted) << "picture " << s.picture;
  }
  for (AVFrame*& f : pictures) av_frame_free(&f);
}

}  // namespace
}  // namespace quillory::host::picture_convert
