#pragma once

// The port-mapping task: keeps the node's UDP port mapped on the home router
// for as long as it runs. It makes mapping attempts (round.h), publishes the
// external address to the node as its mapped candidate and as a Status for
// the user interface, renews at half the granted lifetime, retries after
// failures, makes an early attempt on refresh(), and deletes the mapping from
// the router when stopped.
//
//   auto map = portmap::PortMap::spawn(runtime, node);      // node: shared_ptr<MappingNode>
//   status_json(map.status());                               // null until the first mapping
//   map.refresh();                                           // the network changed
//   co_await std::move(map).stop();                          // one deletion, at most 3 s
//
// Dropping a handle that was not stopped aborts the task at its next wait and
// leaves the router's mapping, the node's candidate and the last status.
// Thread-safety: status() and refresh() may be called from any thread; the
// handle itself belongs to one holder (who keeps it under its own lock).

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/portmap/node.h"
#include "core/portmap/round.h"
#include "core/portmap/status.h"

namespace quillory_core::portmap {

// How long stop() waits for the task to delete the mapping and end.
inline constexpr std::chrono::seconds kStopWait{3};
// Limit on the deletion when stopping: a router that is gone must not hold
// the stop for long.
inline constexpr std::chrono::seconds kStopDeleteLimit{2};

class PortMap {
 public:
  // Starts the task for `node` on `ex` (never blocks, no I/O). The task keeps
  // the node only weakly and ends when it is gone. `clock` times every wait of
  // the task and must outlive it. `targets` is for tests; the default finds
  // the gateway in the routing table and searches by SSDP multicast.
  static PortMap spawn(const boost::asio::any_io_executor& ex, const std::shared_ptr<MappingNode>& node,
                       quillory_base::rt::Clock& clock = quillory_base::rt::system_clock(),
                       Targets targets = Targets::standard());
  static PortMap spawn(quillory_base::rt::Runtime& runtime, const std::shared_ptr<MappingNode>& node,
                       quillory_base::rt::Clock& clock = quillory_base::rt::system_clock(),
                       Targets targets = Targets::standard());

  PortMap(PortMap&&) noexcept = default;
  PortMap& operator=(PortMap&&) noexcept = default;
  ~PortMap() = default;  // aborts a task that was not stopped

  // The published mapping; none before the first success, after a failure
  // and after a stop. Never waits for the task.
  std::optional<Status> status() const;

  // Asks for an attempt now (kept as one permit while an attempt runs).
  void refresh();

  // Tells the task to stop and waits up to kStopWait for it to delete the
  // mapping and clear what it published; after that the task finishes alone.
  boost::asio::awaitable<void> stop() &&;

 private:
  PortMap() = default;
  static boost::asio::awaitable<void> stop_owned(PortMap self);

  quillory_base::rt::Clock* clock_ = nullptr;
  // Both keep one permit: a notification given while the task is busy is
  // taken by its next wait.
  std::shared_ptr<quillory_base::rt::Notify> stop_signal_;
  std::shared_ptr<quillory_base::rt::Notify> refresh_signal_;
  quillory_base::rt::WatchReceiver<std::optional<Status>> status_rx_;
  quillory_base::rt::Task<void> task_;
};

// Publishes `addr` as the node's mapped candidate (none clears it); nothing
// when the node is gone.
void set_candidate(const std::weak_ptr<MappingNode>& node, std::optional<SocketV4> addr);

}  // namespace quillory_core::portmap
