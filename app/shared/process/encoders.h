#pragma once

// What the local ffmpeg offers, and the encoder family a setting names.
//
//   auto text = process::encoders_text(process::bundled_bin(dir, "ffmpeg"));
//   auto found = quillory_core::pipeline::detect(text);

#include <chrono>
#include <string>
#include <string_view>

#include "core/pipeline/types.h"

namespace quillory::process {

// Exact lower-case names ("nvenc", "qsv" or "quicksync", "mf" or
// "mediafoundation", …); anything else, "auto" included, is Auto.
quillory_core::pipeline::HwEncoder encoder_from_str(std::string_view s);

// How long the encoder list may take; ffmpeg prints it in well under a second,
// so only a wedged program (or a broken driver it loads) runs into this.
inline constexpr auto kEncodersTextLimit = std::chrono::seconds(10);

// The standard output of `<ffmpeg> -hide_banner -encoders`, invalid UTF-8
// replaced; empty when it cannot start or has not ended within `limit` (it is
// then killed). Fetched anew at every call; blocking, any thread.
std::string encoders_text(const std::string& ffmpeg, std::chrono::milliseconds limit = kEncodersTextLimit);

}  // namespace quillory::process
