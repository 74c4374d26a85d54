#include "desktop_helper/linux/nanokvm/shot.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <jpeglib.h>
#include <wels/codec_api.h>

#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory_desktop_helper::linux::nanokvm::shot {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::shot");
  return log;
}

// Saturating conversion to an index: negative values and NaN give 0.
std::size_t to_index(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// An output side: even, at least 2.
std::size_t even_side(double v) {
  const std::size_t n = to_index(v) & ~std::size_t{1};
  return n < 2 ? 2 : n;
}

struct Decoder {
  ISVCDecoder* d = nullptr;
  ~Decoder() {
    if (d) {
      d->Uninitialize();
      WelsDestroyDecoder(d);
    }
  }
};

std::string state_text(long state) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "state 0x%lx", state);
  return buf;
}

Picture copy_picture(unsigned char* const planes[3], const SBufferInfo& info) {
  const auto& sys = info.UsrData.sSystemBuffer;
  Picture p;
  p.width = static_cast<std::size_t>(std::max(sys.iWidth, 0));
  p.height = static_cast<std::size_t>(std::max(sys.iHeight, 0));
  p.y_stride = static_cast<std::size_t>(std::max(sys.iStride[0], 0));
  p.uv_stride = static_cast<std::size_t>(std::max(sys.iStride[1], 0));
  const std::size_t chroma_rows = (p.height + 1) / 2;
  p.y.assign(planes[0], planes[0] + p.y_stride * p.height);
  p.u.assign(planes[1], planes[1] + p.uv_stride * chroma_rows);
  p.v.assign(planes[2], planes[2] + p.uv_stride * chroma_rows);
  return p;
}

// libjpeg reports errors through error_exit, which must not return.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jump_back(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  std::longjmp(errors->jump, 1);
}

}  // namespace

std::vector<Span> spans(double offset, double length, std::size_t count, std::size_t size) {
  std::vector<Span> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double di = static_cast<double>(i), dc = static_cast<double>(count);
    const std::size_t a = std::min(to_index(std::floor(di * length / dc + offset)), size - 1);
    const std::size_t b = std::clamp(to_index(std::ceil((di + 1) * length / dc + offset)), a + 1, size);
    out.emplace_back(a, b);
  }
  return out;
}

std::vector<std::uint8_t> area_scale(std::span<const std::uint8_t> plane, std::size_t stride,
                                     std::span<const Span> columns, std::span<const Span> rows) {
  if (rows.empty()) return {};
  const std::size_t r0 = rows.front().first, r1 = rows.back().second;
  const std::size_t nc = columns.size();
  std::vector<std::uint32_t> sums((r1 - r0) * nc);
  for (std::size_t r = r0; r < r1; ++r) {
    const std::uint8_t* row = plane.data() + r * stride;
    for (std::size_t c = 0; c < nc; ++c) {
      std::uint32_t s = 0;
      for (std::size_t x = columns[c].first; x < columns[c].second; ++x) s += row[x];
      sums[(r - r0) * nc + c] = s;
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(rows.size() * nc);
  for (const auto& [ya, yb] : rows) {
    for (std::size_t c = 0; c < nc; ++c) {
      std::uint32_t s = 0;
      for (std::size_t r = ya; r < yb; ++r) s += sums[(r - r0) * nc + c];
      const auto area = static_cast<std::uint32_t>((columns[c].second - columns[c].first) * (yb - ya));
      out.push_back(static_cast<std::uint8_t>((s + area / 2) / area));
    }
  }
  return out;
}

std::expected<Picture, std::string> decode(std::span<const std::uint8_t> keyframe) {
  Decoder dec;
  if (WelsCreateDecoder(&dec.d) != 0 || dec.d == nullptr) return std::unexpected("no H.264 decoder: cannot create one");
  SDecodingParam param{};
  if (long r = dec.d->Initialize(&param); r != 0) return std::unexpected("no H.264 decoder: " + state_text(r));
  int zero = 0;
  dec.d->SetOption(DECODER_OPTION_TRACE_LEVEL, &zero);
  dec.d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &zero);
  dec.d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &zero);
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const DECODING_STATE state =
      dec.d->DecodeFrameNoDelay(keyframe.data(), static_cast<int>(keyframe.size()), planes, &info);
  if (state != dsErrorFree) return std::unexpected("the keyframe does not decode: " + state_text(state));
  if (info.iBufferStatus == 1) return copy_picture(planes, info);
  int remaining = 0;
  dec.d->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
  std::optional<Picture> last;
  for (int i = 0; i < remaining; ++i) {
    unsigned char* flushed[3] = {};
    SBufferInfo flushed_info{};
    const DECODING_STATE s = dec.d->FlushFrame(flushed, &flushed_info);
    if (s != dsErrorFree) return std::unexpected("the keyframe does not decode: " + state_text(s));
    if (flushed_info.iBufferStatus == 1) last = copy_picture(flushed, flushed_info);
  }
  if (!last) return std::unexpected("the keyframe gave no picture");
  return std::move(*last);
}

Scaled scale(const Picture& picture, const Region& region, std::uint32_t max_width) {
  const double W = static_cast<double>(picture.width), H = static_cast<double>(picture.height);
  const double x0 = region.left * W, y0 = region.top * H, rw = region.width * W, rh = region.height * H;
  const double fw = std::max(std::round(std::min(std::max(rw, 1.0), static_cast<double>(max_width))), 2.0);
  const double fh = std::max(std::round(std::max(rh, 1.0) * fw / std::max(rw, 1.0)), 2.0);
  Scaled out;
  out.width = even_side(fw);
  out.height = even_side(fh);
  const auto luma = area_scale(picture.y, picture.y_stride, spans(x0, rw, out.width, picture.width),
                               spans(y0, rh, out.height, picture.height));
  const auto cc = spans(x0 / 2, rw / 2, out.width / 2, picture.width - picture.width / 2);
  const auto cr = spans(y0 / 2, rh / 2, out.height / 2, picture.height - picture.height / 2);
  const auto cb = area_scale(picture.u, picture.uv_stride, cc, cr);
  const auto crv = area_scale(picture.v, picture.uv_stride, cc, cr);
  out.pixels.resize(out.width * out.height * 3);
  std::uint8_t* p = out.pixels.data();
  const std::size_t half = out.width / 2;
  for (std::size_t r = 0; r < out.height; ++r) {
    for (std::size_t c = 0; c < out.width; ++c) {
      const std::size_t ci = (r / 2) * half + c / 2;
      *p++ = luma[r * out.width + c];
      *p++ = cb[ci];
      *p++ = crv[ci];
    }
  }
  out.sample = area_scale(picture.y, picture.y_stride, spans(x0, rw, kSampleWidth, picture.width),
                          spans(y0, rh, kSampleHeight, picture.height));
  return out;
}

std::expected<Shot, std::string> encode(Scaled scaled) {
  jpeg_compress_struct info{};
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jump_back;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::unexpected(std::string("the JPEG encoder failed: ") + errors.text);
  }
  jpeg_create_compress(&info);
  // The encoder grows its own buffer (malloc) as the picture needs.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(static_cast<std::uint16_t>(scaled.width));
  info.image_height = static_cast<JDIMENSION>(static_cast<std::uint16_t>(scaled.height));
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
  info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  const std::size_t row_bytes = scaled.width * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = scaled.pixels.data() + info.next_scanline * row_bytes;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  Shot shot;
  shot.jpeg.reserve(scaled.width * scaled.height / 4);
  shot.jpeg.assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  shot.sample = std::move(scaled.sample);
  shot.width = static_cast<std::uint32_t>(scaled.width);
  shot.height = static_cast<std::uint32_t>(scaled.height);
  return shot;
}

std::shared_ptr<Screen> Screen::create(std::shared_ptr<local::Local> board, rt::Clock& clock) {
  return std::shared_ptr<Screen>(new Screen(std::move(board), clock));
}

Screen::Screen(std::shared_ptr<local::Local> board, rt::Clock& clock)
    : board_(std::move(board)), clock_(clock), changes_(rt::Watch<std::uint64_t>::make(0).first) {}

bool Screen::idle() const {
  std::lock_guard lock(mu_);
  return !keep_until_ || clock_.now() >= *keep_until_;
}

void Screen::record_error(std::string text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

boost::asio::awaitable<std::expected<Keyframe, std::string>> Screen::keyframe_after(rt::Clock::time_point since,
                                                                                    rt::Clock::duration wait) {
  auto changes = changes_.subscribe();
  const auto executor = co_await boost::asio::this_coro::executor;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    keep_until_ = clock_.now() + kKeep;
    if (!running_ || !reader_ || reader_->is_finished()) {
      running_ = true;
      last_error_.reset();
      if (reader_) reader_->detach();
      reader_.reset();
      start = true;
    }
  }
  if (start) {
    // Started outside the lock: the new task may run at once on this strand.
    auto task = rt::spawn(executor, read(shared_from_this()), "kvm-shot");
    std::lock_guard lock(mu_);
    reader_.emplace(std::move(task));
  }
  const auto deadline = clock_.now() + wait;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (frame_ && frame_->second >= since) co_return frame_->first;
    }
    const std::array<rt::Ready, 1> sources{rt::Ready(changes)};
    if (!co_await rt::first_ready(sources, clock_, deadline)) break;
    if (!co_await changes.changed()) break;
  }
  std::lock_guard lock(mu_);
  if (last_error_) co_return std::unexpected("The KVM has no picture of the screen: " + *last_error_);
  co_return std::unexpected(fmt::format(
      "The KVM got no picture of the screen in {} s. Is the computer on, with its HDMI output connected to the KVM?",
      std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

boost::asio::awaitable<void> Screen::read_stream(local::Stream& stream) {
  while (!idle()) {
    auto unit = co_await rt::timeout(clock_, kSilence, local::next_frame(stream));
    if (!unit || !*unit) break;
    if (!(*unit)->key) continue;
    {
      std::lock_guard lock(mu_);
      frame_.emplace(std::make_shared<const std::vector<std::uint8_t>>(std::move((*unit)->data)), clock_.now());
      last_error_.reset();
    }
    changes_.modify([](std::uint64_t& n) { ++n; });
    continue;
  }
  if (idle()) co_return;
  logger()->info("kvm agent: the H.264 stream stopped; open it again");
  record_error(kNoVideo);
}

boost::asio::awaitable<void> Screen::read(std::shared_ptr<Screen> self) {
  rt::Clock::duration backoff = kFirstBackoff;
  for (;;) {
    {
      std::lock_guard lock(self->mu_);
      if (!self->keep_until_ || self->clock_.now() >= *self->keep_until_) {
        self->running_ = false;
        self->frame_.reset();
        logger()->info("kvm agent: the stream reader stopped (no agent request)");
        co_return;
      }
    }
    auto stream = co_await self->board_->h264();
    if (!stream) {
      logger()->warn("kvm agent: no H.264 stream error={}", stream.error());
      self->record_error(stream.error());
      co_await rt::sleep_for(self->clock_, backoff);
      backoff = std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    logger()->info("kvm agent: the stream reader is open");
    backoff = kFirstBackoff;
    co_await self->read_stream(*stream);
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm::shot
