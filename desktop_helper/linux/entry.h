#pragma once

// The command line of quillory-service: the root daemon (--daemon), the
// version, the NanoKVM mode and its one-shot kvm-* commands.
//
//   int main(int argc, char** argv) {
//     auto r = linux::entry({argv + 1, argv + argc});
//     if (!r) { std::fprintf(stderr, "Quillory desktop service: %s\n", r.error().c_str()); return 1; }
//   }
//
// Only the first argument selects the command (exact, case-sensitive); the
// operands follow; further arguments are ignored. Only --daemon and --kvm log
// (to standard output, init_log); the one-shot commands run with logging off,
// so their standard output is only what they print.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quillory_desktop_helper::linux {

inline constexpr const char kUsage[] =
    "usage: quillory-service --daemon | --version | --kvm | kvm-setup | kvm-proof <server> | "
    "kvm-enroll <server> <user> | kvm-unenroll | kvm-status | kvm-check | kvm-shot [file] | "
    "kvm-audio [seconds] | kvm-audio-on\n";
inline constexpr const char kUnknownCommand[] = "unknown command";
// The filter of log lines when QUILLORY_LOG is absent or does not parse.
inline constexpr const char kDefaultLogFilter[] = "info,quillory_core=info";

// Runs the command that `args` (the arguments after the program name) names;
// returns its error text. A missing or unknown command writes kUsage to
// standard error and fails with kUnknownCommand; a missing operand fails with
// "<command>: a missing argument" before anything of the command runs.
std::expected<void, std::string> entry(const std::vector<std::string>& args);

// Sends log lines to standard output, one per event: the level, then the
// message with its fields (name=value); no time, no target. The filter comes
// from QUILLORY_LOG (directives "level" or "target=level", comma-separated;
// a target matches its module path and everything below) or kDefaultLogFilter;
// colour only when standard output is a terminal and NO_COLOR is unset or
// empty.
void init_log();

// The level of each target under the directives of `filter`, or nothing when
// `filter` does not parse (an empty filter does not).
std::optional<std::function<spdlog::level::level_enum(std::string_view target)>> parse_log_filter(
    std::string_view filter);

}  // namespace quillory_desktop_helper::linux
