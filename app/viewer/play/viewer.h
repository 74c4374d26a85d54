#pragma once

// The web-canvas relay: a play's media datagrams, received on a loopback UDP
// port exactly as a renderer would receive them, fanned out unchanged as one
// binary WebSocket message per datagram to every page of the app that
// connects to the relay's WebSocket port, or in a form of the relay's own
// (its page filter). Every play has two, video and audio; the native audio
// player subscribes to the audio relay's channel, which keeps the datagrams
// as received.
//
//   viewer::Viewer set(runtime.executor());
//   const std::string token = viewer::new_token();
//   // sender_port: the play's forwarding socket on 127.0.0.1, bound first
//   auto video = viewer::relay(set.tasks, token, sender_port);
//   if (!video) fail("couldn't start the video receiver: " + video.error());
//   set.video = video->sender;
//   // the page: new WebSocket(`ws://127.0.0.1:${ws_port}/${token}`)
//
// A page is admitted only when its upgrade request's path is "/" and the
// play's token and its Origin header is the app's own origin
// (quillory-app://localhost); anything else is refused before the upgrade.
// The token keeps out every other local user and any page outside the app.
//
// The listener is open to every local user, so what waits for an upgrade is
// bounded; a connection is closed as soon as it is accepted when
//   - it took one of the last kDescriptorHeadroom descriptors below the soft
//     limit (the rest of the app keeps what it needs whatever one listener
//     gets),
//   - the kernel's socket table says its other end belongs to another user
//     (the pages are the app's own web views; another user must not be able
//     to hold the slots below and so keep them out), or
//   - kMaxUpgrading connections of this listener are still upgrading.
// A connection that has not completed its upgrade within kUpgradeLimit is
// closed; while accepting fails for want of descriptors (or because a client
// gave up before it was taken) the listener pauses net::kAcceptBackoff and goes on.
// Each page receives the datagrams that arrive after its TCP connection was
// accepted; one that falls more than kChannelCapacity datagrams behind loses
// the oldest (logged as "viewer ws lagged — dropped {n} datagrams") and goes
// on. Messages from the page are read and ignored; its close ends it.
//
// The UDP port hears one sender, named when the relay is made: the play's
// forwarding socket, bound on 127.0.0.1 before the relay. The relay's socket
// is connected to it, so the kernel delivers no other socket's datagrams,
// and anything queued before that connect is dropped by its source: another
// local user cannot put datagrams into the play's pages, whenever it sends.
//
// Both sockets are bound to 127.0.0.1 for every play: a play's media reach
// the relay through the session and this process, never from the network,
// and a relay open to the network would hand anyone's datagrams to the page.
//
// Thread-safety: relay() from any thread; the relay's tasks run on the
// runtime of the task set's executor. A Viewer has one owner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/rt/broadcast.h"
#include "base/rt/clock.h"
#include "base/rt/task_set.h"

namespace quillory::play::viewer {

// One datagram as received, shared by every page that sends it on.
using Datagram = std::shared_ptr<const std::vector<std::uint8_t>>;
using DatagramSender = quillory_base::rt::BroadcastSender<Datagram>;

// Datagrams held for the slowest page.
inline constexpr std::size_t kChannelCapacity = 8192;
// The UDP socket's kernel receive buffer: bursts wait there while the pump
// is not scheduled.
inline constexpr int kUdpReceiveBuffer = 8388608;  // 8 MiB
// Takes any UDP datagram whole.
inline constexpr std::size_t kMaxDatagram = 65536;
// Random bytes of a play's token (128 bits).
inline constexpr std::size_t kTokenBytes = 16;
// Time from a page's TCP connection to its completed upgrade. The pages are
// the app's own, on this machine, and upgrade at once; anything slower is not
// one of them.
inline constexpr std::chrono::seconds kUpgradeLimit{5};
// Connections of one listener still upgrading. A play's pages (a video and an
// audio page, a window popped out) connect a few times at most and upgrade at
// once; a connection beyond this is closed at once rather than held.
inline constexpr std::size_t kMaxUpgrading = 16;
// Descriptors a relay leaves to the rest of the process, so that files, logs
// and the session's own sockets can still open: a connection accepted on one
// of the last this many descriptors below the soft limit is closed at once.
// Descriptors are handed out lowest first, so fewer than this many are left
// then.
inline constexpr int kDescriptorHeadroom = 256;

// A new play token: kTokenBytes random bytes in URL-safe base64 without
// padding (22 characters).
std::string new_token();

// What one page receives for a datagram: a message, or nothing.
using PageMessage = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
// Makes the PageMessage of each page as it connects, so that it may keep
// state of that page's own. An empty filter sends the datagrams unchanged.
using PageFilter = std::function<PageMessage()>;

struct Relay {
  std::uint16_t udp_port = 0;
  std::uint16_t ws_port = 0;
  DatagramSender sender;
};

// Creates a relay's UDP socket, connected to 127.0.0.1:`sender_port` (the
// play's forwarding socket, already bound there), and its WebSocket listener,
// starts its datagram pump and accept loop in `tasks` and returns its ports
// and a sender of its channel. Admits pages that ask for "/" + `token` from
// the app's origin and sends them what `filter` makes of each datagram.
// Fails with the text of the socket error; what was created is closed again.
std::expected<Relay, std::string> relay(quillory_base::rt::TaskSet& tasks, std::string token,
                                        std::uint16_t sender_port, PageFilter filter = {});
// The same with the upgrade limit and the accept pauses timed on `clock`,
// which must outlive the relay's tasks.
std::expected<Relay, std::string> relay_on(quillory_base::rt::Clock& clock, quillory_base::rt::TaskSet& tasks,
                                           std::string token, std::uint16_t sender_port, PageFilter filter = {});

// A play's relay set. Dropping it cancels every task of both relays (and the
// audio forwarder and the avatar offer, which run in the same set): their
// sockets close and every page's connection ends.
struct Viewer {
  explicit Viewer(boost::asio::any_io_executor ex) : tasks(std::move(ex)) {}

  DatagramSender audio;
  DatagramSender video;
  // Last: destroyed first, so the tasks are cancelled before the senders go.
  quillory_base::rt::TaskSet tasks;
};

}  // namespace quillory::play::viewer
