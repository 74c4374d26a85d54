#pragma once

// Which GStreamer encoder elements really work on this machine. Each pair of
// family and codec is tried once per process: the element must be installed
// (gst-inspect-1.0) and a two-frame test pipeline through it must end cleanly
// (gst-launch-1.0). Later calls only look the answers up.
//
//   for (const auto& v : process::validated_gst_encoders())
//     log->info("gst: {} offers {} codecs", pipeline::label(v.family), v.codecs.size());
//
// Every child started here is killed when it outlives its limit and then
// counts as failed. All functions block: call them from plain or blocking-pool
// threads, never from the runtime's worker threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shared/process/probe.h"
#include "app/shared/process/probe_cache.h"
#include "core/pipeline/types.h"

namespace quillory::process {

using quillory_core::pipeline::GstEncoder;
using quillory_core::pipeline::VCodec;

// Test encodes run at this bitrate (kbit/s) and key-frame interval.
inline constexpr std::uint32_t kGstProbeKbps = 4000;
inline constexpr std::uint32_t kGstProbeInterval = 30;

// One family that passed, with the codecs that passed, in catalogue order.
struct ValidatedGstEncoder {
  GstEncoder family;
  std::vector<VCodec> codecs;
  friend bool operator==(const ValidatedGstEncoder&, const ValidatedGstEncoder&) = default;
};

// The programs the probe starts and how long each may run. Tests point these
// at programs of their own.
struct GstTools {
  std::string version_program = "gst-launch-1.0";   // asked for --version: is GStreamer installed at all
  std::string inspect_program = "gst-inspect-1.0";  // is one element installed
  std::string launch_program;                       // runs the test pipelines
  std::chrono::milliseconds limit = kProbeLimit;    // per child
  // The installed programs; the launcher is gst_launch_bin().
  static GstTools system();
};

// Test results per (family, codec).
using GstProbeCache = ProbeCache<GstEncoder>;

// Runs the launcher with "-q" and `description` split at white space (no
// quoting), standard streams on the null device. True only when it exits 0
// within the tools' limit; a start failure or a hang is false.
bool probe_gst_pipeline(std::string_view description, const GstTools& tools = GstTools::system(),
                        const std::stop_token& stop = {});

// Empty when the version program cannot start, fails or hangs (no GStreamer).
// Otherwise every family in preference order (Mpp, Vaapi, Nv, X264) with at
// least one codec that passed: found by the inspect program, then carried
// through the test pipeline by the launcher. Pairs found in `cache` are not
// tested again; new results are stored there. After a stop request of the
// caller's owner no further pair is tested (a pair cut short is not stored).
std::vector<ValidatedGstEncoder> validate_gst_encoders(const GstTools& tools, GstProbeCache& cache,
                                                       const std::stop_token& stop = {});

// validate_gst_encoders with the installed programs and the process-wide
// cache (created on first use, never cleared): only the first call per
// process pays for test pipelines; later calls run just the version check.
std::vector<ValidatedGstEncoder> validated_gst_encoders(const std::stop_token& stop = {});

// The family and codec to encode with, from a validated list: the family the
// wire id names ("rkmpp", "vaapi", "nvenc", "software") when it is listed,
// else the list's first; then the wanted codec ("av1", "h265", anything else
// H.264) if that family has it, else H.264 if it has that, else its first
// codec. None for an empty list (the caller encodes through FFmpeg).
std::optional<std::pair<GstEncoder, VCodec>> pick_gst(const std::vector<ValidatedGstEncoder>& validated,
                                                      std::string_view encoder_id, std::string_view codec);

// Whether the Rockchip KMS zero-copy capture feeds the family's encoder for
// `codec`: its test pipeline through the launcher of `tools` ends cleanly.
// False when the pair has no element. Each pair is tried once per `cache`
// and the answer logged ("kms zero-copy probe").
bool kms_encode_ok(GstEncoder family, VCodec codec, const GstTools& tools, GstProbeCache& cache);
// The same with the installed programs and a process-wide cache of its own.
bool kms_encode_ok(GstEncoder family, VCodec codec);

}  // namespace quillory::process
