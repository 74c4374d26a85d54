#pragma once

// Decoder selection: which decoder the renderer trusts for a codec on this
// machine, and the demuxer options a stream is opened with.
//
// Candidates are listed best first — decoders that hand out DRM PRIME frames
// ("hw-zerocopy"), the default decoder with a CUDA, VAAPI, Vulkan or DRM
// device ("hwaccel"), then the default decoder itself ("software") — and the
// first one that turns the codec's embedded clip into showable frames wins.
//
//   if (auto p = select_skipping(AV_CODEC_ID_H264, {})) use(p->candidate);
//   std::puts(probe_json().c_str());   // `--probe`
//
//   AVDictionary* opts = nullptr;
//   DemuxOptions::read().visit(&opts);  // before avformat_open_input(sdp)
//
// Selection runs on one thread at a time (the decode thread, or the main
// thread under `--probe`). Diagnostics go to standard error.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/ffmpeg_ptr.h"

namespace quillory_render::decode {

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The demuxer options of one stream open, taken from the environment at every open.
struct DemuxOptions {
  // Packets held back to put reordered RTP in sequence.
  static constexpr std::uint64_t kDefaultReorderQueueSize = 64;
  // Socket receive buffer: a few key frames at high bitrates.
  static constexpr std::uint64_t kDefaultBufferSize = 4 * 1024 * 1024;
  // The demuxer's wait for late packets; 100 ms keeps interaction live.
  static constexpr std::uint64_t kDefaultMaxDelayUs = 100'000;
  // Live streams: no time spent analysing, a small probe.
  static constexpr std::uint64_t kDefaultAnalyzeDurationUs = 0;
  static constexpr std::uint64_t kDefaultProbeSize = 100'000;
  // The stream arrives from the viewer over loopback only.
  static constexpr std::string_view kLocalAddr = "127.0.0.1";

  std::uint64_t reorder_queue_size = kDefaultReorderQueueSize;  // QUILLORY_REORDER
  std::uint64_t buffer_size = kDefaultBufferSize;                // QUILLORY_BUFSZ
  std::uint64_t max_delay_us = kDefaultMaxDelayUs;               // QUILLORY_MAXDELAY, `maxdelay`
  std::uint64_t analyze_duration_us = kDefaultAnalyzeDurationUs;  // QUILLORY_ANALYZEDUR
  std::uint64_t probe_size = kDefaultProbeSize;                   // QUILLORY_PROBESIZE

  // The options of the moment: each variable read as an unsigned decimal
  // (optional "+"); unset, empty, negative, non-numeric or overflowing values
  // give the default. `max_delay_state` is `MAX_DELAY_US` (0 = not set).
  static DemuxOptions read(const EnvLookup& env, std::uint64_t max_delay_state);
  // As above, from the process environment and the shared state.
  static DemuxOptions read();

  // Fills an FFmpeg option dictionary: the protocol whitelist, "nobuffer" and
  // "discardcorrupt", the five values, "fpsprobesize" 0, and "localaddr" so
  // that RTP and RTCP are bound to loopback rather than every interface.
  void visit(AVDictionary** dict) const;
};

// The demuxer delay of a stream open: QUILLORY_MAXDELAY, else `maxdelay`
// when not 0, else the default.
std::uint64_t open_max_delay_us(const EnvLookup& env, std::uint64_t max_delay_state);
std::uint64_t open_max_delay_us();

enum class Tier : std::uint8_t { HwZerocopy = 0, Hwaccel = 1, Software = 2 };

// "hw-zerocopy", "hwaccel" or "software".
std::string_view tier_word(Tier tier);

// One way to decode a codec.
struct Candidate {
  std::string name;  // decoder name; "<decoder>+<device word>" for hwaccel
  std::optional<AVHWDeviceType> device;
  AVPixelFormat hw_format = AV_PIX_FMT_NONE;
  Tier tier = Tier::Software;
  const AVCodec* codec = nullptr;
};

// A selected candidate and the named samples it failed.
struct Probed {
  Candidate candidate;
  std::vector<std::string> incompatible;
};

// The hardware format the next decoder open prefers, AV_PIX_FMT_NONE for none.
// Process-wide because FFmpeg calls get_format without our context; set right
// before each avcodec_open2.
inline std::atomic<int> WANT_HW_FMT{AV_PIX_FMT_NONE};

// The formats the presenter uploads directly.
bool displayable(AVPixelFormat format);

// The candidates for a codec, best first. Empty when FFmpeg knows no decoder.
std::vector<Candidate> candidates(AVCodecID codec);

// True when `candidate` decodes the file at `path` into an acceptable frame
// within 50 receive attempts (10 ms apart while the decoder says "try again").
bool validate(const Candidate& candidate, const std::filesystem::path& path);

// The first candidate for `codec` that validates on its primary clip, passing
// over names in `skip`. Nothing when the codec has no clip, the clip cannot be
// written or no candidate validates.
std::optional<Probed> select_skipping(AVCodecID codec, std::span<const std::string> skip);

// The decoder to open for the live stream.
const AVCodec* find_decoder(const Candidate& candidate, AVCodecID codec);

// An opened low-delay, slice-threaded decoder context for the live stream,
// or nothing (with a diagnostic) when the device or the open fails.
CodecContextPtr open_context(const AVCodec* decoder, const AVCodecParameters* params, const Candidate& candidate);

// A hardware device of `type`: the default device, and for VAAPI when that
// fails each render node of /dev/dri in turn. Nothing when none opens.
BufferPtr create_hwdevice(AVHWDeviceType type);

// The render nodes ("renderD…") of `dir`, sorted by path bytes.
std::vector<std::filesystem::path> render_nodes(const std::filesystem::path& dir);

// The pixel-format callback installed on every decoder context.
AVPixelFormat get_format(AVCodecContext* ctx, const AVPixelFormat* offered);

// The choice get_format makes for an AV_PIX_FMT_NONE-terminated offer, given
// the wanted hardware format.
AVPixelFormat choose_format(const AVPixelFormat* offered, AVPixelFormat want);

// Whether this FFmpeg can receive the codec over RTP. AV1 has no RTP
// depacketizer in libavformat before 61.
bool rtp_carries(AVCodecID codec);

// The `--probe` line without its line feed: a JSON array of objects for
// "h264", "h265" and "av1" in that order. A codec RTP cannot carry is
// reported not ok without being tried.
std::string probe_json();

// Routes FFmpeg's own messages (errors and worse) to standard error with the
// diagnostic prefix. Call once at start.
void install_ffmpeg_log();

}  // namespace quillory_render::decode
