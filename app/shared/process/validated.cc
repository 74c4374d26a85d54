#include "app/shared/process/validated.h"

#include <algorithm>
#include <chrono>

#include "app/shared/process/encoders.h"
#include "base/log/log.h"
#include "core/pipeline/command.h"

namespace quillory::process {
namespace {

namespace pipeline = quillory_core::pipeline;
using quillory_base::proc::Stdio;

// The pair's answer and whether finding it ran a test encode.
struct Probed {
  bool passed;
  bool tested;
};

// A probe cut short by `stop` has no answer: it passes nothing and is not cached.
Probed probe_pair(const std::string& ffmpeg, HwEncoder family, VCodec codec, std::string_view vaapi_device,
                  EncoderProbeCache& cache, const std::stop_token& stop) {
  if (auto hit = cache.find(family, codec)) return {*hit, false};
  bool passed = false;
  if (auto line = pipeline::probe_command(family, codec, vaapi_device)) {
    Command cmd(ffmpeg);  // the built command's program name is not ours to run
    // The probe commands run at "-loglevel error": what the child writes to
    // its standard error is why it fails.
    cmd.args(std::move(line->args)).stdin_from(Stdio::Null).stdout_to(Stdio::Null).die_with_parent();
    passed = probe_ok_until_error(std::move(cmd), kProbeLimit, kReportedErrorGrace, stop);
  }
  if (stop.stop_requested()) return {false, false};
  cache.store(family, codec, passed);
  return {passed, true};
}

std::vector<VCodec> codecs_passing(const std::string& ffmpeg, HwEncoder family, std::string_view text,
                                   std::string_view vaapi_device, EncoderProbeCache& cache, int& tested,
                                   const std::stop_token& stop = {}) {
  std::vector<VCodec> out;
  for (VCodec c : pipeline::available_codecs(family, text)) {
    if (stop.stop_requested()) break;
    const Probed p = probe_pair(ffmpeg, family, c, vaapi_device, cache, stop);
    tested += p.tested ? 1 : 0;
    if (p.passed) out.push_back(c);
  }
  return out;
}

}  // namespace

EncoderProbeCache& encoder_probe_cache() {
  // Process-wide on purpose: it records what this computer's encoders do (its
  // GPU, drivers and FFmpeg), the same answer for every owner in the process,
  // which no owner changes and which is never cleared; a cache per owner would
  // only repeat test encodes of up to kProbeLimit each. It holds no task,
  // thread or handle, and the probes that store here (the warm-up, a stream
  // start, the capability probe) run on the runtime, which has been joined
  // before exit. Owners that want their own answers pass their own cache.
  static EncoderProbeCache cache;
  return cache;
}

bool probe_encoder_codec(const std::string& ffmpeg, HwEncoder family, VCodec codec, std::string_view vaapi_device,
                         EncoderProbeCache& cache, const std::stop_token& stop) {
  return probe_pair(ffmpeg, family, codec, vaapi_device, cache, stop).passed;
}

std::vector<VCodec> validated_codecs(const std::string& ffmpeg, HwEncoder family, std::string_view vaapi_device,
                                     EncoderProbeCache& cache, const std::stop_token& stop) {
  int tested = 0;
  return codecs_passing(ffmpeg, family, encoders_text(ffmpeg), vaapi_device, cache, tested, stop);
}

std::vector<HwEncoder> validated_encoders(const std::string& ffmpeg, std::string_view vaapi_device,
                                          EncoderProbeCache& cache, const std::stop_token& stop) {
  const auto start = std::chrono::steady_clock::now();
  const std::string text = encoders_text(ffmpeg);
  std::vector<HwEncoder> out;
  int tested = 0;
  for (HwEncoder family : pipeline::detect(text)) {
    if (stop.stop_requested()) break;
    if (family == HwEncoder::Software) continue;
    if (!codecs_passing(ffmpeg, family, text, vaapi_device, cache, tested, stop).empty()) out.push_back(family);
  }
  out.push_back(HwEncoder::Software);
  if (tested > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    quillory_base::log::get("quillory_app::process")
        ->info("validated_encoders: {} test encodes took {} ms, {} families usable", tested, ms, out.size());
  }
  return out;
}

HwEncoder resolve_encoder_validated(const std::string& ffmpeg, HwEncoder chosen, std::string_view encoders_text,
                                    std::string_view vaapi_device, EncoderProbeCache& cache) {
  if (chosen == HwEncoder::Software) return chosen;
  int tested = 0;
  if (!codecs_passing(ffmpeg, chosen, encoders_text, vaapi_device, cache, tested).empty()) return chosen;
  constexpr HwEncoder kFallbacks[] = {HwEncoder::Nvenc,  HwEncoder::Amf,          HwEncoder::Qsv,
                                      HwEncoder::Vaapi,  HwEncoder::Vulkan,       HwEncoder::VideoToolbox,
                                      HwEncoder::MediaFoundation, HwEncoder::Rkmpp};
  const auto detected = pipeline::detect(encoders_text);
  for (HwEncoder e : kFallbacks) {
    if (e == chosen || std::find(detected.begin(), detected.end(), e) == detected.end()) continue;
    if (!codecs_passing(ffmpeg, e, encoders_text, vaapi_device, cache, tested).empty()) return e;
  }
  return HwEncoder::Software;
}

VCodec resolve_codec_validated(const std::string& ffmpeg, HwEncoder family, VCodec wanted,
                               std::string_view vaapi_device, EncoderProbeCache& cache) {
  const std::string text = encoders_text(ffmpeg);
  const auto offered = pipeline::available_codecs(family, text);
  const auto offers = [&](VCodec c) { return std::find(offered.begin(), offered.end(), c) != offered.end(); };
  if (offers(wanted) && probe_encoder_codec(ffmpeg, family, wanted, vaapi_device, cache)) return wanted;
  if (wanted != VCodec::H264 && offers(VCodec::H264) &&
      probe_encoder_codec(ffmpeg, family, VCodec::H264, vaapi_device, cache))
    return VCodec::H264;
  int tested = 0;
  if (auto ok = codecs_passing(ffmpeg, family, text, vaapi_device, cache, tested); !ok.empty()) return ok.front();
  return pipeline::resolve_codec(family, wanted, text);
}

}  // namespace quillory::process
