#include "app/utility_commands/utility_commands.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "app/netwatch/netwatch.h"
#include "app/process/encoders.h"
#include "app/process/probe.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/text/text.h"
#include "core/pipeline/types.h"

namespace quillory::utility_commands {

namespace discovery = quillory_core::discovery;
namespace text = quillory_base::text;

std::vector<events::LanDevice> discovered_devices(const std::vector<discovery::DiscoveredPeer>& peers,
                                                  const std::optional<discovery::Pubkey>& own_key) {
  std::map<discovery::Pubkey, const discovery::DiscoveredPeer*> by_key;
  for (const auto& p : peers) {
    if (own_key && *own_key == p.pubkey) continue;
    auto [it, fresh] = by_key.try_emplace(p.pubkey, &p);
    if (!fresh && p.last_seen > it->second->last_seen) it->second = &p;
  }
  std::vector<std::pair<std::string, events::LanDevice>> rows;
  for (const auto& [key, p] : by_key) {
    events::LanDevice d{
        .id = p->id ? p->id->grouped() : std::string(),
        .has_id = p->id.has_value(),
        .name = p->name,
        .addr = p->addr.address().to_string() + ":" + std::to_string(p->addr.port()),
        .platform = p->platform,
    };
    rows.emplace_back(text::to_lower(p->name), std::move(d));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<events::LanDevice> out;
  for (auto& [k, d] : rows) out.push_back(std::move(d));
  return out;
}

std::vector<events::LanDevice> lan_devices(state::AppState& state) {
  std::shared_ptr<discovery::Discovery> d;
  {
    std::lock_guard lock(state.discovery_mu);
    d = state.discovery;
  }
  if (!d) return {};
  std::optional<discovery::Pubkey> own;
  {
    std::lock_guard lock(state.node_mu);
    if (state.node) own = state.node->identity().public_key;
  }
  return discovered_devices(d->peers(), own);
}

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

std::vector<std::string> encoder_families(std::string_view encoders_text, const std::vector<std::string>& gst_families) {
  std::vector<std::string> names;
  for (auto e : quillory_core::pipeline::detect(encoders_text)) names.emplace_back(quillory_core::pipeline::wire_id(e));
  for (const auto& f : gst_families)
    if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
  return names;
}

std::vector<std::string> available_encoders(const std::string& ffmpeg, const std::vector<std::string>& gst_families,
                                            std::chrono::milliseconds limit) {
  return encoder_families(process::encoders_text(ffmpeg, limit), gst_families);
}

void ui_log(std::string_view window, std::string_view level, std::string_view msg) {
  const auto kept = text::truncate_scalars(msg, kUiLogMaxChars);
  auto log = quillory_base::log::get("quillory_app::commands");
  const auto lvl = level == "error" ? spdlog::level::warn : spdlog::level::info;
  log->log(lvl, "ui: {} window={}", kept, window);
}

bool default_ui_hwaccel(const std::filesystem::path& compatible) {
  std::ifstream in(compatible, std::ios::binary);
  if (in) {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("rk3588") != std::string::npos) return false;
  }
  return std::getenv("QUILLORY_SOFTWARE_GL") == nullptr;
}

std::string local_ip() {
  namespace ip = boost::asio::ip;
  // Any routable public address will do.
  static const ip::udp::endpoint kProbeTarget(ip::make_address_v4("192.0.2.1"), 80);
  const auto local = netwatch::route_address(ip::address_v4::any(), kProbeTarget);
  return local ? local->to_string() : std::string();
}

std::optional<std::string> emulation_error(const std::map<std::string, std::string>& map) {
  // "xbox" is what the web UI sends; "xbox360" is kept for older callers.
  static constexpr std::string_view kTargets[] = {"auto", "xbox", "xbox360", "ds4"};
  for (const auto& [uuid, target] : map) {
    if (std::find(std::begin(kTargets), std::end(kTargets), target) == std::end(kTargets))
      return fmt::format("unknown variant `{}`, expected one of `auto`, `xbox`, `xbox360`, `ds4`", target);
  }
  return std::nullopt;
}

std::string no_permission(std::string_view kind) { return fmt::format("no {} permission on this platform", kind); }

}  // namespace quillory::utility_commands
