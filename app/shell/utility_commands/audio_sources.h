#pragma once

// The capture sources: the names `list_audio_sources` offers.
//
//   auto names = utility_commands::parse_audio_sources(pactl_output);
//   utility_commands::install_audio_source_commands(dispatcher);
//
// Thread-safety: any thread; list_audio_sources blocks.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/utility_commands/child_limit.h"

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// The source names in `pactl list short sources` output: the trimmed second
// tab-separated field of each line, in line order; lines without a tab or
// with a blank field give nothing.
std::vector<std::string> parse_audio_sources(std::string_view text);

// `pactl list short sources` on the search path, parsed; [] on any failure. Blocking.
std::vector<std::string> list_audio_sources(std::chrono::milliseconds limit = kChildLimit);

// list_audio_sources.
void install_audio_source_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
