#pragma once

// Which FFmpeg encoders really work on this machine, proved by one-frame test
// encodes, and a viewer's wish turned into a working encoder and codec on top
// of them. Each (family, codec) pair is tested at most once per cache; the
// process-wide cache lives until the app exits, so only the first stream start
// (or the start-up capability probe) pays for the tests.
//
//   auto families = process::validated_encoders(ffmpeg, vaapi_device);   // …, Software last
//   HwEncoder e = process::resolve_encoder_validated(ffmpeg, pipeline::resolve(wish, found), text, vaapi_device);
//   VCodec c = process::resolve_codec_validated(ffmpeg, e, VCodec::H265, vaapi_device);
//
// Every function blocks (a test encode may take up to kProbeLimit): call them
// from plain or blocking-pool threads, never from the runtime's workers. The
// cache's mutex is never held while a test runs.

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

using quillory_core::pipeline::HwEncoder;
using quillory_core::pipeline::VCodec;

// Test results per (family, codec).
using EncoderProbeCache = ProbeCache<HwEncoder>;

// The process-wide cache (created on first use, never cleared).
EncoderProbeCache& encoder_probe_cache();

// Whether `ffmpeg` encodes one frame of a test picture with the family's
// encoder for `codec` (AV1 also through the RTP packetizer) and exits 0
// within kProbeLimit. False without an encoder name for the pair (Auto, AV1
// on VideoToolbox or Rkmpp), when the program cannot start, fails or hangs
// (it is then killed). Cached in `cache`. A stop request of the caller's
// owner ends a test encode early: false, and nothing cached.
bool probe_encoder_codec(const std::string& ffmpeg, HwEncoder family, VCodec codec, std::string_view vaapi_device,
                         EncoderProbeCache& cache = encoder_probe_cache(), const std::stop_token& stop = {});

// The codecs the family's encoders list in a fresh `ffmpeg -encoders` that
// also pass their test encode, in H.264, H.265, AV1 order; after a stop
// request only those found so far.
std::vector<VCodec> validated_codecs(const std::string& ffmpeg, HwEncoder family, std::string_view vaapi_device,
                                     EncoderProbeCache& cache = encoder_probe_cache(), const std::stop_token& stop = {});

// Every detected family other than Software with at least one validated
// codec, in detection order, then Software (always, untested). Without an
// ffmpeg program that is Software alone. Logs the cost when it ran tests.
// After a stop request no further family is tested.
std::vector<HwEncoder> validated_encoders(const std::string& ffmpeg, std::string_view vaapi_device,
                                          EncoderProbeCache& cache = encoder_probe_cache(),
                                          const std::stop_token& stop = {});

// `chosen` when it is Software or has a validated codec; else the first
// hardware family in the order Nvenc, Amf, Qsv, Vaapi, Vulkan, VideoToolbox,
// MediaFoundation, Rkmpp that `encoders_text` lists and that has one; else
// Software.
HwEncoder resolve_encoder_validated(const std::string& ffmpeg, HwEncoder chosen, std::string_view encoders_text,
                                    std::string_view vaapi_device, EncoderProbeCache& cache = encoder_probe_cache());

// `wanted` if the family offers it and it passes; else H.264 if that does;
// else the family's first validated codec; else pipeline::resolve_codec's
// untested guess.
VCodec resolve_codec_validated(const std::string& ffmpeg, HwEncoder family, VCodec wanted,
                               std::string_view vaapi_device, EncoderProbeCache& cache = encoder_probe_cache());

}  // namespace quillory::process
