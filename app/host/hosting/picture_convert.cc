#include "app/host/hosting/picture_convert.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace quillory::host::picture_convert {

struct PictureConvert::Target {
  AVFrame* frame = nullptr;
  changed_rows::ChangedRows stale;  // rows that still hold an older screen
};

PictureConvert::PictureConvert(std::span<AVFrame* const> targets) : source_(av_frame_alloc()) {
  for (AVFrame* f : targets) {
    Target t{f, changed_rows::ChangedRows(f->height)};
    t.stale.add_all();
    targets_.push_back(std::move(t));
  }
}

PictureConvert::~PictureConvert() {
  av_frame_free(&source_);
  sws_freeContext(sws_);
}

int convert_threads(int width, int height) {
  return static_cast<std::int64_t>(width) * height > kPixelsForTwoConvertThreads ? 4 : 2;
}

bool PictureConvert::converter_for(const AVFrame* to, const Source& from) {
  const Key key{from.width, from.height, from.format, to->width, to->height, to->format};
  if (sws_ && key == key_) return true;
  sws_freeContext(sws_);
  sws_ = nullptr;
  key_ = key;
  for (Target& t : targets_) t.stale.add_all();
  const bool same = from.width == to->width && from.height == to->height;
  SwsContext* c = sws_alloc_context();
  if (!c) return false;
  // At least two slice threads: this libswscale converts an output slice
  // that does not start at the top into the right rows of every plane only
  // when it runs threaded (unthreaded it offsets the luma rows as the chroma
  // ones). A whole picture converted with sws_scale() runs on the caller's
  // thread alone either way.
  const bool set = av_opt_set_int(c, "srcw", from.width, 0) >= 0 && av_opt_set_int(c, "srch", from.height, 0) >= 0 &&
                   av_opt_set_int(c, "src_format", from.format, 0) >= 0 &&
                   av_opt_set_int(c, "dstw", to->width, 0) >= 0 && av_opt_set_int(c, "dsth", to->height, 0) >= 0 &&
                   av_opt_set_int(c, "dst_format", to->format, 0) >= 0 &&
                   av_opt_set_int(c, "sws_flags", same ? SWS_POINT : SWS_FAST_BILINEAR, 0) >= 0 &&
                   av_opt_set_int(c, "threads", convert_threads(to->width, to->height), 0) >= 0;
  if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
    sws_freeContext(c);
    return false;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  (void)sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  sws_ = c;
  align_ = static_cast<int>(sws_receive_slice_alignment(c));
  return true;
}

bool PictureConvert::update(AVFrame* to, const Source& from, std::span<const Rows> changed) {
  last_.clear();
  if (!converter_for(to, from)) return false;
  Target* target = nullptr;
  for (Target& t : targets_) {
    for (const Rows r : changed) t.stale.add(changed_rows::scaled(r, from.height, t.frame->height));
    if (t.frame == to) target = &t;
  }
  if (!target) return false;
  std::vector<Rows> rows = target->stale.runs(align_);
  if (rows.empty()) return true;
  if (av_frame_make_writable(to) < 0) return false;  // the encoder may still hold its buffer (its pixels are kept)
  // The scaler takes its source as a frame with a buffer; this one borrows the grab's pixels.
  source_->format = from.format;
  source_->width = from.width;
  source_->height = from.height;
  source_->data[0] = const_cast<std::uint8_t*>(from.data[0]);
  source_->linesize[0] = from.linesize[0];
  source_->buf[0] = av_buffer_create(source_->data[0], static_cast<std::size_t>(from.linesize[0]) * from.height,
                                     [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  bool ok = source_->buf[0] != nullptr && sws_frame_start(sws_, to, source_) >= 0;
  if (ok) {
    ok = sws_send_slice(sws_, 0, static_cast<unsigned>(from.height)) >= 0;
    for (const Rows r : rows) {
      ok = ok && sws_receive_slice(sws_, static_cast<unsigned>(r.top), static_cast<unsigned>(r.bottom - r.top)) >= 0;
    }
    sws_frame_end(sws_);
  }
  av_frame_unref(source_);
  if (!ok) return false;
  target->stale.clear();
  last_ = std::move(rows);
  return true;
}

bool PictureConvert::whole(AVFrame* to, const Source& from) {
  if (!converter_for(to, from)) return false;
  if (av_frame_make_writable(to) < 0) return false;
  return sws_scale(sws_, from.data, from.linesize, 0, from.height, to->data, to->linesize) > 0;
}

}  // namespace quillory::host::picture_convert
