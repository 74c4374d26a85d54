#include "app/shared/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/shared/logging/internal/sinks.h"
#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::logging {
namespace {

constexpr const char kTarget[] = "quillory::logging";

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  const std::string lower = quillory_base::text::ascii_lower(s);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

struct Filter {
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};

// "level" or "target=level" directives separated by commas; any invalid
// directive makes the whole filter invalid.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(d);
      if (!l) return std::nullopt;
      f.level = *l;
    } else {
      auto l = parse_level(d.substr(eq + 1));
      if (!l || eq == 0) return std::nullopt;
      f.targets.emplace_back(std::string(d.substr(0, eq)), *l);
    }
  }
  return f;
}

// The filter of QUILLORY_LOG; `fallback` for everything when it is absent or invalid.
Filter filter_from_env(spdlog::level::level_enum fallback) {
  Filter f{.level = fallback, .targets = {}};
  const auto v = quillory_base::sys::env(kFilterEnv);
  if (!v) return f;
  if (auto parsed = parse_filter(*v)) return *parsed;
  return f;
}

// One logging set-up per process: a second one is a bug, and aborts with `twice`.
void claim_install(const char* twice) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    std::fputs(twice, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
}

void install(std::vector<spdlog::sink_ptr> sinks, const Filter& filter) {
  quillory_base::log::set_sinks(std::move(sinks));
  quillory_base::log::init("quillory", filter.level);
  for (const auto& [target, level] : filter.targets) quillory_base::log::get(target)->set_level(level);
}

// Colour on standard output only where a person reads it.
bool colour_on() { return quillory_base::log::colour_for(STDOUT_FILENO); }

std::shared_ptr<internal::DailyFileSink> file_sink(const std::optional<std::filesystem::path>& dir,
                                                   const quillory_base::rt::Clock& clock) {
  if (!dir) return nullptr;
  if (!quillory_core::fsutil::make_private_dir(*dir)) return nullptr;
  auto sink = std::make_shared<internal::DailyFileSink>(*dir, kFilePrefix, kFileSuffix, kMaxFiles, clock);
  return sink->ok() ? sink : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> log_dir(const startup::Environment& env) {
  std::filesystem::path base;
  if (auto xdg = env.get("XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = env.get("HOME")) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "dev.quillory.app" / "logs";
}

std::optional<std::filesystem::path> log_dir() { return log_dir(startup::ProcessEnvironment()); }

void init(const quillory_base::rt::Clock& clock) {
  claim_install("failed to set global default subscriber");
  auto dir = log_dir();
  auto file = file_sink(dir, clock);
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<internal::StdoutSink>(colour_on())};
  if (file) sinks.push_back(file);
  install(std::move(sinks), filter_from_env(spdlog::level::info));
  auto log = quillory_base::log::get(kTarget);
  if (file) {
    log->info("log file enabled dir={}", dir->string());
  } else {
    log->warn("log directory unavailable \u2014 logging to stdout only");
  }
}

void init_stdout_only(spdlog::level::level_enum fallback, const char* twice) {
  claim_install(twice);
  install({std::make_shared<internal::StdoutSink>(colour_on())}, filter_from_env(fallback));
}

std::expected<std::string, std::string> open_log_dir() {
  auto dir = log_dir();
  if (!dir) return std::unexpected("log directory unavailable");
  if (auto made = quillory_core::fsutil::make_private_dir(*dir); !made) {
    return std::unexpected(made.error().message());
  }
  open_dir(*dir);
  return dir->string();
}

void open_dir(const std::filesystem::path& path) {
  quillory_base::proc::Command cmd("xdg-open");
  cmd.arg(path.string());
  auto child = quillory_base::proc::spawn(cmd);
  // Without a reaper the child stays a zombie until we exit; nothing else to do.
  if (child) (void)quillory_base::proc::reap_in_background(std::move(*child), "log-folder-opener");
}

}  // namespace quillory::logging
