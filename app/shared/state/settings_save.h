#pragma once

// The settings save of the web UI's `set_config`: the held configuration is
// replaced (keeping the relay and its keys), written to config.json, and the
// account and the port-mapping task follow the new settings. Those two belong
// to other areas, which install their follow-up here once at start-up
// (account::init, host::port_map::follow_settings); one not installed is
// skipped.
//
//   state::follow_settings_in_account(account::config_changed);   // once, at start-up
//   auto saved = co_await state::set_config(state, std::move(next), state::app_file("config.json"));
//   if (!saved) co_return commands::fail(saved.error());
//
// Locks: AppState::save_mu, then AppState::config_mu inside it (the order
// written at AppState). The followers sit under a leaf lock of their own,
// held only to install or copy them.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "core/config.h"
#include "core/portmap/round.h"

namespace quillory::state {

// Replaces the held configuration with `next` (keeping the held relay and
// relay keys, and the held members the record does not know where `next`
// names none of that name) and saves it to `path`. Returns the system error text of a
// failed save; memory keeps the new settings then. Sets `*name_changed` when
// the trimmed device name differs. Blocking (file work); saves are
// serialised so the file never ends older than the settings in memory.
std::expected<void, std::string> save_config(AppState& state, quillory_core::config::Config next,
                                             const std::filesystem::path& path, bool* name_changed = nullptr);

// The account's follow-up of a saved settings change: told whether the
// device name changed. Returns at once.
using AccountFollower = std::function<void(bool name_changed)>;
// The port-mapping task's switch to the saved settings, towards `targets`.
using PortMappingFollower =
    std::function<boost::asio::awaitable<void>(AppState& state, quillory_core::portmap::Targets targets)>;

// Install (or replace) the follow-ups set_config runs after a save; any thread.
void follow_settings_in_account(AccountFollower follower);
void follow_settings_in_port_mapping(PortMappingFollower follower);

// The whole `set_config`: save_config on the blocking pool, then the account
// is told and the port-mapping task switched to match, through the installed
// followers. `targets` is for tests.
boost::asio::awaitable<std::expected<void, std::string>> set_config(
    AppState& state, quillory_core::config::Config next, std::filesystem::path path,
    quillory_core::portmap::Targets targets = quillory_core::portmap::Targets::standard());

}  // namespace quillory::state
