#include "core/pipeline/command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/text/text.h"
#include "core/capture/session.h"

namespace quillory_core::pipeline {
namespace {

std::string pixel_format(const StreamPlan& p) {
  return p.yuv444 ? (p.hdr ? "yuv444p10le" : "yuv444p") : (p.hdr ? "p010le" : "nv12");
}

std::uint32_t gop(const StreamPlan& p) { return std::max<std::uint32_t>(p.low_latency ? p.fps : 2 * p.fps, 1); }
std::uint32_t half(const StreamPlan& p) { return std::max<std::uint32_t>(p.fps / 2, 1); }

std::string size_text(std::uint32_t w, std::uint32_t h) { return fmt::format("{}x{}", w, h); }

std::pair<std::uint32_t, std::uint32_t> grab_size(const StreamPlan& p) {
  return p.source_size ? *p.source_size : std::pair{p.width, p.height};
}

void append(Args& args, std::initializer_list<std::string_view> more) {
  for (auto a : more) args.emplace_back(a);
}

std::string dda_filter(const StreamPlan& p) {
  std::string f = fmt::format("ddagrab=output_idx={}:framerate={}:draw_mouse=1", p.output_index, p.fps);
  switch (p.encoder) {
    case HwEncoder::Nvenc:
      if (p.zero_copy) return f + fmt::format(",hwmap=derive_device=cuda,scale_cuda={}:{}:format=nv12", p.width, p.height);
      return f + fmt::format(",fps={}", p.fps);
    case HwEncoder::Qsv:
      return f + fmt::format(",hwmap=derive_device=qsv,format=qsv,scale_qsv=w={}:h={}:format=nv12", p.width, p.height);
    case HwEncoder::Amf:
      return f + fmt::format(",hwdownload,format=bgra,scale={}:{},format={}", p.width, p.height, pixel_format(p));
    default: {
      const std::string pf = p.yuv444 ? (p.hdr ? "yuv444p10le" : "yuv444p") : (p.hdr ? "p010le" : "yuv420p");
      return f + fmt::format(",hwdownload,format=bgra,scale={}:{},format={}", p.width, p.height, pf);
    }
  }
}

void append_capture(Args& args, const StreamPlan& p) {
  const auto [gw, gh] = grab_size(p);
  const std::string fps = std::to_string(p.fps);
  switch (p.capture) {
    case CaptureMethod::X11grab:
      append(args, {"-f", "x11grab", "-framerate", fps, "-video_size", size_text(gw, gh), "-i", p.input});
      break;
    case CaptureMethod::Gdigrab:
      append(args, {"-f", "gdigrab", "-framerate", fps});
      if (p.source_size && p.source_offset)
        append(args, {"-offset_x", std::to_string(p.source_offset->first), "-offset_y",
                      std::to_string(p.source_offset->second)});
      append(args, {"-video_size", size_text(gw, gh), "-i", "desktop"});
      break;
    case CaptureMethod::Kmsgrab:
      if (p.input.starts_with("/dev/dri/")) append(args, {"-device", p.input});
      append(args, {"-f", "kmsgrab", "-framerate", fps, "-i", "-"});
      break;
    case CaptureMethod::AvFoundation:
      append(args, {"-f", "avfoundation", "-framerate", fps, "-capture_cursor", "1", "-i", p.input + ":none"});
      break;
    case CaptureMethod::Ddagrab:
      append(args, {"-filter_complex", dda_filter(p)});
      break;
  }
}

void append_filters(Args& args, const StreamPlan& p) {
  std::string f;
  switch (p.capture) {
    case CaptureMethod::X11grab:
    case CaptureMethod::Gdigrab:
      if (p.source_size && *p.source_size != std::pair{p.width, p.height}) f = fmt::format("scale={}:{}", p.width, p.height);
      break;
    case CaptureMethod::Kmsgrab:
      f = p.encoder == HwEncoder::Vaapi
              ? fmt::format("hwmap=derive_device=vaapi,scale_vaapi=w={}:h={}:format=nv12", p.width, p.height)
              : fmt::format("hwdownload,format=bgr0,scale={}:{}", p.width, p.height);
      break;
    default:
      break;
  }
  if (p.capture != CaptureMethod::Kmsgrab && (p.encoder == HwEncoder::Vaapi || p.encoder == HwEncoder::Vulkan)) {
    if (!f.empty()) f += ",";
    f += fmt::format("format={},hwupload", pixel_format(p));
  }
  if (!f.empty()) append(args, {"-vf", f});
}

// Macroblocks refreshed per frame so that a full picture is refreshed within half a second.
std::uint64_t refresh_macroblocks(const StreamPlan& p) {
  std::uint64_t w = p.width, h = p.height;
  if (w == 0 || h == 0) w = 1920, h = 1080;
  const std::uint64_t mbs = ((w + 15) / 16) * ((h + 15) / 16);
  const std::uint64_t per = half(p);
  return std::clamp<std::uint64_t>((mbs + per - 1) / per, 1, 4'294'967'295ULL);
}

void append_encoder(Args& args, const StreamPlan& p) {
  std::uint32_t n = p.loss_recovery == LossRecovery::Normal ? gop(p) : half(p);
  Args extra;
  if (p.loss_recovery == LossRecovery::IntraRefresh) {
    const bool h264 = p.codec == VCodec::H264;
    if (p.encoder == HwEncoder::Nvenc || (p.encoder == HwEncoder::Software && h264)) {
      append(extra, {"-intra-refresh", "1"});
    } else if (p.encoder == HwEncoder::Amf && h264) {
      n = gop(p);
      append(extra, {"-intra_refresh_mb", std::to_string(refresh_macroblocks(p))});
    } else if (p.encoder == HwEncoder::Qsv && p.codec != VCodec::Av1) {
      n = gop(p);
      append(extra, {"-int_ref_type", "1", "-int_ref_cycle_size", std::to_string(half(p))});
    }
  }
  const auto name = ffmpeg_name(p.encoder, p.codec);
  append(args, {"-c:v", name ? *name : "libx264", "-b:v", fmt::format("{}k", p.bitrate_kbps), "-g", std::to_string(n)});
  args.insert(args.end(), extra.begin(), extra.end());
}

void append_options(Args& args, const StreamPlan& p) {
  const bool ll = p.low_latency;
  switch (p.encoder) {
    case HwEncoder::Nvenc:
      if (ll) append(args, {"-preset", "p1", "-tune", "ull", "-delay", "0", "-rc", "cbr", "-rc-lookahead", "0"});
      else append(args, {"-preset", "p5", "-tune", "ll", "-rc", "vbr", "-spatial-aq", "1"});
      break;
    case HwEncoder::Amf:
      if (ll) append(args, {"-usage", "lowlatency", "-rc", "cbr"});
      else append(args, {"-usage", "transcoding"});
      break;
    case HwEncoder::Vaapi:
      if (ll) append(args, {"-rc_mode", "CBR", "-bf", "0", "-async_depth", "1"});
      else append(args, {"-rc_mode", "VBR", "-bf", "0"});
      break;
    case HwEncoder::Qsv:
      if (ll) append(args, {"-preset", "veryfast", "-low_power", "1"});
      else append(args, {"-preset", "medium"});
      break;
    case HwEncoder::VideoToolbox:
      append(args, {"-realtime", "1"});
      if (ll) append(args, {"-prio_speed", "1"});
      break;
    case HwEncoder::Vulkan:
      append(args, {"-bf", "0"});
      if (ll) append(args, {"-async_depth", "1"});
      break;
    case HwEncoder::MediaFoundation:
      append(args, {"-hw_encoding", "1"});
      if (ll) append(args, {"-rate_control", "cbr"});
      break;
    case HwEncoder::Software:
      if (p.codec == VCodec::Av1) {
        if (ll) append(args, {"-preset", "8", "-svtav1-params", "lp=0:fast-decode=1"});
        else append(args, {"-preset", "6"});
      } else {
        append(args, {"-preset", ll ? "ultrafast" : "veryfast", "-tune", "zerolatency"});
      }
      break;
    case HwEncoder::Rkmpp:
    case HwEncoder::Auto:
      break;
  }
}

void append_colour(Args& args, const StreamPlan& p) {
  // With desktop duplication into NVENC or QuickSync the capture filter already chose the format.
  const bool fixed = p.capture == CaptureMethod::Ddagrab && (p.encoder == HwEncoder::Nvenc || p.encoder == HwEncoder::Qsv);
  const bool hdr = p.hdr && !fixed, yuv444 = p.yuv444 && !fixed;
  if (hdr || yuv444) {
    if (p.codec == VCodec::H264) append(args, {"-profile:v", yuv444 ? "high444p" : "high10"});
    if (p.codec == VCodec::H265) append(args, {"-profile:v", yuv444 ? "rext" : "main10"});
    append(args, {"-pix_fmt", yuv444 ? (hdr ? "yuv444p10le" : "yuv444p") : "p010le"});
    if (hdr) append(args, {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  } else if (p.encoder == HwEncoder::Software) {
    append(args, {"-pix_fmt", "yuv420p"});
  }
}

}  // namespace

void append_device(Args& args, HwEncoder encoder, std::optional<CaptureMethod> capture, std::string_view vaapi_device) {
  switch (encoder) {
    case HwEncoder::Vaapi:
      if (capture != CaptureMethod::Kmsgrab) append(args, {"-vaapi_device", vaapi_device});
      break;
    case HwEncoder::Qsv:
      if (capture == CaptureMethod::Ddagrab)
        append(args, {"-init_hw_device", "d3d11va=dx", "-init_hw_device", "qsv=qs@dx", "-filter_hw_device", "dx"});
      else if (!capture)
        append(args, {"-init_hw_device", "qsv=qs", "-filter_hw_device", "qs"});
      break;
    case HwEncoder::Vulkan:
      append(args, {"-init_hw_device", "vulkan=vk", "-filter_hw_device", "vk"});
      break;
    default:
      break;
  }
}

CommandLine encode_command(const StreamPlan& p) {
  Args args = {"-hide_banner", "-loglevel", "error"};
  append_device(args, p.encoder, p.capture, p.vaapi_device);
  append_capture(args, p);
  append_filters(args, p);
  append_encoder(args, p);
  append_options(args, p);
  append_colour(args, p);
  append(args, {"-bsf:v", "dump_extra", "-f", "rtp", "-payload_type", "96", p.url});
  return {"ffmpeg", std::move(args)};
}

Args encode_args(const StreamPlan& p) {
  Args args = encode_command(p).args;
  if (p.capture != CaptureMethod::AvFoundation) return args;
  auto i = std::find(args.begin(), args.end(), "-i");
  if (i == args.end() || i + 1 == args.end()) throw std::logic_error("capture input");
  const auto at = static_cast<std::size_t>(i - args.begin());
  args.insert(args.begin() + at, {"-pixel_format", "nv12"});
  const std::string scale = p.width != 0 && p.height != 0 ? fmt::format("scale={}:{}", p.width, p.height)
                                                          : "scale=trunc(iw/2)*2:trunc(ih/2)*2";
  args.insert(args.begin() + at + 4, {"-r", std::to_string(std::max<std::uint32_t>(p.fps, 1)), "-vf", scale});
  return args;
}

std::optional<CommandLine> probe_command(HwEncoder encoder, VCodec codec, std::string_view vaapi_device) {
  const auto name = ffmpeg_name(encoder, codec);
  if (!name) return std::nullopt;
  Args args = {"-hide_banner", "-loglevel", "error"};
  append_device(args, encoder, std::nullopt, vaapi_device);
  append(args, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v", "1"});
  if (encoder == HwEncoder::Vaapi || encoder == HwEncoder::Vulkan) append(args, {"-vf", "format=nv12,hwupload"});
  if (encoder == HwEncoder::Qsv) append(args, {"-vf", "format=nv12,hwupload=extra_hw_frames=4"});
  append(args, {"-c:v", *name});
  if (codec == VCodec::Av1) {
    // The AV1 test must also pass the RTP packetizer.
    if (encoder == HwEncoder::Software) append(args, {"-preset", "8", "-svtav1-params", "lp=0:fast-decode=1"});
    append(args, {"-f", "rtp", "rtp://127.0.0.1:9", "-frames:v", "1"});
  }
  append(args, {"-f", "null", "-"});
  return CommandLine{"ffmpeg", std::move(args)};
}

std::string grab_filters(double x, double y, double w, double h, std::string_view tail) {
  if (x > 0 || y > 0 || w < 1 || h < 1) return fmt::format("crop=iw*{:.6f}:ih*{:.6f}:iw*{:.6f}:ih*{:.6f},{}", w, h, x, y, tail);
  return std::string(tail);
}

namespace {

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<LinuxDisplay> parse_output(std::string_view line) {
  LinuxDisplay d;
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  if (tokens.empty()) return std::nullopt;
  d.name = std::string(tokens[0]);
  d.primary = line.find(" primary ") != std::string_view::npos;
  for (auto t : tokens) {
    if (t.find('x') == std::string_view::npos || t.find('+') == std::string_view::npos) continue;
    const auto plus = t.find('+');
    const auto front = t.substr(0, plus), rest = t.substr(plus + 1);
    const auto x = front.find('x'), p2 = rest.find('+');
    if (x == std::string_view::npos || p2 == std::string_view::npos) return std::nullopt;
    auto w = number<std::uint32_t>(front.substr(0, x)), h = number<std::uint32_t>(front.substr(x + 1));
    auto ox = number<std::int32_t>(rest.substr(0, p2)), oy = number<std::int32_t>(rest.substr(p2 + 1));
    if (!w || !h || !ox || !oy) return std::nullopt;
    d.width = *w, d.height = *h, d.x = *ox, d.y = *oy;
    return d;
  }
  return std::nullopt;
}

}  // namespace

std::vector<LinuxDisplay> parse_xrandr(std::string_view text) {
  std::vector<LinuxDisplay> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(" connected") != std::string_view::npos)
      if (auto d = parse_output(line)) out.push_back(std::move(*d));
    start = end + 1;
  }
  std::stable_partition(out.begin(), out.end(), [](const LinuxDisplay& d) { return d.primary; });
  return out;
}

std::vector<LinuxDisplay> linux_displays() {
  if (capture::is_wayland()) return {};
  quillory_base::proc::Command cmd("xrandr");
  cmd.arg("--query").stdout_to(quillory_base::proc::Stdio::Pipe);
  auto child = quillory_base::proc::spawn(cmd);
  if (!child) return {};
  quillory_base::proc::LineReader lines(child->take_stdout());
  std::string text;
  std::size_t kept = 0, dropped = 0;
  while (auto line = lines.next_raw_line()) {
    if (!*line) break;
    if (kept == kMaxXrandrLines) {
      ++dropped;  // read on, so that xrandr is not left blocked on a full pipe
      continue;
    }
    ++kept;
    text += **line + "\n";
  }
  (void)child->wait();
  if (dropped > 0 || lines.cut_lines() > 0) {
    quillory_base::log::get("quillory_core::pipeline")
        ->warn("linux_displays: xrandr's answer cut: {} lines dropped after {}, {} lines cut", dropped,
               kMaxXrandrLines, lines.cut_lines());
  }
  return parse_xrandr(quillory_base::text::from_utf8_lossy(text));
}

}  // namespace quillory_core::pipeline
