#include "desktop_helper/unix/host/ctx.h"

#include "base/overload.h"

namespace quillory_desktop_helper::unix::host {

std::string trust_text(const Trust& trust) {
  return std::visit(quillory_base::Overload{
                        [](const TrustNo&) { return std::string("no"); },
                        [](const TrustAccount&) { return std::string("account"); },
                        [](const TrustMember& m) { return std::string(m.view_only ? "member (view only)" : "member"); },
                    },
                    trust);
}

std::string error_text(const ApiError& error) {
  return std::visit(quillory_base::Overload{
                        [](const ApiRemoved&) { return std::string("the account does not know this machine"); },
                        [](const ApiFailed& f) { return f.text; },
                    },
                    error);
}

Trust TrustCache::recent(const PeerKey& peer) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return TrustNo{};
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.second);
  if (age >= kMaxAge) return TrustNo{};
  return it->second.first;
}

void TrustCache::remember(const PeerKey& peer, const Trust& trust) {
  if (std::holds_alternative<TrustNo>(trust)) return;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(peer, std::pair{trust, clock_.now()});
}

}  // namespace quillory_desktop_helper::unix::host
