#pragma once

// The app's one shared state record. Built once at start, before any window
// or task exists, and kept for the whole run; command bodies get it from the
// dispatcher, tasks keep a pointer to it and copy out the members they need.
//
//   std::shared_ptr<Node> node;
//   { std::lock_guard lock(state.node_mu); node = state.node; }   // copy, unlock, then wait
//
//   auto old = state::replace(state.host_loop_mu, state.host_loop, std::optional(std::move(task)));
//   // `old` (the loop held before) is aborted when it goes, after the unlock
//   auto tasks = state::take(state.owned_tasks_mu, state.owned_tasks);
//
//   const std::uint64_t id = state::take_id(state.next_play_id);   // 0, 1, 2, … never reused
//
// Thread-safety: every member has its own mutex or is atomic; there is no
// lock over the record. The member mutexes are rt::CountedMutex and follow
// one rule, checked at run time in debug builds and in every test program
// (base/rt/counted_mutex.h): a thread holds at most one of them at a time,
// and none across a suspension point (lock one, copy or replace, unlock, then
// wait). So there is no lock order between members. Values whose destructor
// does work (tasks abort, children are killed) leave their slot under the
// lock and are destroyed after the unlock (replace, take, take_entry).
//
// save_mu is not a member lock: it serialises whole settings saves on the
// blocking pool (state::save_config) and is held across the file write, never
// across a co_await. It is a plain std::mutex; config_mu, taken inside it, is
// the only lock taken while it is held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/shared/file_send/send.h"
#include "app/shared/files/save.h"
#include "app/shared/files/spool.h"
#include "app/shared/inventory/inventory.h"
#include "app/shared/machine/service.h"
#include "app/shared/netwatch/netwatch.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/state/app_file.h"
#include "app/shared/state/conn_info.h"
#include "app/shared/state/first_inputs.h"
#include "app/shared/state/local_caps.h"
#include "app/shared/state/monitor_debounce.h"
#include "app/shared/state/play_session.h"
#include "app/shared/state/session_password.h"
#include "app/shared/state/settings_followers.h"
#include "app/shared/state/stream_cfg.h"
#include "base/rt/channel.h"
#include "base/rt/counted_mutex.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/config.h"
#include "core/connection/node.h"
#include "core/discovery/discovery.h"
#include "core/portmap/portmap.h"
#include "core/service/data_msg.h"

namespace quillory::account {
class Account;
}
namespace quillory::audit_watch {
class Watch;
}

namespace quillory::state {

using quillory_base::rt::CountedMutex;

// A spawned task's handle; dropping it aborts the task.
using OwnedTask = quillory_base::rt::Task<>;

// The host user's answer to one connection request.
struct AuthDecision {
  bool allowed = false;
  bool view_only = false;
  bool operator==(const AuthDecision&) const = default;
};

// The stop signal of one incoming session; sending (or dropping) `stop` ends it.
struct SessionStop {
  std::string peer;
  quillory_base::rt::OneshotSender<std::monostate> stop;
};

// The data path to one connected viewer.
struct SessionOutbox {
  std::string peer;
  quillory_base::rt::Sender<wire::DataMsg> tx;  // bounded
};

// What a viewer told about itself: its PeerName and, as a data URL, its Avatar.
struct PeerProfile {
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  bool operator==(const PeerProfile&) const = default;
};

// One chat line of the host side.
struct ChatLine {
  std::string peer;
  std::string text;
  bool sent = false;  // true: this side sent it; false: received from the viewer
  bool operator==(const ChatLine&) const = default;
};

// Lines chat_history keeps; each writer drops the oldest beyond it.
inline constexpr std::size_t kChatHistoryLimit = 500;

struct AppState {
  // The UDP node while the host is online.
  CountedMutex node_mu;
  std::shared_ptr<quillory_core::connection::node::Node> node;  // guarded by node_mu

  CountedMutex config_mu;  // also taken inside save_mu (see the top of this file)
  quillory_core::config::Config config = quillory_core::config::Config::defaults();  // guarded by config_mu

  // The LAN beacon, once LAN discovery runs.
  CountedMutex discovery_mu;
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;  // guarded by discovery_mu
  // Why the last start of the beacon failed; empty while it runs or before
  // the first going online. Guarded by discovery_mu.
  std::string discovery_error;

  // The port-mapping task while it runs.
  CountedMutex port_mapper_mu;
  std::optional<quillory_core::portmap::PortMap> port_mapper;  // guarded by port_mapper_mu
  // Set once the network watch that refreshes the mapping runs (it runs once
  // per state, from the first start on).
  std::atomic<bool> port_map_watching{false};

  // The network watch that long-lived links and the port mapping follow:
  // its thread starts with the first subscriber and ends in the "network
  // watch" feature's stop (or with the state). It locks itself.
  netwatch::Watch network_watch;

  CountedMutex stream_cfg_mu;
  StreamCfg stream_cfg;  // guarded by stream_cfg_mu

  // The start-up capability probe's result: empty until it has finished,
  // then replaced whole by it (caps::spawn_startup_probe) and only read.
  CountedMutex caps_mu;
  std::optional<LocalCaps> caps;  // guarded by caps_mu

  // The machine inventory the device reports last read in time, which a
  // report whose read runs late sends instead (inventory::report); its own
  // plain mutex is inside, a leaf held only to copy the value.
  inventory::Last inventory;
  // Where those reads look: the machine itself unless a test harness names
  // a fixture tree before the app runs; only read after that.
  inventory::System inventory_system;

  // The lease of quillory-service's machine identity, with the app's own
  // identity.key beside it; the device key of machine::secret. It locks
  // itself; its watch thread (started by the set-up) ends with this state.
  machine::Service machine{[] { return app_file("identity.key"); }, machine::service::client_backend()};

  // The routes of the acknowledgements of this app's outgoing transfers and
  // the files it sent, remembered for resends: one for the hosted sessions
  // and the plays, whose handlers hand their answers to it. Its tables lock
  // themselves.
  file_send::Service file_sends;

  // The app's private temporary directory (SDP files and sockets of the
  // players, grabs, thumbnails, pull folders): one for the app's whole life,
  // so its sweep of old files runs once per run. It locks itself.
  ::quillory::private_tmp::PrivateTmp private_tmp{quillory_base::rt::system_clock()};

  // What follows a saved settings change (state::set_config), installed by
  // the account and the host at start-up; it locks itself.
  SettingsFollowers settings_followers;

  // The audit watch's book of the live hosted and viewed sessions, which
  // reads this state's connections and peer names: the app's owners keep it
  // (it writes to the account's audit queue, which reads this state) beside
  // this state and past the shell whose listeners reach it. None in a
  // program or test that keeps no audit trail; callers then record nothing.
  audit_watch::Watch* audit_watch = nullptr;
  // The app's account, which code holding only this state reaches through
  // account::of: it outlives this state and whatever reaches it through this
  // state. None in a program or test that gave this state none; account::of
  // then fails.
  account::Account* account = nullptr;

  // The budgets of every spool of incoming file transfers, the hosted
  // sessions' and the plays' together (files::DiskChunks); atomics.
  files::SpoolBudgets spool_budgets;
  // The permits of their saves and clipboard hand-overs, the hosted
  // sessions' and the plays' together (files::receive::InboxEnv::saves).
  files::SaveLimiter saves;

  // The plays whose first input was logged (util::log_first_input); it
  // locks itself.
  FirstInputs first_inputs;

  // The debounce of the plays' monitor switches; it locks itself.
  MonitorDebounce monitor_debounce;

  // The host's session password ("" until the host goes online); its own
  // counted mutex is inside.
  SessionPassword one_time_password;

  // The viewer's running plays by play id (ids from next_play_id).
  CountedMutex plays_mu;
  std::map<std::uint64_t, PlaySession> plays;  // guarded by plays_mu
  std::atomic<std::uint64_t> next_play_id{0};

  // The plays' session loops while they run (play::spawn_session_loop); the
  // end of the app waits for them once it has stopped the plays, as each
  // says Bye on its way out.
  CountedMutex play_loops_mu;
  std::vector<OwnedTask> play_loops;  // guarded by play_loops_mu

  // Renderers parked for reuse, oldest first (play/resident.h).
  CountedMutex resident_mu;
  std::vector<ResidentRender> resident;  // guarded by resident_mu
  // The plays' tasks that outlive the call that starts them: the stops of
  // renderers let go (play/resident.h), the external players' statistics
  // (native_view/mpv_stats.h) and the encoder switches' blinks. Added to from
  // any thread; the end of the plays stops it once the plays and the parked
  // renderers are gone. After the tables its tasks read. Tasks are started
  // on their own executors and adopted (the set has none to spawn on).
  quillory_base::rt::SharedTaskSet play_tasks{boost::asio::any_io_executor{}};

  CountedMutex approvals_mu;
  // Request number to the reply channel the host's admission code waits on.
  std::map<std::uint64_t, quillory_base::rt::OneshotSender<AuthDecision>> approvals;  // guarded by approvals_mu
  std::atomic<std::uint64_t> next_approval_id{0};

  // Password prompts of outgoing connections: prompt id to the reply (none:
  // no password given).
  CountedMutex password_prompts_mu;
  std::map<std::uint64_t, quillory_base::rt::OneshotSender<std::optional<std::string>>>
      password_prompts;  // guarded by password_prompts_mu
  std::atomic<std::uint64_t> next_password_prompt_id{0};

  // Incoming sessions by sid: their stop signals and their data paths. Both
  // live exactly as long as their session.
  CountedMutex disconnects_mu;
  std::map<std::uint64_t, SessionStop> disconnects;  // guarded by disconnects_mu
  CountedMutex session_senders_mu;
  std::map<std::uint64_t, SessionOutbox> session_senders;  // guarded by session_senders_mu
  // The next sid (host::next_ui_sid): one for every offered session of this
  // app, admitted or not, from 1.
  std::atomic<std::uint64_t> next_sid{1};

  // The incoming-session loop while the host is online.
  CountedMutex host_loop_mu;
  std::optional<OwnedTask> host_loop;  // guarded by host_loop_mu
  // The online host's session tasks and helpers; drained when it stops.
  CountedMutex owned_tasks_mu;
  std::vector<OwnedTask> owned_tasks;  // guarded by owned_tasks_mu
  // Serialises the host's going online and offline (host::go_online and
  // host::go_offline, one permit): each runs its steps without another's
  // stores in between.
  quillory_base::rt::Semaphore online_lock{1};
  // A restart of this computer is under way (host_restart::Runner::busy):
  // one mark for every session of this host and the agent.
  std::atomic<bool> restart_busy{false};

  // The incoming connections by sid, from admission to teardown.
  CountedMutex connections_mu;
  std::map<std::uint64_t, ConnInfo> connections;  // guarded by connections_mu

  // By peer label: what each viewer told about itself, and the device id it reported.
  CountedMutex peer_profiles_mu;
  std::map<std::string, PeerProfile> peer_profiles;  // guarded by peer_profiles_mu
  CountedMutex peer_ids_mu;
  std::map<std::string, std::string> peer_ids;  // guarded by peer_ids_mu

  // The host side's chat lines, oldest first, at most kChatHistoryLimit.
  CountedMutex chat_history_mu;
  std::deque<ChatLine> chat_history;  // guarded by chat_history_mu

  // Controller ids in the user's order, and the emulated pad per controller
  // id; in memory only.
  CountedMutex controller_order_mu;
  std::vector<std::string> controller_order;  // guarded by controller_order_mu
  CountedMutex controller_emulation_mu;
  std::map<std::string, std::string> controller_emulation;  // guarded by controller_emulation_mu

  // Play id of the pane that has the input focus (swapped).
  std::atomic<std::uint64_t> active_play{0};
  // Session panes of the main window; never below 1.
  std::atomic<std::size_t> pane_count{1};

  // The node's UDP port while online; 0 offline.
  std::atomic<std::uint16_t> published_port{0};
  // The port the node last bound in this run (kept offline), tried again when
  // the configuration names none; 0 before the first bind.
  std::atomic<std::uint16_t> remembered_port{0};

  // The inverse of the tray switch: true means closing the main window really
  // closes it; false (the start value) keeps the app in the tray.
  std::atomic<bool> quit_on_close{false};

  // Held across a whole settings save (memory update and file write), so the
  // file never ends older than the settings in memory. Taken before
  // config_mu, never while holding it; not counted (see the top of this file).
  std::mutex save_mu;

  // Held across one replacement of a play's renderer by the rotated one
  // (native_view::render::apply_vidsink_rotation), so the replacements of all
  // plays run one at a time; plays_mu is taken inside it, it never under
  // plays_mu. Not counted: like save_mu, held across blocking work.
  std::mutex render_replace_mu;

  // Held by the writers of adapt-memory.json (play::adapt_memory::remember)
  // from the load to the end of the write, so plays at once keep each
  // other's entries. A leaf, not counted: held across the file's I/O.
  std::mutex adapt_memory_mu;

  // The same for the pinned peer keys' known_peers.json (connect::pin_peer_key,
  // connect::forget_peer_key): concurrent pins keep each other's entries.
  std::mutex known_peers_mu;

  // Serialises every access to peer_passwords.json (peer_passwords::…), from
  // the read to the end of the write. A leaf, not counted: held across the
  // file's I/O.
  std::mutex peer_passwords_mu;
};

// Takes the next id of `counter` (next_play_id, next_approval_id,
// next_password_prompt_id, next_sid): its value before one atomic
// fetch-and-add, so the first id is the counter's start (0, for next_sid 1)
// and no id comes twice in a run.
inline std::uint64_t take_id(std::atomic<std::uint64_t>& counter) { return counter.fetch_add(1); }

// Puts `next` into `slot` under `mu` and returns what the slot held. The
// returned value dies with the caller's copy, after the unlock, so its
// destructor (aborting a task, killing a child) never runs under the lock;
// that holds also when the result is discarded.
template <class T>
T replace(CountedMutex& mu, T& slot, T next) {
  std::lock_guard lock(mu);
  std::swap(slot, next);
  return next;
}

// Empties `slot` (a default T) under `mu` and returns what it held, as replace.
template <class T>
T take(CountedMutex& mu, T& slot) {
  return replace(mu, slot, T{});
}

// Removes the entry for `key` from `map` under `mu` and returns it (none when
// there was none), to be destroyed after the unlock as with replace.
template <class Map>
std::optional<typename Map::mapped_type> take_entry(CountedMutex& mu, Map& map, const typename Map::key_type& key) {
  std::lock_guard lock(mu);
  auto node = map.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Appends `line` to chat_history, dropping the oldest lines beyond
// kChatHistoryLimit (they are destroyed after the unlock).
void append_chat(AppState& state, ChatLine line);

}  // namespace quillory::state
