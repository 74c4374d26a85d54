#include "app/shared/process/gst_encoders.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "app/shared/process/process.h"
#include "base/log/log.h"
#include "core/pipeline/gst.h"

namespace quillory::process {
namespace {

namespace pipeline = quillory_core::pipeline;
using quillory_base::proc::Stdio;

Command quiet(Command cmd) {
  cmd.stdin_from(Stdio::Null).stdout_to(Stdio::Null).stderr_to(Stdio::Null);
  return cmd;
}

bool gstreamer_present(const GstTools& tools, const std::stop_token& stop) {
  Command cmd(tools.version_program);
  cmd.arg("--version");
  return probe_ok(quiet(std::move(cmd)), tools.limit, stop);
}

// Element installed, then the test pipeline through it ends cleanly.
bool pair_passes(const GstTools& tools, GstEncoder family, VCodec codec, const std::stop_token& stop) {
  auto log = quillory_base::log::get("quillory_app::process");
  const auto element = pipeline::element(family, codec);
  const auto fragment = pipeline::gst::encoder_fragment(family, codec, kGstProbeKbps, kGstProbeInterval);
  if (!element || !fragment) return false;
  Command inspect(tools.inspect_program);
  inspect.arg(std::string(*element));
  if (!probe_ok(quiet(std::move(inspect)), tools.limit, stop)) {
    log->debug("validated_gst_encoders: {} is not installed", *element);
    return false;
  }
  const bool ok = probe_gst_pipeline(pipeline::gst::probe_pipeline(*fragment), tools, stop);
  log->debug("validated_gst_encoders: {} test pipeline {}", *element, ok ? "passed" : "failed");
  return ok;
}

}  // namespace

GstTools GstTools::system() {
  GstTools tools;
  tools.launch_program = gst_launch_bin();
  return tools;
}

bool probe_gst_pipeline(std::string_view description, const GstTools& tools, const std::stop_token& stop) {
  Command cmd(tools.launch_program);
  cmd.arg("-q");
  std::istringstream words{std::string(description)};
  for (std::string w; words >> w;) cmd.arg(std::move(w));
  return probe_ok(quiet(std::move(cmd)), tools.limit, stop);
}

std::vector<ValidatedGstEncoder> validate_gst_encoders(const GstTools& tools, GstProbeCache& cache,
                                                       const std::stop_token& stop) {
  std::vector<ValidatedGstEncoder> out;
  if (!gstreamer_present(tools, stop)) return out;
  const auto start = std::chrono::steady_clock::now();
  int tested = 0;
  for (GstEncoder family : pipeline::kGstPreference) {
    ValidatedGstEncoder entry{family, {}};
    for (VCodec codec : pipeline::codecs(family)) {
      if (stop.stop_requested()) break;
      std::optional<bool> passed = cache.find(family, codec);
      if (!passed) {
        passed = pair_passes(tools, family, codec, stop);
        if (stop.stop_requested()) break;  // cut short: no answer to keep
        cache.store(family, codec, *passed);
        ++tested;
      }
      if (*passed) entry.codecs.push_back(codec);
    }
    if (!entry.codecs.empty()) out.push_back(std::move(entry));
  }
  if (tested > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    quillory_base::log::get("quillory_app::process")
        ->info("validated_gst_encoders: {} pairs tested in {} ms, {} families usable", tested, ms, out.size());
  }
  return out;
}

std::optional<std::pair<GstEncoder, VCodec>> pick_gst(const std::vector<ValidatedGstEncoder>& validated,
                                                      std::string_view encoder_id, std::string_view codec) {
  const VCodec wanted = codec == "av1" ? VCodec::Av1 : codec == "h265" ? VCodec::H265 : VCodec::H264;
  if (validated.empty()) return std::nullopt;
  const ValidatedGstEncoder* entry = &validated.front();
  if (auto family = pipeline::gst::from_wire_id(encoder_id)) {
    for (const auto& v : validated)
      if (v.family == *family) entry = &v;
  }
  const auto has = [&](VCodec c) { return std::find(entry->codecs.begin(), entry->codecs.end(), c) != entry->codecs.end(); };
  if (has(wanted)) return std::pair{entry->family, wanted};
  if (has(VCodec::H264)) return std::pair{entry->family, VCodec::H264};
  if (entry->codecs.empty()) return std::nullopt;
  return std::pair{entry->family, entry->codecs.front()};
}

bool kms_encode_ok(GstEncoder family, VCodec codec, const GstTools& tools, GstProbeCache& cache) {
  if (auto hit = cache.find(family, codec)) return *hit;
  bool ok = false;
  if (auto fragment = pipeline::gst::encoder_fragment(family, codec, kGstProbeKbps, kGstProbeInterval))
    ok = probe_gst_pipeline(pipeline::gst::kms_probe_pipeline(*fragment), tools);
  quillory_base::log::get("quillory_app::process")
      ->info("kms zero-copy probe enc={} codec={} ok={}", pipeline::wire_id(family), pipeline::codec_text(codec), ok);
  cache.store(family, codec, ok);
  return ok;
}

bool kms_encode_ok(GstEncoder family, VCodec codec) {
  // Apart from the encoder results. Process-wide on purpose, as the cache of
  // validated_gst_encoders below: whether this computer's encoder takes KMS
  // buffers is a fact of its hardware and GStreamer plugins, not of an owner.
  static GstProbeCache cache;
  return kms_encode_ok(family, codec, GstTools::system(), cache);
}

std::vector<ValidatedGstEncoder> validated_gst_encoders(const std::stop_token& stop) {
  // Process-wide on purpose: it records which GStreamer encoders this
  // computer runs (its GPU, drivers and plugins), the same answer for every
  // owner in the process, never cleared; a cache per owner would only repeat
  // the test pipelines. Created once (thread-safe), it holds no task, thread
  // or handle, and the probes that fill it (the warm-up, a stream start, the
  // capability probe) run on the runtime, which has been joined before exit.
  static GstProbeCache cache;
  return validate_gst_encoders(GstTools::system(), cache, stop);
}

}  // namespace quillory::process
