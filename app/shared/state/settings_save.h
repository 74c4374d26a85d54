#pragma once

// The settings save of the web UI's `set_config`: the held configuration is
// replaced (keeping the relay and its keys), written to config.json, and the
// account and the port-mapping task follow the new settings through the
// state's settings_followers (settings_followers.h), which those two areas
// fill once at start-up; one not installed is skipped.
//
//   state.settings_followers.follow_in_account([&a](bool renamed) { account::config_changed(a, renamed); });
//   auto saved = co_await state::set_config(state, std::move(next), state::app_file("config.json"));
//   if (!saved) co_return commands::fail(saved.error());
//
// Locks: AppState::save_mu, then AppState::config_mu inside it (the order
// written at AppState). The followers are copied out of their leaf lock
// before they run.

#include <expected>
#include <filesystem>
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

// The whole `set_config`: save_config on the blocking pool, then the account
// is told and the port-mapping task switched to match, through the followers
// installed in `state.settings_followers`. `targets` is for tests.
boost::asio::awaitable<std::expected<void, std::string>> set_config(
    AppState& state, quillory_core::config::Config next, std::filesystem::path path,
    quillory_core::portmap::Targets targets = quillory_core::portmap::Targets::standard());

}  // namespace quillory::state
