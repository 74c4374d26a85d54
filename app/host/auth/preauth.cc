#include "app/host/auth/preauth.h"

#include <algorithm>

#include "app/shared/state/state.h"

namespace quillory::auth::preauth {

Table::Table(rt::Clock& clock) : clock_(clock) {}

std::optional<bool> Table::check(const PeerKey& key, rt::CountedMutex& connections_mu,
                                 const std::map<std::uint64_t, state::ConnInfo>& connections) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  std::optional<bool> answer;
  if (auto it = sessions_.find(key); it != sessions_.end() && !it->second.empty()) {
    bool view_only = false;
    for (const auto& [sid, stored] : it->second) {
      bool flag = stored;
      {
        std::lock_guard conn_lock(connections_mu);
        if (auto c = connections.find(sid); c != connections.end()) flag = c->second.view_only;
      }
      view_only = view_only || flag;
    }
    answer = view_only;
  }
  if (auto it = approvals_.find(key); it != approvals_.end()) {
    const auto age =
        std::chrono::floor<std::chrono::seconds>(std::max(now - it->second.at, rt::Clock::duration::zero()));
    if (age < kApprovalLifetime) answer = answer.value_or(false) || it->second.view_only;
  }
  return answer;
}

std::optional<bool> Table::check(const PeerKey& key, state::AppState& state) {
  return check(key, state.connections_mu, state.connections);
}

void Table::record(const PeerKey& key, std::uint64_t sid, bool view_only) { sessions_[key][sid] = view_only; }

void Table::join(const PeerKey& key, std::uint64_t sid, bool view_only) {
  std::lock_guard lock(mu_);
  record(key, sid, view_only);
}

void Table::approve(const PeerKey& key, std::uint64_t sid, bool view_only) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  record(key, sid, view_only);
  approvals_.insert_or_assign(key, Approval{.at = now, .view_only = view_only});
}

void Table::leave(const PeerKey& key, std::uint64_t sid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.erase(sid);
  if (it->second.empty()) sessions_.erase(it);
}

std::map<PeerKey, Table::Sessions>::iterator Table::find_holder(std::uint64_t sid) {
  return std::ranges::find_if(sessions_, [sid](const auto& entry) { return entry.second.contains(sid); });
}

void Table::revoke(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  auto it = find_holder(sid);
  if (it == sessions_.end()) return;
  approvals_.erase(it->first);
  sessions_.erase(it);
}

void Table::restrict(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  auto it = find_holder(sid);
  if (it == sessions_.end()) return;
  approvals_.erase(it->first);
  it->second[sid] = true;
}

void Table::clear_all() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  approvals_.clear();
}

}  // namespace quillory::auth::preauth
