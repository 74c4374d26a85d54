#pragma once

// The encoder families `available_encoders` offers: FFmpeg's, then the
// validated GStreamer ones.
//
//   auto names = utility_commands::encoder_families(encoders_text, gst_families);
//   utility_commands::install_encoder_commands(dispatcher);
//
// Thread-safety: any thread; available_encoders blocks.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/utility_commands/child_limit.h"

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// Family names found in `encoders_text`, then each GStreamer family not yet listed.
std::vector<std::string> encoder_families(std::string_view encoders_text, const std::vector<std::string>& gst_families);

// `<ffmpeg> -hide_banner -encoders` run under `limit`, as encoder_families. Blocking.
std::vector<std::string> available_encoders(const std::string& ffmpeg, const std::vector<std::string>& gst_families,
                                            std::chrono::milliseconds limit = kChildLimit);

// available_encoders.
void install_encoder_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
