#pragma once

// The steps one session side takes with the files its peer sends: each
// FileBegin, FileChunk and FileEnd goes to the side's FileReceiver, the
// acknowledgements and resend requests go back to the peer, progress and
// results become UI events, and a finished transfer is handed to the
// clipboard pull waiting for it or saved in the received-files folder. The
// host's file handler and the viewer's play loop each hold one.
//
//   files::receive::Inbox inbox({.peer = peer, .emit = emit, .offer = offer, …,
//                                .executor = runtime.executor(), .clock = &clock});
//   inbox.on_begin(m);  inbox.on_chunk(std::move(c));  inbox.on_end(e);
//
// Events: "file-progress" for a named transfer the clipboard does not own
// (at most one per kProgressInterval); "file-recv" once for every transfer
// that fails, ends incomplete, is dropped idle or evicted (announced or
// ended ones), finds no save permit or is saved; with
// `session_sid` also "session" (kind "file", detail "<name> · <n> B") after
// a save; with `announce_begin` "file-begin" for a new transfer the
// clipboard does not own. Replies are offered without waiting.
//
// Saves and clipboard hand-overs run on the blocking pool of `executor`,
// each under a permit of the env's `saves` taken here without waiting; they
// outlive the Inbox (a save that has begun is finished). A timer task the
// Inbox owns does what falls due without a message: it settles a transfer
// holding every chunk whose FileEnd never came kFinishAfter after its last
// chunk, and one idle for kIdleLimit; it answers held FileEnds and sends the
// acknowledgements a transfer still owes when kAckInterval is over. A FileEnd
// that closes a whole transfer, or repeats for one, is answered with its
// final FileAck.
//
// Thread-safety: the on_* calls come from one task (the session's receive
// loop or play loop); the timer takes the same leaf mutex. Hooks are called
// without it held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/files/receive.h"
#include "app/shared/files/save.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"

namespace quillory::files::receive {

// A clipboard pull waiting for one transfer.
class Claim {
 public:
  virtual ~Claim() = default;
  // Completes the pull with the transfer's spool (none when the transfer is
  // incomplete or could not be handed over) and its received bytes. Called
  // once, on the blocking pool or, without a spool, on the session's task.
  virtual void finish(std::optional<DiskChunks> spool, std::uint64_t bytes) = 0;
};

struct InboxEnv {
  std::string peer;  // the "peer" of the events
  std::function<void(std::string_view name, std::string payload_json)> emit;
  // To the peer without waiting; a full or closed queue drops it.
  std::function<void(wire::DataMsg msg)> offer;
  // True when a clipboard pull waits for the id (it then notes the bytes).
  // Empty: no pull waits.
  std::function<bool(std::uint32_t id, std::optional<std::uint64_t> bytes)> clipboard_seen;
  // The pull of this session waiting for the id, taken. Empty: none.
  std::function<std::shared_ptr<Claim>(std::uint32_t id)> clipboard_claim;
  // Whether an unclaimed finished transfer may be saved now. Empty: always.
  std::function<bool()> may_save;
  bool announce_begin = false;
  std::optional<std::uint64_t> session_sid;
  // Where saves go; empty: the received-files folder.
  std::filesystem::path save_dir;
  SpoolPlace spool;
  // The save permits this session shares with the app's others, which
  // outlive the Inbox and its timer. None: a limiter of the Inbox's own.
  SaveLimiter* saves = nullptr;
  Limits limits;
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = nullptr;  // must outlive the Inbox and its timer
};

class Inbox {
 public:
  explicit Inbox(InboxEnv env);
  // Stops the timer; open transfers are dropped with their spools.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void on_begin(const wire::data::FileBegin& m);
  void on_chunk(wire::data::FileChunk m);
  void on_end(const wire::data::FileEnd& m);

  // Transfers open now.
  std::size_t open() const;

 private:
  struct State;
  void progress(std::uint32_t id);
  // Starts the timer, or wakes it to look at the transfers again.
  void arm_timer();
  // Settles the complete transfers whose FileEnd never came and the idle
  // ones, answers held FileEnds and sends owed acknowledgements, each when
  // it is due (FileReceiver::next_due); waits for a wake while none waits.
  static boost::asio::awaitable<void> finish_overdue(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
  quillory_base::rt::Task<void> timer_;
};

}  // namespace quillory::files::receive
