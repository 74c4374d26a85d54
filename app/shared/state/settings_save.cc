#include "app/shared/state/settings_save.h"

#include <memory>
#include <mutex>

#include "base/rt/runtime.h"
#include "base/text/text.h"

namespace quillory::state {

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
  const auto followers = state.settings_followers.current();
  if (followers.account) followers.account(*flag);
  if (followers.port_mapping) co_await followers.port_mapping(state, std::move(targets));
  co_return saved;
}

}  // namespace quillory::state
