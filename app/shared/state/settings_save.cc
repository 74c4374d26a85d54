#include "app/shared/state/settings_save.h"

#include <memory>
#include <mutex>

#include "base/rt/runtime.h"
#include "base/text/text.h"

namespace quillory::state {

namespace {

struct Followers {
  std::mutex mu;  // leaf
  AccountFollower account;           // guarded by mu
  PortMappingFollower port_mapping;  // guarded by mu
};

Followers& followers() {
  static Followers f;
  return f;
}

}  // namespace

void follow_settings_in_account(AccountFollower follower) {
  std::lock_guard lock(followers().mu);
  followers().account = std::move(follower);
}

void follow_settings_in_port_mapping(PortMappingFollower follower) {
  std::lock_guard lock(followers().mu);
  followers().port_mapping = std::move(follower);
}

std::expected<void, std::string> save_config(AppState& state, quillory_core::config::Config next,
                                             const std::filesystem::path& path, bool* name_changed) {
  std::lock_guard saving(state.save_mu);
  bool changed = false;
  {
    std::lock_guard lock(state.config_mu);  // inside save_mu: the order written at AppState
    next.relay = state.config.relay;
    next.relay_keys = state.config.relay_keys;
    // Members the record does not know stay unless the page sends them anew.
    auto others = std::move(next.other_members);
    next.other_members = state.config.other_members;
    next.keep_other_members(others);
    changed = quillory_base::text::trim(state.config.device_name) != quillory_base::text::trim(next.device_name);
    state.config = next;
  }
  if (name_changed) *name_changed = changed;
  if (auto saved = next.save(path); !saved) return std::unexpected(saved.error().message());
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> set_config(AppState& state,
                                                                    quillory_core::config::Config next,
                                                                    std::filesystem::path path,
                                                                    quillory_core::portmap::Targets targets) {
  auto flag = std::make_shared<bool>(false);
  AppState* st = &state;
  auto job = [st, flag, next = std::move(next), path = std::move(path)]() mutable {
    return save_config(*st, std::move(next), path, flag.get());
  };
  auto saved = co_await quillory_base::rt::spawn_blocking(std::move(job));
  if (!saved) co_return saved;
  AccountFollower account;
  PortMappingFollower port_mapping;
  {
    std::lock_guard lock(followers().mu);
    account = followers().account;
    port_mapping = followers().port_mapping;
  }
  if (account) account(*flag);
  if (port_mapping) co_await port_mapping(state, std::move(targets));
  co_return saved;
}

}  // namespace quillory::state
