#pragma once

// Probe bursts: four rounds of punches (or of the direct hello) to a peer's
// primary address and its candidates. The initiator awaits its own bursts
// through the node's send path; the responder's bursts are tasks the node keeps,
// on the bare primary socket (Node::spawn_responder_punch).
//
//   co_await punch::send_probes(node, [&](std::uint32_t r) { return punch::probe_packet(id, r, aead); },
//                               peer, cands, Node::kPunchInterval);
//
// Send errors are ignored; a burst pauses after every round, the last included.
// A connect runs its bursts with send_probes_until, so the answer it waits
// for ends the burst instead of the burst's last pause.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/rt/sync.h"
#include "core/connection/node.h"

namespace quillory_core::connection::punch {

// The probe of round `round`: a 32-byte signed punch with `signing`, else a 16-byte plain one.
node::Bytes probe_packet(std::uint64_t session, std::uint32_t round, const std::optional<crypto::Session>& signing);

// Runs one burst through Node::send_to: per round `packet(r)` to `primary`,
// then to `cands` (lan, mapped), then a pause of `interval`.
boost::asio::awaitable<void> send_probes(std::shared_ptr<node::Node> node,
                                         std::function<node::Bytes(std::uint32_t)> packet, node::Endpoint primary,
                                         candidates::Candidates cands, quillory_base::rt::Clock::duration interval);

// The same burst, ended early once `answered` is notified: an answer already
// in makes the rest of the burst pointless, and a connect waits for no
// timer of it. True when the notification came (its permit is then taken),
// also as the last round ended; false when the burst ran out first.
boost::asio::awaitable<bool> send_probes_until(std::shared_ptr<node::Node> node,
                                               std::function<node::Bytes(std::uint32_t)> packet,
                                               node::Endpoint primary, candidates::Candidates cands,
                                               quillory_base::rt::Clock::duration interval,
                                               quillory_base::rt::Notify& answered);

}  // namespace quillory_core::connection::punch
