#include "app/shell/utility_commands/audio_sources.h"

#include "app/shared/process/probe.h"
#include "app/shell/utility_commands/internal/bodies.h"
#include "base/proc/proc.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::utility_commands {

std::vector<std::string> parse_audio_sources(std::string_view out) {
  std::vector<std::string> names;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view field = line.substr(tab + 1);
    field = field.substr(0, field.find('\t'));
    field = text::trim(field);
    if (!field.empty()) names.emplace_back(field);
  }
  return names;
}

std::vector<std::string> list_audio_sources(std::chrono::milliseconds limit) {
  quillory_base::proc::Command cmd("pactl");
  cmd.args({"list", "short", "sources"});
  return parse_audio_sources(process::run_for_output(std::move(cmd), limit));
}

void install_audio_source_commands(commands::Dispatcher& d) {
  d.set_async("list_audio_sources", [](Call) -> Async {
    auto job = [] { return list_audio_sources(); };
    auto names = co_await quillory_base::rt::spawn_blocking(std::move(job));
    co_return commands::ok(names);
  });
}

}  // namespace quillory::utility_commands
