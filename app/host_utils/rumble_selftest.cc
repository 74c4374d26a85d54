#include "app/host_utils/rumble_selftest.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "app/host_utils/pads.h"
#include "base/log/log.h"

namespace quillory::host_utils {
namespace {

constexpr const char kTarget[] = "quillory::host_utils";
constexpr const char kFilterEnv[] = "QUILLORY_LOG";

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

struct Filter {
  spdlog::level::level_enum level = spdlog::level::debug;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};

// Comma-separated "level" or "target=level" directives, as the app's own
// logging reads them; one invalid directive makes the whole filter invalid.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view d = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (d.empty()) continue;
    const size_t eq = d.find('=');
    const auto level = parse_level(eq == std::string_view::npos ? d : d.substr(eq + 1));
    if (!level || eq == 0) return std::nullopt;
    if (eq == std::string_view::npos) {
      f.level = *level;
    } else {
      f.targets.emplace_back(std::string(d.substr(0, eq)), *level);
    }
  }
  return f;
}

std::string_view level_text(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// "2026-01-31T09:15:02.123456Z  INFO quillory::host_utils: message", the
// app's line layout, without colour. Ignores the pattern the registry hands out.
class StdoutLines final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count() % 1000000;
    const std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                                         level_text(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                         std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
};

void install_stdout_logger() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  const char* env = std::getenv(kFilterEnv);
  const Filter filter = env == nullptr ? Filter{} : parse_filter(env).value_or(Filter{});
  quillory_base::log::set_sinks({std::make_shared<StdoutLines>()});
  quillory_base::log::init("quillory", filter.level);
  for (const auto& [target, level] : filter.targets) quillory_base::log::get(target)->set_level(level);
}

}  // namespace

void run_rumble_selftest(const SelftestTimings& timings) {
  auto log = quillory_base::log::get(kTarget);
  log->info("rumble self-test: bringing up SDL3 controller subsystem");
  SdlPads* pads = SdlPads::get();
  if (pads == nullptr) {
    log->error("rumble self-test: SDL gamepad subsystem failed to start");
    return;
  }
  std::this_thread::sleep_for(timings.settle);
  log->info("rumble self-test: FULL rumble \u2192 slot 0 for 1.2 s (feel the pad now)");
  pads->send_rumble({.slot = 0, .low = 255, .high = 255});
  std::this_thread::sleep_for(timings.rumble);
  log->info("rumble self-test: stop");
  pads->send_rumble({.slot = 0, .low = 0, .high = 0});
  std::this_thread::sleep_for(timings.tail);
  log->info("rumble self-test: done");
}

void rumble_selftest() {
  install_stdout_logger();
  run_rumble_selftest(SelftestTimings{});
}

}  // namespace quillory::host_utils
