#pragma once

// What follows a saved settings change (state::set_config): the account and
// the port-mapping task. Those belong to other areas, which install their
// follow-up into the state's followers once at start-up (account::init,
// host::port_map::follow_settings); one not installed is skipped.
//
//   state.settings_followers.follow_in_account([&a](bool renamed) { account::config_changed(a, renamed); });
//   const auto now = state.settings_followers.current();   // copies both
//
// Thread-safety: any thread. The one mutex is a leaf, held only to install
// or copy a follower, never while one runs.

#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/portmap/round.h"

namespace quillory::state {

struct AppState;

// The account's follow-up of a saved settings change: told whether the
// device name changed. Returns at once.
using AccountFollower = std::function<void(bool name_changed)>;
// The port-mapping task's switch to the saved settings, towards `targets`.
using PortMappingFollower =
    std::function<boost::asio::awaitable<void>(AppState& state, quillory_core::portmap::Targets targets)>;

class SettingsFollowers {
 public:
  struct Both {
    AccountFollower account;
    PortMappingFollower port_mapping;
  };

  // Install (or replace) a follow-up.
  void follow_in_account(AccountFollower follower) {
    std::lock_guard lock(mu_);
    both_.account = std::move(follower);
  }
  void follow_in_port_mapping(PortMappingFollower follower) {
    std::lock_guard lock(mu_);
    both_.port_mapping = std::move(follower);
  }
  // Copies of the installed follow-ups, to run after the lock is gone.
  Both current() const {
    std::lock_guard lock(mu_);
    return both_;
  }

 private:
  mutable std::mutex mu_;  // leaf
  Both both_;              // guarded by mu_
};

}  // namespace quillory::state
