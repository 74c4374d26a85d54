#pragma once

// The app's one shared state record. Built once at start, before any window
// or task exists, and kept for the whole run; command bodies get it from the
// dispatcher, tasks copy out the members they need.
//
//   std::shared_ptr<Node> node;
//   { std::lock_guard lock(state.node_mu); node = state.node; }   // copy, unlock, then wait
//
// Thread-safety: every member has its own mutex or is atomic. None is held
// across a wait: lock one, copy or replace, unlock.
//
// Lock order: save_mu → config_mu (the settings save, state::save_config,
// holds save_mu across the whole save and takes config_mu inside it). Apart
// from that pair no code holds two of these mutexes at once; every other
// mutex here is a leaf.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state/session_password.h"
#include "app/state/stream_cfg.h"
#include "base/rt/sync.h"
#include "core/config.h"
#include "core/connection/node.h"
#include "core/discovery/discovery.h"
#include "core/portmap/portmap.h"

namespace quillory::state {

// The host user's answer to one connection request.
struct AuthDecision {
  bool allowed = false;
  bool view_only = false;
  bool operator==(const AuthDecision&) const = default;
};

struct AppState {
  // The UDP node while the host is online.
  std::mutex node_mu;
  std::shared_ptr<quillory_core::connection::node::Node> node;  // guarded by node_mu

  std::mutex config_mu;  // after save_mu when both are held
  quillory_core::config::Config config = quillory_core::config::Config::defaults();  // guarded by config_mu

  // The LAN beacon, once LAN discovery runs.
  std::mutex discovery_mu;
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;  // guarded by discovery_mu

  // The port-mapping task while it runs.
  std::mutex port_mapper_mu;
  std::optional<quillory_core::portmap::PortMap> port_mapper;  // guarded by port_mapper_mu
  // Set once the network watch that refreshes the mapping runs (it runs once
  // per state, from the first start on).
  std::atomic<bool> port_map_watching{false};

  std::mutex stream_cfg_mu;
  StreamCfg stream_cfg;  // guarded by stream_cfg_mu

  // The host's session password ("" until the host goes online).
  SessionPassword one_time_password;

  std::mutex approvals_mu;
  // Request number to the reply channel the host's admission code waits on.
  std::map<std::uint64_t, quillory_base::rt::OneshotSender<AuthDecision>> approvals;  // guarded by approvals_mu

  // Controller ids in the user's order, and the emulated pad per controller
  // id; in memory only.
  std::mutex controller_order_mu;
  std::vector<std::string> controller_order;  // guarded by controller_order_mu
  std::mutex controller_emulation_mu;
  std::map<std::string, std::string> controller_emulation;  // guarded by controller_emulation_mu

  // The node's UDP port while online; 0 offline.
  std::atomic<std::uint16_t> published_port{0};

  // The inverse of the tray switch: true means closing the main window really
  // closes it; false (the start value) keeps the app in the tray.
  std::atomic<bool> quit_on_close{false};

  // Held across a whole settings save (memory update and file write), so the
  // file never ends older than the settings in memory. Taken before
  // config_mu, never while holding it.
  std::mutex save_mu;
};

}  // namespace quillory::state
