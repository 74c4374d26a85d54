#pragma once

// A handshake blob that came through the relay (an Incoming's hello, a
// PeerFound's answer), read the one way both sides of the node read it.
//
//   auto blob = internal::read_relayed_blob(in.hello, to_endpoint(in.from_addr));
//   if (!blob) return log->warn("… blob too short");
//   complete(blob->key, blob->salt, blob->tail, std::move(blob->candidates));
//
// For the connection module's own files.

#include <optional>
#include <span>

#include "core/connection/candidates.h"
#include "core/connection/node.h"
#include "proto/messages.h"

namespace quillory_core::connection::node::internal {

struct RelayedBlob {
  quillory_proto::PublicKey key{};
  quillory_proto::Salt salt{};
  candidates::ParsedCandidates candidates{};  // checked against `from`
  std::optional<TailView> tail;               // views the blob
};

// The peer's key and salt, its candidates and the v6 tail if any; nothing for
// a blob shorter than key and salt. `from` is the peer as the relay saw it.
std::optional<RelayedBlob> read_relayed_blob(std::span<const std::uint8_t> blob, const Endpoint& from);

}  // namespace quillory_core::connection::node::internal
