#pragma once

// What the local ffmpeg offers, and the encoder family a setting names.
//
//   auto text = process::encoders_text(process::bundled_bin(dir, "ffmpeg"));
//   auto found = quillory_core::pipeline::detect(text);

#include <string>
#include <string_view>

#include "core/pipeline/types.h"

namespace quillory::process {

// Exact lower-case names ("nvenc", "qsv" or "quicksync", "mf" or
// "mediafoundation", …); anything else, "auto" included, is Auto.
quillory_core::pipeline::HwEncoder encoder_from_str(std::string_view s);

// The standard output of `<ffmpeg> -hide_banner -encoders`, invalid UTF-8
// replaced; empty when it cannot start. Fetched anew at every call.
std::string encoders_text(const std::string& ffmpeg);

}  // namespace quillory::process
