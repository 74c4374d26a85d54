#pragma once

// What a connection this app makes on its own (a terminal-only session, a
// port forward's session) takes from the app's state, and the connect with it.
//
//   connect::Reach reach = connect::reach_of(state);
//   if (!reach.node) return offline();
//   auto c = co_await connect::connect_with(std::move(reach), known_peers, "123 456 789");
//
// Thread-safety: reach_of from any thread; it takes AppState's node,
// discovery and configuration locks one at a time and holds none past it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/connect/connect.h"

namespace quillory::connect {

struct Reach {
  std::shared_ptr<quillory_core::connection::node::Node> node;  // none while offline
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;
  std::string relay;
  quillory_core::config::NetworkMode mode{};
  // The writers' lock of the pins (the state's known_peers_mu), which
  // outlives every connect.
  std::mutex* pin_writers = nullptr;
  // The state's account (account::of), which outlives every connect too.
  account::Account* account = nullptr;
};

Reach reach_of(state::AppState& st);

// connect_target with `reach` (made by reach_of); `known_peers` empty: the
// app's own file.
boost::asio::awaitable<ConnectResult> connect_with(Reach reach, std::filesystem::path known_peers, std::string target);

}  // namespace quillory::connect
