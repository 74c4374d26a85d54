#include "base/log/log.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/sys/sys.h"

namespace quillory_base::log {
namespace {

// Guards the logger table; never held while a logger writes.
struct Registry {
  std::mutex mu;
  std::map<std::string, Logger, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  std::function<spdlog::level::level_enum(std::string_view)> rule;  // when set, decides per target

  Registry() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    add_formatted(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  void add_formatted(spdlog::sink_ptr sink, std::string_view pattern = kPattern) {
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(std::string(pattern), spdlog::pattern_time_type::utc));
    sinks->add_sink(std::move(sink));
  }
  spdlog::level::level_enum level_of(std::string_view target) const { return rule ? rule(target) : level; }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives past static destruction: threads may log at exit
  return *r;
}

}  // namespace

Logger get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(r.level_of(target));
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void init(std::string_view /*program*/, spdlog::level::level_enum level) {
  if (const auto env = quillory_base::sys::env("QUILLORY_LOG"); env && !env->empty()) {
    auto parsed = spdlog::level::from_str(std::string(*env));
    // from_str gives `off` for unknown names; only take it when asked for.
    if (parsed != spdlog::level::off || *env == "off") level = parsed;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  r.rule = nullptr;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void set_level_rule(std::function<spdlog::level::level_enum(std::string_view)> rule) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.rule = std::move(rule);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_of(name));
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks, std::string_view pattern) {
  Registry& r = registry();
  r.sinks->set_sinks({});
  for (auto& s : sinks) r.add_formatted(std::move(s), pattern);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  Registry& r = registry();
  r.sinks->set_sinks({});
  for (auto& s : sinks) r.add_formatted(std::move(s));
}

void add_sink(spdlog::sink_ptr sink) { registry().add_formatted(std::move(sink)); }

spdlog::level::level_enum level() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.level;
}

bool colour_for(int fd) {
  if (::isatty(fd) != 1) return false;
  const auto no_colour = quillory_base::sys::env("NO_COLOR");
  return !no_colour || no_colour->empty();
}

}  // namespace quillory_base::log
