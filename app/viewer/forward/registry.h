#pragma once

// The port forwards running in this app, keyed "<deviceId>/<service>" (the
// account's device id and the tunnel id on that device), each with its
// status, connection count, local port on 127.0.0.1 and the listener task
// that serves it; and forwards.json, which remembers each key's local port
// across runs so a program or bookmark on this computer keeps its address.
//
//   auto status = std::make_shared<forward::Status>();                  // "connecting"
//   forward::set_status(env, *status, "error", "Connection denied.");   // emits "forwards-changed"
//   json::Value list = forward::list_view(forwards);                    // {"forwards": [ … ]}
//   if (auto port = forwards.saved_port(env, key)) …;   // forward::Forwards (forward.h)
//   forwards.save_port(env, key, 8123);
//
// The registry is a Forwards' (forward.h), kept by the app's forwards feature
// or a test, and lives in memory only: after a restart no forward runs and
// only the remembered ports survive. Entries of forwards.json are never removed.
// Any local user can reach an open forward's port: the listener is bound to
// 127.0.0.1, which every account of this computer shares.
//
// Lock order: Registry::mu, then one Status::mu (list_view); set_status takes
// a Status::mu alone, and no code takes Registry::mu while it holds one. The
// ports file has its own leaf mutex, kept by the Forwards. No lock is held across a wait, an emit
// or a child's start.
// Log target quillory_app::forward.
// Thread-safety: every function from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/account/account.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::forward {

// The name of the remembered ports' file beside config.json.
inline constexpr std::string_view kPortsFile = "forwards.json";
// A stored label keeps at most this many characters.
inline constexpr std::size_t kMaxLabelChars = 80;

// What the forwards reach outside themselves.
struct Env {
  state::AppState* state = nullptr;
  // UI events (name, JSON payload), to every window. Empty: none.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // forwards.json; empty: state::app_file(kPortsFile).
  std::filesystem::path ports_file;
  // The saved peer passwords and the pinned host keys; empty: the app's own files.
  std::filesystem::path passwords;
  std::filesystem::path known_peers;
};

// A forward's state, shared by its registry entry and its listener task.
struct StatusValue {
  std::string state = "connecting";  // "connecting", "direct", "relay", "idle" or "error"
  std::optional<std::string> error;  // with "error" only
  bool operator==(const StatusValue&) const = default;
};
struct Status {
  std::mutex mu;  // guards value; a leaf lock below Registry::mu
  StatusValue value;
  StatusValue get() {
    std::lock_guard lock(mu);
    return value;
  }
};

// Open forwarded connections of a forward, kept by its session's events.
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One running forward.
struct Fwd {
  std::string device_id;
  std::string device_name;
  std::string service;
  std::string label;
  std::shared_ptr<Status> status;
  Counter connections;
  // The listener task; dropping the entry cancels it, which closes the
  // listener and ends the forward's session.
  quillory_base::rt::Task<void> task;
  std::uint16_t port = 0;
};

struct Registry {
  std::mutex mu;  // guards entries; held for look-ups, inserts, removals and the list only
  std::map<std::string, Fwd> entries;
};

class Forwards;

// "<device_id>/<service>".
std::string forward_key(std::string_view device_id, std::string_view service);
// `label` without control characters (U+0000–U+001F, U+007F–U+009F), cut
// after its kMaxLabelChars-th remaining character.
std::string stored_label(std::string_view label);

// Replaces the status's state and error, then emits "forwards-changed" (null).
void set_status(const Env& env, Status& status, std::string state, std::optional<std::string> error = std::nullopt);

// The UI's object of one forward: key, device_id, device_name, service,
// label, port, url ("http://localhost:<port>"), status, error (null outside
// "error"), connections.
json::Value view_of(const std::string& key, const Fwd& fwd);
// The functions below work on the registry of `forwards`.
// {"forwards": [views]}, sorted stably by the UTF-8 bytes of the labels.
json::Value list_view(Forwards& forwards);

// Registers `fwd` under `key`, replacing (and stopping) an entry there.
void insert(Forwards& forwards, std::string key, Fwd fwd);
// Whether `key` runs.
bool contains(Forwards& forwards, const std::string& key);
// Removes `key`'s entry, if any, emits "forwards-changed" (null) either way
// and gives list_view.
json::Value stop(Forwards& forwards, const Env& env, const std::string& key);
// stop, and once the forward's listener task has ended: its port is closed
// when the list comes back.
boost::asio::awaitable<json::Value> stop_and_wait(Forwards& forwards, const Env& env, const std::string& key);
// Starts `xdg-open http://localhost:<port>` for `key`'s forward, not waited
// for: nothing, the text of "forward.gone" for an unknown key, or the
// system's reason when the program cannot start.
std::expected<void, account::CmdError> open(Forwards& forwards, const std::string& key);
// Stops every forward (the account's sign-out; it emits the event itself).
void clear(Forwards& forwards);

}  // namespace quillory::forward
