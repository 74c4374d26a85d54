#pragma once

// The list building, parsing and merging steps of the capability probe.
//
//   auto encoders = plan::ffmpeg_caps(ffmpeg, vaapi_device);
//   plan::merge_gst(encoders, {"rkmpp", "gst", {"h264"}});   // before "software"
//   auto decoders = plan::parse_decoders(renderer_output, "linux");
//
// Pure functions except ffmpeg_caps, which runs (cached) test encodes.

#include <string>
#include <string_view>
#include <vector>

#include "app/shared/caps/caps.h"
#include "app/shared/process/validated.h"

namespace quillory::caps::plan {

// One entry per family of process::validated_encoders, in its order, backend
// "ffmpeg": Software with "h264", "h265" untested and "av1" only when its
// test encode (which includes the RTP packetizer) passes, so no list offers
// an AV1 stream this FFmpeg cannot send; every other family with its
// validated codecs, left out when it has none. After a stop request of the
// caller's owner no further test encode runs (the list is then partial).
std::vector<EncoderCap> ffmpeg_caps(const std::string& ffmpeg, std::string_view vaapi_device,
                                    process::EncoderProbeCache& cache = process::encoder_probe_cache(),
                                    const std::stop_token& stop = {});

// Adds one GStreamer entry: its codecs missing from an entry of the same id
// are appended there (which keeps its backend); a new id goes just before
// the first "software" entry, or at the end.
void merge_gst(std::vector<EncoderCap>& encoders, const EncoderCap& gst);

// The renderer's JSON array: elements whose "codec" is a string and "ok" a
// boolean, with "decoder", "hw", "tier" and the strings of
// "incompatible_with" where present. Text that is not JSON gives
// unavailable(platform); JSON that is not an array gives nothing.
std::vector<DecoderCap> parse_decoders(std::string_view text, std::string_view platform);

// A working decoder.
DecoderCap decoder(std::string codec, std::string name, bool hw, std::string tier);

// The decoders assumed when the renderer cannot tell: none on this platform.
std::vector<DecoderCap> unavailable(std::string_view platform);

}  // namespace quillory::caps::plan
