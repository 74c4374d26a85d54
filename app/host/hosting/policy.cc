#include "app/host/hosting/policy.h"

#include <mutex>

#include "app/host/dragdrop/host.h"
#include "app/shared/account/tunnels.h"

namespace quillory::host {

bool can_control(state::AppState& state, std::uint64_t sid) {
  std::lock_guard lock(state.connections_mu);
  const auto it = state.connections.find(sid);
  return it != state.connections.end() && !it->second.view_only;
}

bool can_files(state::AppState& state, std::uint64_t sid) {
  std::lock_guard lock(state.connections_mu);
  const auto it = state.connections.find(sid);
  return it != state.connections.end() && !it->second.view_only && !it->second.no_files;
}

std::expected<void, std::string> clipboard_policy(state::AppState& state, std::uint64_t sid) {
  std::lock_guard lock(state.connections_mu);
  const auto it = state.connections.find(sid);
  if (it == state.connections.end()) return std::unexpected("the session ended");
  if (it->second.view_only) return std::unexpected("view-only session");
  if (it->second.mode == state::ConnMode::Game) return std::unexpected("game mode has no clipboard");
  return {};
}

std::vector<std::string> media_features() {
  std::vector<std::string> out{"mos", "nack", "fec", "fec_rs", "webrtc", "clip"};
  for (auto& f : dragdrop::host_features()) out.push_back(std::move(f));
  return out;
}

void add_forward_feature(account::Account& a, bool guest, std::vector<std::string>& features) {
  if (!guest && account::tunnels::shares_any(a)) features.emplace_back("forward");
}

}  // namespace quillory::host
