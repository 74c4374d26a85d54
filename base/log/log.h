#pragma once

// Logging for all three programs, on spdlog. Every module logs through the
// logger named after its module path; all loggers share the process sinks, so
// a program picks where logs go once (stderr by default) and every module
// follows.
//
//   auto log = quillory_base::log::get("quillory_core::connection");
//   log->info("go_online: registered with relay");
//
//   quillory_base::log::init("quillory-service", spdlog::level::info);
//   quillory_base::log::set_sinks({std::make_shared<MyDailySink>(dir)});
//
// Messages are plain sentences that begin with their area and a colon.
// Thread-safety: every function here may be called from any thread.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace quillory_base::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The line layout of every sink: time, level, target, message.
inline constexpr const char kPattern[] = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

// Returns the logger for `target` (a module path), creating it on first use
// with the current level and the shared sinks. Never returns null.
Logger get(std::string_view target);

// Sets the level of every logger, present and future, and sends output to
// stderr. Level names of spdlog ("trace" … "off") in the environment variable
// QUILLORY_LOG override `level`. Safe to call again.
void init(std::string_view program, spdlog::level::level_enum level = spdlog::level::info);

// Replaces the shared sinks (e.g. the app's daily log files). Each sink gets
// kPattern. An empty list silences output.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// Replaces the shared sinks, each with the spdlog pattern `pattern` instead
// of kPattern (a program whose lines have a layout of their own).
void set_sinks(std::vector<spdlog::sink_ptr> sinks, std::string_view pattern);

// Sets the level of every logger, present and future, from `rule` (target to
// level), in place of the one level of init().
void set_level_rule(std::function<spdlog::level::level_enum(std::string_view target)> rule);

// Adds one sink beside the current ones.
void add_sink(spdlog::sink_ptr sink);

// The current level for new and existing loggers.
spdlog::level::level_enum level();

// Whether lines written to descriptor `fd` may carry colour escapes: only
// when `fd` is a terminal and NO_COLOR is unset or empty. A file or a pipe
// (a log collector, `make run | tee`) gets plain text.
bool colour_for(int fd);

}  // namespace quillory_base::log
