#pragma once

// How much memory the app uses: the proportional set size (PSS) of this
// process and of every process descended from it, with the resident size
// standing in where PSS cannot be read. Everything is read from /proc at each
// call; nothing is kept between calls.
//
//   std::uint64_t bytes = quillory::app_memory::imp::total();
//
// Thread: any; touches no shared state (the command runs it on a worker).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace quillory::app_memory {

using Pid = std::uint32_t;
using ParentTable = std::map<Pid, Pid>;

// A parent walk stops after this many ids, so a table with a cycle or a very
// deep chain cannot make it loop.
inline constexpr int kMaxWalk = 64;

// The set of `root` and every id of `table` whose parent chain reaches `root`
// within kMaxWalk steps. Always holds `root`.
std::set<Pid> descendants(Pid root, const ParentTable& table);

namespace imp {

// Sum of pss() over this process and its descendants; 0 when /proc cannot be
// listed. Never fails.
std::uint64_t total();
// The parent id from /proc/<pid>/stat; nothing when it cannot be read.
std::optional<Pid> parent(Pid pid);
// PSS in bytes from /proc/<pid>/smaps_rollup, else the resident size from
// /proc/<pid>/statm; 0 when neither can be read.
std::uint64_t pss(Pid pid);

// The parsers behind them, on file contents.
// The parent id: the second token after the last ")" of a stat line.
std::optional<Pid> parse_stat_parent(std::string_view stat);
// Kibibytes of the first line that begins with "Pss:" (not "Pss_…:").
std::optional<std::uint64_t> parse_pss_kib(std::string_view smaps_rollup);
// Resident pages: the second token of statm.
std::optional<std::uint64_t> parse_statm_pages(std::string_view statm);
// A decimal number with an optional leading '+'; nothing on any other
// character, an empty text or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<Pid> parse_pid(std::string_view text);

}  // namespace imp
}  // namespace quillory::app_memory
