#include "core/pipeline/gst.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sys/sys.h"

namespace quillory_core::pipeline::gst {

std::optional<std::string> encoder_fragment_with(GstEncoder family, VCodec codec, std::uint32_t kbps,
                                                 std::uint32_t interval, LossRecovery recovery) {
  const auto el = element(family, codec);
  if (!el) return std::nullopt;
  std::uint32_t g = interval;
  if (recovery == LossRecovery::ShortGop || recovery == LossRecovery::IntraRefresh) g /= 2;
  g = std::max<std::uint32_t>(g, 1);
  std::string text;
  switch (family) {
    case GstEncoder::Mpp: {
      const std::uint64_t bps = std::min<std::uint64_t>(std::max<std::uint64_t>(kbps, 1) * 1000, 4'294'967'295ULL);
      text = fmt::format("{} name=venc bps={} gop={} header-mode=each-idr", *el, bps, g);
      break;
    }
    case GstEncoder::Vaapi:
      text = fmt::format("{} name=venc rate-control=cbr bitrate={} keyframe-period={}", *el, kbps, g);
      break;
    case GstEncoder::Nv:
      text = fmt::format("{} name=venc preset=low-latency-hq rc-mode=cbr bitrate={} gop-size={} zerolatency=true", *el,
                         kbps, g);
      break;
    case GstEncoder::X264:
      text = fmt::format("{} name=venc tune=zerolatency speed-preset=ultrafast bitrate={} key-int-max={} bframes=0{}",
                         *el, kbps, g, recovery == LossRecovery::IntraRefresh ? " intra-refresh=true" : "");
      break;
  }
  const bool h264 = codec == VCodec::H264;
  return fmt::format("{} ! {} ! {} config-interval=1 pt=96 mtu=1200", text, h264 ? "h264parse" : "h265parse",
                     h264 ? "rtph264pay" : "rtph265pay");
}

std::optional<std::string> encoder_fragment(GstEncoder family, VCodec codec, std::uint32_t kbps,
                                            std::uint32_t interval) {
  return encoder_fragment_with(family, codec, kbps, interval, LossRecovery::Normal);
}

std::string udp_output(std::string_view source, std::string_view encoder, std::string_view host, std::uint16_t port) {
  return fmt::format("{} ! {} ! udpsink host={} port={} sync=false", source, encoder, host, port);
}

std::string x11_pipeline(std::string_view display, std::uint32_t fps, std::string_view encoder, std::string_view host,
                         std::uint16_t port, bool bgrx_direct, std::optional<Region> region) {
  const std::uint32_t f = std::max<std::uint32_t>(fps, 1);
  std::string region_text;
  if (region && region->width != 0 && region->height != 0) {
    const auto end = [](std::int32_t start, std::uint32_t len) {
      return std::min<std::int64_t>(std::int64_t{start} + len - 1, 2'147'483'647);
    };
    region_text = fmt::format(" startx={} starty={} endx={} endy={}", region->x, region->y,
                              end(region->x, region->width), end(region->y, region->height));
  }
  const bool damage = quillory_base::sys::env("QUILLORY_DAMAGE") == std::optional<std::string_view>("1");
  const std::string caps = bgrx_direct
                               ? fmt::format("! video/x-raw,format=BGRx,framerate={}/1 ! {}", f, kQueue)
                               : fmt::format("! video/x-raw,framerate={}/1 ! {} ! videoconvert ! video/x-raw,format=I420", f, kQueue);
  const std::string source = fmt::format("ximagesrc display-name={}{} use-damage={} show-pointer=true {}{}", display,
                                         region_text, damage ? 1 : 0, damage ? "! videorate " : "", caps);
  return udp_output(source, encoder, host, port);
}

std::string kms_pipeline(std::uint32_t fps, std::string_view encoder, std::string_view host, std::uint16_t port) {
  const std::string source = fmt::format("{} ! video/x-raw(memory:DMABuf),format=BGRx,framerate={}/1 ! {}", kKmsSource,
                                         std::max<std::uint32_t>(fps, 1), kQueue);
  return udp_output(source, encoder, host, port);
}

std::string wayland_pipeline(std::optional<std::int32_t> fd, std::uint32_t node, std::string_view encoder,
                             std::string_view host, std::uint16_t port,
                             std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  const std::string fd_text = fd ? fmt::format("fd={} ", *fd) : "";
  const std::string size_text = size ? fmt::format(" ! video/x-raw,width={},height={}", size->first, size->second) : "";
  const std::string source = fmt::format("pipewiresrc {}path={} do-timestamp=true keepalive-time=1000{} ! {} ! {}",
                                         fd_text, node, size_text, kQueue, kNv12);
  return udp_output(source, encoder, host, port);
}

std::string probe_output(std::string_view source, std::string_view encoder) {
  return fmt::format("{} ! {} ! fakesink sync=false", source, encoder);
}

std::string probe_pipeline(std::string_view encoder) {
  return probe_output(fmt::format("videotestsrc num-buffers=2 ! video/x-raw,width=640,height=360,framerate=30/1 ! {}", kNv12),
                      encoder);
}

std::string kms_probe_pipeline(std::string_view encoder) {
  return probe_output(fmt::format("{} num-buffers=2 ! video/x-raw(memory:DMABuf),format=BGRx", kKmsSource), encoder);
}

}  // namespace quillory_core::pipeline::gst
