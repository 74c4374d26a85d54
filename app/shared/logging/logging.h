#pragma once

// Logging of the desktop app: every event goes to standard output and, when
// the per-user log directory can be made, to one file per UTC day there
// (quillory.2026-01-31.log), seven files kept. The directory is owner-only
// (0700) and so is each daily file (0600), also when an earlier run left them
// looser. Lines look like
//
//   2026-01-31T09:15:02.123456Z  INFO quillory::shell: page load window=main url=… event=finished
//
// with the level coloured on standard output when that is a terminal and
// NO_COLOR is unset or empty; a redirected output and the file never hold
// colour codes. The filter comes from QUILLORY_LOG
// ("debug", "info,quillory::shell=debug"); absent or invalid means "info".
//
//   quillory::logging::init();                        // first thing in the run
//   auto log = quillory_base::log::get("quillory::shell");
//   log->info("page load window={} url={}", label, url);
//
// Thread-safety: init on the main thread once; everything else from any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <spdlog/common.h>

#include "app/shell/startup/environment.h"
#include "base/rt/clock.h"

namespace quillory::logging {

inline constexpr const char kFilePrefix[] = "quillory";
inline constexpr const char kFileSuffix[] = "log";
// A week of history is enough to look into a problem a user reports.
inline constexpr size_t kMaxFiles = 7;
inline constexpr const char kFilterEnv[] = "QUILLORY_LOG";

// <XDG_DATA_HOME (used as given) or $HOME/.local/share>/dev.quillory.app/logs;
// nothing when neither variable is set. No file-system access.
std::optional<std::filesystem::path> log_dir(const startup::Environment& env);
std::optional<std::filesystem::path> log_dir();

// Installs the process sinks and level filter, then logs "log file enabled"
// with the directory, or warns that logging goes to standard output only.
// A second call in one process is a bug: it aborts with "failed to set global
// default subscriber". `clock` picks the day of the file and must outlive the
// process's logging.
void init(const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// For the program's one-shot modes that do not run the app: standard output
// as the only sink, same lines, with the filter from QUILLORY_LOG, or
// `fallback` when that is absent or invalid. A second set-up in one process
// (this or init) aborts with the text `twice`.
void init_stdout_only(spdlog::level::level_enum fallback, const char* twice);

// Makes sure the log directory exists (owner-only), asks the desktop to open it, and
// returns it as text. Errors: "log directory unavailable", or the system's text
// for a directory that cannot be made. Does not depend on xdg-open starting.
std::expected<std::string, std::string> open_log_dir();

// Starts `xdg-open <path>` in the background (reaped by the thread
// "log-folder-opener") and returns at once; failures are ignored.
void open_dir(const std::filesystem::path& path);

}  // namespace quillory::logging
