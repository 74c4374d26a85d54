#pragma once

// The renderer's RTP receive helpers, as recordings use them: the codec of a
// stream and its detection (stream::Codec, stream::sniff_codec_payload), and
// the reorder buffer and depacketizer (stream::rtp::Reorder,
// stream::rtp::Depacketizer). One implementation serves both programs; see
// render/stream.h and render/stream/rtp.h.

#include "render/stream.h"
#include "render/stream/rtp.h"

namespace quillory::recording {

namespace stream = quillory_render::stream;

}  // namespace quillory::recording
