#pragma once

// The codec plan of a play: which video codec to ask the host for, and which
// codecs both ends can use, from the host's offer, this machine's decoders,
// the kind of decoding the play uses and what the user (or a developer
// switch) asked for.
//
//   auto plan = codec_plan::negotiate("auto", false, ClientDecoderSource::LocalDecoders, decoders, caps);
//   req.codec = plan.codec;             // "av1" when both ends can
//   req.decode_codecs = plan.negotiated;
//
// Codec names are the wire names "h264", "h265" and "av1", compared exactly.
// A pure function apart from its two log records; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/service/wire.h"

namespace quillory::play::codec_plan {

// What this viewer can decode.
enum class ClientDecoderSource : std::uint8_t {
  H264Only = 0,       // only "h264" (every player but the own renderer)
  H264H265 = 1,       // "h264" and "h265"
  LocalDecoders = 2,  // what the local decoder table says (the own renderer)
};

// One local decoder as the renderer's probe reported it: the fields the plan
// reads of the local capabilities' decoder entries.
struct DecoderEntry {
  std::string codec;
  bool ok = false;  // a working decoder was found
  std::vector<std::string> incompatible_with;  // host encoder families it fails with ("vaapi")
};

struct CodecPlan {
  std::string codec;                       // the codec to request
  std::vector<std::string> negotiated;     // host codecs this viewer can decode, in the host's order
  std::vector<std::string> client_codecs;  // what this viewer can decode
  bool operator==(const CodecPlan&) const = default;
};

// The plan. Never fails. Logs at information level "codec dropped: client
// decoder incompatible with host encoder family" (codec=, bad=) for each
// host codec whose first working decoder names one of the host's encoder
// families, and warns "requested codec not in negotiated set — degraded"
// (requested=, allowed=, picked=) when a request that is not forced falls
// back to the preferred codec.
//
// Preferred codec of a list: "av1", else "h265", else "h264" (also for an
// empty list). The chosen codec: the preferred one of the negotiated list
// for "" or "auto"; else the requested text when forced, when nothing was
// negotiated or when it was negotiated; else the preferred one (degraded).
CodecPlan negotiate(std::string requested, bool force, ClientDecoderSource source,
                    std::span<const DecoderEntry> local_decoders, const quillory_core::service::wire::StreamCaps& host);

}  // namespace quillory::play::codec_plan
