#include "app/host_utils/host_utils.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "app/process/encoders.h"
#include "app/process/probe.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "core/pipeline/types.h"

namespace quillory::host_utils {

namespace discovery = quillory_core::discovery;
namespace text = quillory_base::text;

HostState& host_state() {
  static HostState* state = new HostState();  // lives as long as the process
  return *state;
}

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

std::vector<events::LanDevice> lan_devices(HostState& host) {
  std::shared_ptr<discovery::Discovery> d;
  {
    std::lock_guard lock(host.discovery_mu);
    d = host.discovery;
  }
  if (!d) return {};
  std::optional<discovery::Pubkey> own;
  {
    std::lock_guard lock(host.own_key_mu);
    own = host.own_key;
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

std::string run_for_output(quillory_base::proc::Command cmd, std::chrono::milliseconds limit) {
  using quillory_base::proc::Stdio;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  cmd.stdin_from(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Null);
  auto owned = process::OwnedChild::spawn(cmd);
  if (!owned) return "";
  auto out = owned->get().take_stdout();
  process::probe::Pending pending(std::move(*owned));  // killed and reaped if we give up
  std::string bytes;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{.fd = out.get(), .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto status = process::probe::wait(pending, deadline, process::kProbeInterval);
  if (!status || !*status) return "";
  return text::from_utf8_lossy(bytes);
}

std::vector<std::string> list_audio_sources(std::chrono::milliseconds limit) {
  quillory_base::proc::Command cmd("pactl");
  cmd.args({"list", "short", "sources"});
  return parse_audio_sources(run_for_output(std::move(cmd), limit));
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
  quillory_base::proc::Command cmd(ffmpeg);
  cmd.args({"-hide_banner", "-encoders"});
  return encoder_families(run_for_output(std::move(cmd), limit), gst_families);
}

void ui_log(std::string_view window, std::string_view level, std::string_view msg) {
  const auto kept = text::truncate_scalars(msg, kUiLogMaxChars);
  auto log = quillory_base::log::get("quillory_app::commands");
  const auto lvl = level == "error" ? spdlog::level::warn : spdlog::level::info;
  log->log(lvl, "ui: {} window={}", kept, window);
}

std::expected<void, std::string> set_config(lifecycle::AppState& state, HostState& host,
                                            quillory_core::config::Config next, const std::filesystem::path& path,
                                            bool* name_changed) {
  std::lock_guard saving(host.save_mu);
  bool changed = false;
  {
    std::lock_guard lock(state.config_mu);
    next.relay = state.config.relay;
    next.relay_keys = state.config.relay_keys;
    changed = text::trim(state.config.device_name) != text::trim(next.device_name);
    state.config = next;
  }
  if (name_changed) *name_changed = changed;
  if (auto saved = next.save(path); !saved) return std::unexpected(saved.error().message());
  return {};
}

std::optional<AutoConnectView> auto_connect_target(const std::filesystem::path& config_path,
                                                   const std::optional<lifecycle::AutoConnect>& recorded) {
  const auto marker = config_path.parent_path() / ".skip-autoconnect";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) {
    std::filesystem::remove(marker, ec);
    return std::nullopt;
  }
  if (!recorded) return std::nullopt;
  return AutoConnectView{.id = recorded->id, .pw = recorded->pw, .mode = recorded->mode,
                         .nofullscreen = recorded->nofullscreen};
}

}  // namespace quillory::host_utils
