#pragma once

// The time limit of the outside programs the utility commands run.
//
//   auto out = process::run_for_output(std::move(cmd), utility_commands::kChildLimit);

#include <chrono>

namespace quillory::utility_commands {

// Outside programs (ffmpeg's encoder list, pactl) that hang must not hold a
// command forever; after this they count as not started.
inline constexpr auto kChildLimit = std::chrono::seconds(10);

}  // namespace quillory::utility_commands
