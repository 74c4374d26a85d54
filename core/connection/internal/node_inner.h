#pragma once

// The node's `inner` lock and the state it guards (types.h), for the
// connection module's own files: the node's receive, connect and heartbeat
// code and the sessions that live in its table. Everything else asks the
// node's public interface.
//
//   std::lock_guard lock(node::internal::InnerAccess::mutex(*node));
//   types::Inner& inner = node::internal::InnerAccess::locked(*node);
//
// The lock order written at node::Node holds: `inner` before `creds`, held for
// a few statements, never across a co_await, a send or a wait.

#include <mutex>

#include "core/connection/node.h"
#include "core/connection/types.h"

namespace quillory_core::connection::node::internal {

struct InnerAccess {
  static std::mutex& mutex(const Node& node) { return node.inner_mu_; }
  // The guarded state; only while holding mutex(node).
  static types::Inner& locked(const Node& node) { return node.inner_; }
  // The node's short tasks, which end with it.
  static quillory_base::rt::SharedTaskSet& tasks(Node& node) { return node.tasks_; }
};

}  // namespace quillory_core::connection::node::internal
