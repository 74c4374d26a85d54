#include "desktop_helper/linux/entry.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "base/version.h"
#include "desktop_helper/linux/nanokvm.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service.h"

namespace quillory_desktop_helper::linux {

namespace unix = quillory_desktop_helper::unix;
using Level = spdlog::level::level_enum;

namespace {

// The layout of a service log line: level, then the message with its fields.
constexpr const char kLinePattern[] = "%^%l%$ %v";
constexpr const char kColourlessPattern[] = "%l %v";

std::optional<Level> level_named(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  static const std::map<std::string, Level, std::less<>> kLevels = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::err},   {"off", Level::off}};
  auto it = kLevels.find(n);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// A target matches `prefix` when it is the prefix itself or a module under it.
bool under(std::string_view target, std::string_view prefix) {
  return target == prefix || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
}

std::expected<void, std::string> missing_argument(std::string_view command) {
  return std::unexpected(std::string(command) + ": a missing argument");
}

std::expected<void, std::string> unenroll() {
  auto machine = unix::Machine::open(unix::kStateDir);
  if (!machine) return std::unexpected(machine.error().message());
  if (auto r = (*machine)->unenroll(); !r) return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> daemon() {
  init_log();
  if (auto r = unix::service::run(unix::kStateDir); !r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

std::optional<std::function<Level(std::string_view)>> parse_log_filter(std::string_view filter) {
  std::optional<Level> base;
  std::map<std::string, Level, std::less<>> targets;
  bool any = false;
  while (!filter.empty()) {
    const auto comma = filter.find(',');
    const std::string_view directive = text::trim_ascii(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = level_named(directive);
      if (!level) return std::nullopt;
      base = *level;
    } else {
      const std::string_view target = directive.substr(0, eq);
      auto level = level_named(directive.substr(eq + 1));
      if (target.empty() || !level) return std::nullopt;
      for (char c : target)
        if (!is_target_char(c)) return std::nullopt;
      targets[std::string(target)] = *level;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return [base = base.value_or(Level::off), targets = std::move(targets)](std::string_view target) {
    // The most specific directive wins.
    std::size_t best = 0;
    Level level = base;
    for (const auto& [prefix, l] : targets) {
      if (under(target, prefix) && prefix.size() >= best) {
        best = prefix.size();
        level = l;
      }
    }
    return level;
  };
}

void init_log() {
  auto rule = parse_log_filter(kDefaultLogFilter);
  if (const auto env = quillory_base::sys::env("QUILLORY_LOG")) {
    if (auto from_env = parse_log_filter(*env)) rule = std::move(from_env);
  }
  const bool colour = quillory_base::log::colour_for(STDOUT_FILENO);
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
  quillory_base::log::set_sinks({sink}, colour ? kLinePattern : kColourlessPattern);
  quillory_base::log::set_level_rule(std::move(*rule));
}

std::expected<void, std::string> entry(const std::vector<std::string>& args) {
  const std::string_view command = args.empty() ? std::string_view() : std::string_view(args[0]);
  auto operands = [&](std::size_t n) { return args.size() > n; };
  if (command == "--daemon") return daemon();
  // Every other command runs without log output.
  quillory_base::log::set_sinks({});
  if (command == "--version") {
    std::printf("quillory-service %s\n", quillory_base::kVersion);
    return {};
  }
  if (command == "kvm-unenroll") return unenroll();
  if (command == "kvm-proof" && !operands(1)) return missing_argument(command);
  if (command == "kvm-enroll" && (!operands(1) || !operands(2))) return missing_argument(command);
  if (command == "kvm-setup") return nanokvm::setup(unix::kStateDir);
  if (command == "kvm-proof") return nanokvm::proof(unix::kStateDir, args[1]);
  if (command == "kvm-enroll") return nanokvm::enroll(unix::kStateDir, args[1], args[2]);
  if (command == "kvm-status") return nanokvm::status(unix::kStateDir);
  if (command == "--kvm") {
    init_log();
    return nanokvm::run(unix::kStateDir, nanokvm::devices_from_environment());
  }
  auto operand = [&](std::size_t i) {
    return operands(i) ? std::optional<std::string_view>(args[i]) : std::nullopt;
  };
  const nanokvm::Devices devices = nanokvm::devices_from_environment();
  if (command == "kvm-check") return nanokvm::check(unix::kStateDir, devices);
  if (command == "kvm-shot") return nanokvm::take_shot(unix::kStateDir, operand(1), devices);
  if (command == "kvm-audio") return nanokvm::audio_check(operand(1), devices);
  if (command == "kvm-audio-on") return nanokvm::audio_on(unix::kStateDir, devices);
  std::fputs(kUsage, stderr);
  return std::unexpected(std::string(kUnknownCommand));
}

}  // namespace quillory_desktop_helper::linux
