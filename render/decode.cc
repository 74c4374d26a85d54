#include "render/decode.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sys/sys.h"
#include "base/text/text.h"
#include "render/ffmpeg_ptr.h"
#include "render/output.h"
#include "render/probe_fixture.h"
#include "render/state.h"
#include "render/words.h"

namespace quillory_render::decode {
namespace {

// A decoder that swallows the clip gets this many receive attempts …
constexpr int kReceiveAttempts = 50;
// … this far apart while it says "try again": about half a second in all.
constexpr auto kReceiveRetry = std::chrono::milliseconds(10);
// Frames the live decoder may hold beyond its own needs: the queue and the
// shown picture.
constexpr int kExtraHwFrames = 8;
// VAAPI's fallback scan looks here for render nodes.
constexpr const char* kDriDir = "/dev/dri";

std::uint64_t env_unsigned(const EnvLookup& env, const char* name, std::uint64_t fallback) {
  auto value = env(name);
  if (!value) return fallback;
  return words::parse_unsigned(*value).value_or(fallback);
}

struct DeviceWord {
  AVHWDeviceType type;
  std::string_view word;
  AVPixelFormat format;
};

// Tried in this order: the vendors' own paths first, DRM last.
constexpr DeviceWord kDevices[] = {
    {AV_HWDEVICE_TYPE_CUDA, "cuda", AV_PIX_FMT_CUDA},
    {AV_HWDEVICE_TYPE_VAAPI, "vaapi", AV_PIX_FMT_VAAPI},
    {AV_HWDEVICE_TYPE_VULKAN, "vulkan", AV_PIX_FMT_VULKAN},
    {AV_HWDEVICE_TYPE_DRM, "drm", AV_PIX_FMT_DRM_PRIME},
};

bool lists_format(const AVCodec* codec, AVPixelFormat format) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == format) return true;
  }
  return false;
}

bool has_device_config(const AVCodec* codec, AVHWDeviceType type) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (!config) return false;
    if (config->device_type == type && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) return true;
  }
}

void zero_copy_candidates(AVCodecID codec_id, std::vector<Candidate>& out) {
  void* it = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&it)) {
    if (!av_codec_is_decoder(codec) || codec->id != codec_id) continue;
    if (!(codec->capabilities & AV_CODEC_CAP_HARDWARE) || !lists_format(codec, AV_PIX_FMT_DRM_PRIME)) continue;
    out.push_back({codec->name, std::nullopt, AV_PIX_FMT_DRM_PRIME, Tier::HwZerocopy, codec});
  }
}

bool acceptable(const Candidate& c, AVPixelFormat format) {
  switch (c.tier) {
    case Tier::HwZerocopy: return format == AV_PIX_FMT_DRM_PRIME;
    case Tier::Hwaccel: return format == c.hw_format;
    case Tier::Software: return displayable(format);
  }
  return false;
}

// Receives until an acceptable frame, within the attempt budget.
bool receive_acceptable(AVCodecContext* ctx, const Candidate& c) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return false;
  for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
    const int ret = avcodec_receive_frame(ctx, frame.get());
    if (ret == AVERROR(EAGAIN)) {
      std::this_thread::sleep_for(kReceiveRetry);
      continue;
    }
    if (ret < 0) return false;
    const bool ok = acceptable(c, static_cast<AVPixelFormat>(frame->format));
    av_frame_unref(frame.get());
    if (ok) return true;
  }
  return false;
}

void feed_file(AVFormatContext* fmt, AVCodecContext* ctx, int stream) {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return;
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt.get());
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(ctx, nullptr);
}

void set_want(const Candidate& c) {
  WANT_HW_FMT = c.tier == Tier::Hwaccel ? c.hw_format : AV_PIX_FMT_NONE;
}

bool in_skip(const std::string& name, std::span<const std::string> skip) {
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

// Validates the selected candidate on the codec's named clips.
std::vector<std::string> incompatible_samples(const Candidate& c, std::span<const probe_fixture::Sample> samples) {
  std::vector<std::string> out;
  for (const auto& sample : samples) {
    if (sample.name.empty()) continue;
    auto file = probe_fixture::FixtureFile::create(sample.bytes, sample.extension);
    if (!file) continue;
    if (!validate(c, file->path())) {
      diag(fmt::format("decoder {} rejects {} bitstream", c.name, sample.name));
      out.emplace_back(sample.name);
    }
  }
  return out;
}

nlohmann::ordered_json probe_object(std::string_view word, AVCodecID codec) {
  nlohmann::ordered_json obj;
  obj["codec"] = word;
  if (!rtp_carries(codec)) {
    diag(fmt::format("{} cannot be received over RTP by this FFmpeg; not offered", word));
    obj["ok"] = false;
    return obj;
  }
  auto probed = select_skipping(codec, {});
  obj["ok"] = probed.has_value();
  if (!probed) return obj;
  obj["decoder"] = probed->candidate.name;
  obj["tier"] = tier_word(probed->candidate.tier);
  obj["hw"] = probed->candidate.tier != Tier::Software;
  obj["incompatible_with"] = probed->incompatible;
  return obj;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const auto value = quillory_base::sys::env(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

DemuxOptions DemuxOptions::read(const EnvLookup& env, std::uint64_t max_delay_state) {
  DemuxOptions o;
  o.reorder_queue_size = env_unsigned(env, "QUILLORY_REORDER", kDefaultReorderQueueSize);
  o.buffer_size = env_unsigned(env, "QUILLORY_BUFSZ", kDefaultBufferSize);
  o.max_delay_us = open_max_delay_us(env, max_delay_state);
  o.analyze_duration_us = env_unsigned(env, "QUILLORY_ANALYZEDUR", kDefaultAnalyzeDurationUs);
  o.probe_size = env_unsigned(env, "QUILLORY_PROBESIZE", kDefaultProbeSize);
  return o;
}

DemuxOptions DemuxOptions::read() { return read(process_env, shared_state().MAX_DELAY_US.load()); }

void DemuxOptions::visit(AVDictionary** dict) const {
  auto set_number = [dict](const char* key, std::uint64_t v) { av_dict_set(dict, key, std::to_string(v).c_str(), 0); };
  av_dict_set(dict, "protocol_whitelist", "file,rtp,udp", 0);
  av_dict_set(dict, "fflags", "nobuffer+discardcorrupt", 0);
  set_number("reorder_queue_size", reorder_queue_size);
  set_number("buffer_size", buffer_size);
  set_number("max_delay", max_delay_us);
  set_number("analyzeduration", analyze_duration_us);
  set_number("probesize", probe_size);
  av_dict_set(dict, "fpsprobesize", "0", 0);
  av_dict_set(dict, "localaddr", std::string(kLocalAddr).c_str(), 0);
}

std::uint64_t open_max_delay_us(const EnvLookup& env, std::uint64_t max_delay_state) {
  if (auto v = env("QUILLORY_MAXDELAY")) {
    if (auto us = words::parse_unsigned(*v)) return *us;
  }
  return max_delay_state != 0 ? max_delay_state : DemuxOptions::kDefaultMaxDelayUs;
}

std::uint64_t open_max_delay_us() { return open_max_delay_us(process_env, shared_state().MAX_DELAY_US.load()); }

std::string_view tier_word(Tier tier) {
  switch (tier) {
    case Tier::HwZerocopy: return "hw-zerocopy";
    case Tier::Hwaccel: return "hwaccel";
    case Tier::Software: return "software";
  }
  return "software";
}

bool displayable(AVPixelFormat f) {
  return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_YUV422P || f == AV_PIX_FMT_YUV444P || f == AV_PIX_FMT_YUVJ420P ||
         f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P || f == AV_PIX_FMT_NV12;
}

std::vector<Candidate> candidates(AVCodecID codec_id) {
  std::vector<Candidate> out;
  zero_copy_candidates(codec_id, out);
  const AVCodec* def = avcodec_find_decoder(codec_id);
  if (!def) return out;
  for (const auto& d : kDevices) {
    if (has_device_config(def, d.type)) {
      out.push_back({fmt::format("{}+{}", def->name, d.word), d.type, d.format, Tier::Hwaccel, def});
    }
  }
  if (!(def->capabilities & AV_CODEC_CAP_HARDWARE)) {
    out.push_back({def->name, std::nullopt, AV_PIX_FMT_NONE, Tier::Software, def});
  }
  return out;
}

bool validate(const Candidate& c, const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
  InputFormatPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return false;
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) return false;
  CodecContextPtr ctx(avcodec_alloc_context3(c.codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), fmt->streams[stream]->codecpar) < 0) return false;
  set_want(c);
  ctx->get_format = get_format;
  if (c.device) {
    BufferPtr device = create_hwdevice(*c.device);
    if (!device) return false;
    ctx->hw_device_ctx = av_buffer_ref(device.get());
    if (!ctx->hw_device_ctx) return false;
  }
  if (avcodec_open2(ctx.get(), c.codec, nullptr) < 0) return false;
  feed_file(fmt.get(), ctx.get(), stream);
  return receive_acceptable(ctx.get(), c);
}

std::optional<Probed> select_skipping(AVCodecID codec, std::span<const std::string> skip) {
  const auto samples = probe_fixture::samples_for(codec);
  const auto primary = std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.name.empty(); });
  if (primary == samples.end()) return std::nullopt;
  auto fixture = probe_fixture::FixtureFile::create(primary->bytes, primary->extension);
  if (!fixture) {
    diag(fmt::format("cannot write decoder sample: {}", fixture.error()));
    return std::nullopt;
  }
  for (auto& c : candidates(codec)) {
    if (in_skip(c.name, skip)) continue;
    if (!validate(c, fixture->path())) {
      diag(fmt::format("decoder {} failed validation", c.name));
      continue;
    }
    diag(fmt::format("selected decoder {} ({})", c.name, tier_word(c.tier)));
    auto incompatible = incompatible_samples(c, samples);
    return Probed{std::move(c), std::move(incompatible)};
  }
  return std::nullopt;
}

const AVCodec* find_decoder(const Candidate& c, AVCodecID codec) {
  if (c.tier == Tier::HwZerocopy) {
    const std::string name = c.name.substr(0, c.name.find('+'));
    if (const AVCodec* named = avcodec_find_decoder_by_name(name.c_str())) return named;
  }
  return avcodec_find_decoder(codec);
}

CodecContextPtr open_context(const AVCodec* decoder, const AVCodecParameters* params, const Candidate& c) {
  CodecContextPtr ctx(avcodec_alloc_context3(decoder));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), params) < 0) return nullptr;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  set_want(c);
  ctx->extra_hw_frames = kExtraHwFrames;
  ctx->get_format = get_format;
  if (c.device) {
    BufferPtr device = create_hwdevice(*c.device);
    if (!device) {
      diag(fmt::format("hw device ctx failed at stream open ({})", c.name));
      return nullptr;
    }
    ctx->hw_device_ctx = av_buffer_ref(device.get());
  }
  ctx->thread_count = 0;
  ctx->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) {
    diag(fmt::format("avcodec_open2 failed ({})", c.name));
    return nullptr;
  }
  return ctx;
}

std::vector<std::filesystem::path> render_nodes(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (quillory_base::text::is_valid_utf8(name) && name.size() >= 7 && name.starts_with("renderD")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return out;
}

BufferPtr create_hwdevice(AVHWDeviceType type) {
  AVBufferRef* ref = nullptr;
  if (av_hwdevice_ctx_create(&ref, type, nullptr, nullptr, 0) >= 0) return BufferPtr(ref);
  if (type != AV_HWDEVICE_TYPE_VAAPI) return nullptr;
  for (const auto& node : render_nodes(kDriDir)) {
    if (av_hwdevice_ctx_create(&ref, type, node.c_str(), nullptr, 0) >= 0) {
      diag(fmt::format("VAAPI device {}", node.string()));
      return BufferPtr(ref);
    }
  }
  return nullptr;
}

AVPixelFormat choose_format(const AVPixelFormat* offered, AVPixelFormat want) {
  const AVPixelFormat* end = offered;
  while (*end != AV_PIX_FMT_NONE) ++end;
  if (offered == end) return AV_PIX_FMT_NONE;
  auto has = [&](AVPixelFormat f) { return std::find(offered, end, f) != end; };
  if (has(AV_PIX_FMT_DRM_PRIME)) return AV_PIX_FMT_DRM_PRIME;
  if (want != AV_PIX_FMT_NONE && has(want)) return want;
  if (auto it = std::find_if(offered, end, displayable); it != end) return *it;
  for (const AVPixelFormat* p = end; p != offered;) {
    --p;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *p;
  }
  return *offered;
}

AVPixelFormat get_format(AVCodecContext*, const AVPixelFormat* offered) {
  return choose_format(offered, static_cast<AVPixelFormat>(WANT_HW_FMT.load()));
}

bool rtp_carries(AVCodecID codec) {
  if (codec == AV_CODEC_ID_AV1) {
    // The AV1 RTP depacketizer arrived with libavformat 61.
    return LIBAVFORMAT_VERSION_MAJOR >= 61;
  }
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;
}

std::string probe_json() {
  nlohmann::ordered_json line = nlohmann::ordered_json::array();
  line.push_back(probe_object("h264", AV_CODEC_ID_H264));
  line.push_back(probe_object("h265", AV_CODEC_ID_HEVC));
  line.push_back(probe_object("av1", AV_CODEC_ID_AV1));
  return line.dump();
}

namespace {

// FFmpeg may deliver one line in several calls; each thread gathers its own.
thread_local std::string pending_log_line;

void ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char buf[1024];
  int print_prefix = pending_log_line.empty() ? 1 : 0;
  av_log_format_line2(avcl, level, format, args, buf, sizeof buf, &print_prefix);
  pending_log_line += buf;
  if (pending_log_line.empty() || pending_log_line.back() != '\n') return;
  pending_log_line.pop_back();
  diag("ffmpeg: " + pending_log_line);
  pending_log_line.clear();
}

}  // namespace

void install_ffmpeg_log() { av_log_set_callback(ffmpeg_log); }

}  // namespace quillory_render::decode
