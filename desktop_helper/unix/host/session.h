#pragma once

// The unattended host's service of one incoming session: admission by the
// account's trust answer, then the stream and input threads over the
// back-end and the engine's message loop.
//
//   rt::spawn(ex, host::serve_session(ctx, std::move(incoming)), "host-session");
//
// Admission: at most kMaxPending sessions wait for it at once (a further one
// is dropped unanswered); the viewer's first message must be an
// authentication message (its content is not used) within kFirstAuthWait on
// the Ctx's clock; the decision rests on the viewer's static key alone
// (trust_of), answered Ok or Denied. An admitted session gets the threads
// "service-stream" (capturer, sound, media forwarder) and "service-input"
// (input sink), the session policy every kPolicyPeriod, and the engine's
// serve_with until Bye, a closed session or kSilenceLimit of silence.
// While the capturer says why there is no picture, the viewer hears it as
// its video error when it first does and again with each of its stream
// requests (StartStream or a key-frame request), so a viewer whose page
// was not yet listening learns it the next time it asks.
//
// Log target quillory_desktop_helper::unix::host.
// Thread-safety: each call runs as its own task; the Ctx is shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/task_set.h"
#include "core/connection/session.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"
#include "desktop_helper/unix/host/ctx.h"
#include "desktop_helper/unix/host/forward.h"

namespace quillory_desktop_helper::unix::host {

// Sessions that may wait for admission at once.
inline constexpr std::size_t kMaxPending = 16;
// How long a new session has to send its first authentication message.
inline constexpr std::chrono::seconds kFirstAuthWait{30};
// The period of the session policy message.
inline constexpr std::chrono::seconds kPolicyPeriod{5};
// How long the stream thread waits for a command before it calls the
// capturer's keep_alive.
inline constexpr std::chrono::seconds kKeepAliveEvery{1};
// Room of a session's outgoing data channel (policy and notices): the
// session drains it at once, so a full one only slows its senders.
inline constexpr std::size_t kOutboxRoom = 4;

// The verdict on `peer`: the account server's answer (a positive one is
// remembered); on 401 the machine is unenrolled and the answer is TrustNo;
// when no answer came (ApiFailed without status) or the server failed (a 5xx
// status) the cached positive answer of the last day; any other HTTP answer
// is TrustNo, so that an explicit refusal never admits from the cache.
boost::asio::awaitable<Trust> trust_of(Ctx& ctx, const PeerKey& peer);

// Whether `error` lets the cached answer stand in: no answer, or a 5xx.
bool cache_may_answer(const ApiFailed& error);

// A session's view-only flag: a member whose membership says so.
bool view_only(const Trust& trust);

// What the session task tells its stream thread.
struct StreamCmd {
  std::unique_ptr<wire::StreamReq> request;
};
struct StopCmd {};
using Cmd = std::variant<StreamCmd, StopCmd>;

// The NACK handler's way to the media forwarder: filled by the stream thread
// when the forwarder starts, emptied when it ends. It also holds the
// capturer's last trouble() (empty while there is none), which the stream
// thread keeps current and the handler repeats to a key-frame request.
struct NackSlot {
  std::mutex mu;  // guards tx and trouble
  std::optional<quillory_base::rt::Sender<forward::NackList>> tx;
  std::string trouble;
};

// The body of the thread "service-stream": waits for commands (calling the
// capturer's keep_alive after every kKeepAliveEvery without one), starts the
// media forwarder on `ex` with the first stream request that asks for media
// over the session and hands every such request to the capturer and the
// sound capture. The capturer's trouble() (asked after every set and
// keep_alive, and kept in `nacks`) goes into `viewer` as a Stats line
// "!" + text, the viewer's video error: after a keep_alive only a new text,
// after a set whatever it is, since the viewer asked anew. Returns on the
// stop command or once the command channel has closed, after ending the
// forwarder and dropping the captures.
// Blocking; never on a runtime worker.
void stream_worker(quillory_base::rt::Receiver<Cmd> commands, boost::asio::any_io_executor ex,
                   quillory_core::connection::session::SessionSender sender, std::shared_ptr<NackSlot> nacks,
                   std::unique_ptr<Capturer> capturer, std::unique_ptr<SoundCapture> sound,
                   quillory_base::rt::Sender<wire::DataMsg> viewer);

// The body of the thread "service-input": applies every event in order and
// returns once the input channel has closed; the sink's trouble() (asked
// after every apply) goes once into `viewer` as a line of the host's chat.
// Blocking; `ex` runs the waits.
void input_worker(quillory_base::rt::Receiver<wire::InputEvent> events, boost::asio::any_io_executor ex,
                  std::unique_ptr<InputSink> sink, quillory_base::rt::Sender<wire::DataMsg> viewer);

// Starts the policy task of one session in `tasks` (the session's): SessionPolicy
// {view_only, revision 1} into `tx` at once and then every kPolicyPeriod on
// `clock`, waiting while the channel is full; it ends at the first send after
// the receiver has gone, or when `tasks` stops. `clock` must outlive the task.
void spawn_policy(quillory_base::rt::TaskSet& tasks, quillory_base::rt::Sender<wire::DataMsg> tx, bool view_only,
                  quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// Serves one session until it ends; refused sessions end early.
boost::asio::awaitable<void> serve_session(std::shared_ptr<Ctx> ctx, quillory_core::connection::session::IncomingSession incoming);

}  // namespace quillory_desktop_helper::unix::host
