#pragma once

// Numbered window labels ("session-7", "terminal-2", "approve-3").
//
//   shell::labelled_number("session-7", "session-");   // 7
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillory::shell {

// The number of a label "<prefix><n>": decimal digits, optionally led by one
// "+", that fit in 64 bits. Nothing for any other label.
std::optional<std::uint64_t> labelled_number(std::string_view label, std::string_view prefix);

}  // namespace quillory::shell
