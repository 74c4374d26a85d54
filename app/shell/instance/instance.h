#pragma once

// One instance of the app per user. The first instance holds an exclusive
// lock on a per-user lock file for its whole life and listens on the show
// socket; a later launch of the same user finds the lock taken, sends "show"
// (or "open <link>\n") over that socket and ends.
//
//   if (instance::acquire().state == instance::LeaseState::Busy) {
//     instance::signal_existing_instance(deep_link::from_args(deep_link::process_args()));
//     return 0;
//   }
//   …
//   auto watcher = instance::start_show_watcher(instance::app_hooks(effects));  // from the set-up hook
//
// Both sides check the peer's user id (SO_PEERCRED): a process of another
// user is never served and never handed a link.
// Thread-safety: acquire() fills a write-once cell and may be called from any
// thread; a ShowWatcher serves connections on its own thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/deep_link/deep_link.h"
#include "base/rt/thread.h"

namespace quillory::instance {

// The receiving side reads no more of one message: "open " and a link of at
// most 256 bytes, with room for white space around it.
inline constexpr std::size_t kMaxMessage = 320;
// A client that sends nothing for this long is served with what it sent.
inline constexpr int kReadTimeoutSeconds = 1;
// A client's whole message must have come within this time of its
// connection, or the client is dropped unheard. A second launch writes its
// few hundred bytes at once and closes, so this is ample on a loaded
// machine; it ends a client that keeps the read alive a byte at a time.
inline constexpr std::chrono::milliseconds kMessageDeadline{2000};
// Connections read at once; further ones wait in the listen backlog until
// one of these is done, at most kMessageDeadline later.
inline constexpr std::size_t kMaxClients = 16;

enum class LeaseState {
  Held,        // this process owns the lock; the descriptor stays open
  OpenFailed,  // no usable lock file: the app runs without single-instance protection
  Busy,        // another process holds the lock
};

struct Lease {
  LeaseState state = LeaseState::OpenFailed;
  int fd = -1;  // open while Held
};

// The system temporary directory: TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();
// quillory-<uid>.lock in temp_dir(), <uid> the real user id.
std::filesystem::path lock_path();
// quillory-show.sock in XDG_RUNTIME_DIR when set and not empty, else
// quillory-<uid>.sock in temp_dir().
std::filesystem::path show_socket_path();

// Takes the lock on `path` without waiting. The file is opened (created 0600,
// never followed through a symbolic link); it must be a regular file owned by
// the real user and not writable by group or others, otherwise it is not
// trusted: the result is OpenFailed with a warning, because whoever owns it
// could hold the lock and keep the app from ever starting.
Lease take_lease(const std::filesystem::path& path);
// The process-wide lease on lock_path(): taken on the first call, the same
// value afterwards.
const Lease& acquire();

// A second launch: connects to `socket` and sends "show", or with a link
// "open <link>\n" when the listening process is of this user (else "show",
// with a warning). Failures only log; nothing waits for an answer.
void signal_existing_instance_at(const std::filesystem::path& socket, const std::optional<std::string>& link);
void signal_existing_instance(const std::optional<std::string>& link);

// What the watcher does for a connection of this user.
struct ShowHooks {
  std::function<void()> reveal;                     // bring the main window forward, at once
  std::function<void(const std::string&)> message;  // the bytes read (at most kMaxMessage)
};

// The app's hooks: `links.reveal_main` on connection, and the link of an
// "open" message delivered with the source "second-launch".
ShowHooks app_hooks(deep_link::Effects links);

// The listener of the show socket and its thread. The thread reads up to
// kMaxClients connections side by side, so a slow one never delays another.
// Each connection: peer check and reveal when accepted; then at most
// kMaxMessage bytes read until the end of the stream, the buffer is full or
// the client is silent for kReadTimeoutSeconds, and the message handed to
// the hook. A client whose message is not done within kMessageDeadline of
// its connection is dropped with a warning and its bytes are not handed on.
class ShowWatcher {
 public:
  // Deletes whatever is at `path`, binds a listening socket there (mode 0600)
  // and starts the thread. Fails with the error text when binding fails; a
  // thread that cannot start is a fatal error.
  static std::expected<std::unique_ptr<ShowWatcher>, std::string> start(const std::filesystem::path& path,
                                                                         ShowHooks hooks);
  // Stops serving and joins the thread; the socket file stays.
  ~ShowWatcher();
  ShowWatcher(const ShowWatcher&) = delete;
  ShowWatcher& operator=(const ShowWatcher&) = delete;

 private:
  ShowWatcher(int listener, ShowHooks hooks) : listener_(listener), hooks_(std::move(hooks)) {}
  struct Client;
  void serve();
  void accept_one(std::vector<Client>& clients);
  // Reads what `c` sent, or ends it at its time limits; false when it is done.
  bool serve_one(Client& c, short revents, std::chrono::steady_clock::time_point now);

  int listener_;
  std::size_t dropped_ = 0;  // clients that missed kMessageDeadline; the thread's own
  std::atomic<bool> stopping_{false};
  ShowHooks hooks_;
  quillory_base::rt::Thread thread_;  // "show-watch"; joined by the destructor
};

// The app's watcher on show_socket_path(); the caller owns it (the app's run
// keeps it until the event loop has ended). A bind failure logs "show
// socket: bind failed" (path, error) and gives nothing: the app runs without
// a show socket. Call once.
std::unique_ptr<ShowWatcher> start_show_watcher(ShowHooks hooks);

}  // namespace quillory::instance
