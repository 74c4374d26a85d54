#include "app/process/gst_encoders.h"

#include <sstream>

#include "app/process/process.h"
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

bool gstreamer_present(const GstTools& tools) {
  Command cmd(tools.version_program);
  cmd.arg("--version");
  return probe_ok(quiet(std::move(cmd)), tools.limit);
}

// Element installed, then the test pipeline through it ends cleanly.
bool pair_passes(const GstTools& tools, GstEncoder family, VCodec codec) {
  auto log = quillory_base::log::get("quillory_app::process");
  const auto element = pipeline::element(family, codec);
  const auto fragment = pipeline::gst::encoder_fragment(family, codec, kGstProbeKbps, kGstProbeInterval);
  if (!element || !fragment) return false;
  Command inspect(tools.inspect_program);
  inspect.arg(std::string(*element));
  if (!probe_ok(quiet(std::move(inspect)), tools.limit)) {
    log->debug("validated_gst_encoders: {} is not installed", *element);
    return false;
  }
  const bool ok = probe_gst_pipeline(pipeline::gst::probe_pipeline(*fragment), tools);
  log->debug("validated_gst_encoders: {} test pipeline {}", *element, ok ? "passed" : "failed");
  return ok;
}

}  // namespace

GstTools GstTools::system() {
  GstTools tools;
  tools.launch_program = gst_launch_bin();
  return tools;
}

std::optional<bool> GstProbeCache::find(GstEncoder family, VCodec codec) const {
  std::lock_guard lock(mu_);
  auto it = results_.find({family, codec});
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void GstProbeCache::store(GstEncoder family, VCodec codec, bool passed) {
  std::lock_guard lock(mu_);
  results_[{family, codec}] = passed;
}

bool probe_gst_pipeline(std::string_view description, const GstTools& tools) {
  Command cmd(tools.launch_program);
  cmd.arg("-q");
  std::istringstream words{std::string(description)};
  for (std::string w; words >> w;) cmd.arg(std::move(w));
  return probe_ok(quiet(std::move(cmd)), tools.limit);
}

std::vector<ValidatedGstEncoder> validate_gst_encoders(const GstTools& tools, GstProbeCache& cache) {
  std::vector<ValidatedGstEncoder> out;
  if (!gstreamer_present(tools)) return out;
  for (GstEncoder family : pipeline::kGstPreference) {
    ValidatedGstEncoder entry{family, {}};
    for (VCodec codec : pipeline::codecs(family)) {
      std::optional<bool> passed = cache.find(family, codec);
      if (!passed) {
        passed = pair_passes(tools, family, codec);
        cache.store(family, codec, *passed);
      }
      if (*passed) entry.codecs.push_back(codec);
    }
    if (!entry.codecs.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<ValidatedGstEncoder> validated_gst_encoders() {
  // Created once (thread-safe) and never destroyed: a detached warm-up thread
  // may still be probing while the process exits.
  static GstProbeCache* const cache = new GstProbeCache;
  return validate_gst_encoders(GstTools::system(), *cache);
}

}  // namespace quillory::process
