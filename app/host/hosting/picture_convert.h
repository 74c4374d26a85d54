#pragma once

// The colour conversion (and scaling) of screen pictures into the in-process
// encoder's input pictures with libswscale: BT.709 with limited-range luma,
// as the viewer's renderer converts it back (the scaler's own default would
// be BT.601). At the source's own size the nearest-sample mode is exact and
// costs about half of the bilinear one; a smaller picture is scaled with the
// fast bilinear filter.
//
// A screen grabbed on change is converted as it changes: the converter knows
// the pictures it converts into (the encoder's, which keep their pixels from
// one conversion to the next) and for each the rows that still hold an older
// screen, so an update converts those rows alone, and a still screen none.
//
//   picture_convert::PictureConvert convert({a, b, c});
//   convert.update(a, screen, grabbed.changed);   // the rows that changed since `a` was last updated
//   convert.whole(a, decoded);                    // a picture of its own
//
// Thread: one at a time.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/host/hosting/changed_rows.h"

struct AVFrame;
struct SwsContext;

namespace quillory::host::picture_convert {

using changed_rows::Rows;

// A source picture: its planes (one for the packed formats a screen has)
// and their strides.
struct Source {
  const std::uint8_t* const* data = nullptr;
  const int* linesize = nullptr;
  int width = 0, height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
};

// The slice threads an update into a `width` × `height` picture runs on:
// two up to kPixelsForTwoConvertThreads pixels (1280 × 720), four above. A
// whole 1920 × 1080 picture takes 3 to 4 ms on two threads (4 to 5 on a
// loaded machine) and 2 to 2.5 on four (3 to 4 loaded).
inline constexpr std::int64_t kPixelsForTwoConvertThreads = 1280 * 720;
int convert_threads(int width, int height);

class PictureConvert {
 public:
  // `targets`: the pictures update() converts into, allocated, all of one
  // size and format; owned by the caller, who keeps them beyond the
  // converter.
  explicit PictureConvert(std::span<AVFrame* const> targets = {});
  ~PictureConvert();
  PictureConvert(const PictureConvert&) = delete;
  PictureConvert& operator=(const PictureConvert&) = delete;

  // Converts into `to`, one of the targets, every row of it that differs
  // from the packed (one-plane) source `from`, whose rows `changed` are new
  // since the last update and whose other rows are as they were then: the
  // rows that `changed` reaches and those that changed since `to` was last
  // updated; the whole picture at its first update and after the source's
  // size or format changed. False when it cannot (the rows stay to convert).
  bool update(AVFrame* to, const Source& from, std::span<const Rows> changed);
  // Converts the whole of `from` into `to`, a target or not; the targets'
  // rows to convert stay as they are.
  bool whole(AVFrame* to, const Source& from);

  // The rows of `to` the last update converted, top to bottom.
  const std::vector<Rows>& last_converted() const { return last_; }

 private:
  struct Target;
  bool converter_for(const AVFrame* to, const Source& from);

  std::vector<Target> targets_;
  SwsContext* sws_ = nullptr;
  int align_ = 1;  // what the scaler wants the rows converted aligned to
  struct Key {
    int src_w = 0, src_h = 0, src_format = -1, dst_w = 0, dst_h = 0, dst_format = -1;
    bool operator==(const Key&) const = default;
  } key_;
  AVFrame* source_ = nullptr;  // the source handed to the scaler, its pixels borrowed
  std::vector<Rows> last_;
};

}  // namespace quillory::host::picture_convert
