#pragma once

// The privacy screen's control: for every hosted session of a host, which
// ones ask for it (`wanting`), one back-end run while at least one does,
// refusals after the person at this computer ended it with the exit keys,
// and each session's state reported to its viewer as a data message. The
// app's one Control belongs to its host environment (auth::HostEnv::privacy),
// which the sessions reach.
//
//   control.spawn_state_watch(sid, outbox);           // at a session's set-up
//   control.set_later(executor, sid, true);            // the viewer asks (it may control input)
//   control.let_go_later(executor, sid);               // the session lost control of input
//   control.release_later(executor, sid);              // the session ended, whichever way
//
// A request is refused while fewer than 60 s have passed since the exit
// keys (for every session, new ones too), and for as long as it lasts for a
// session that had its request in force when they were pressed. A refusal is
// logged and answers nothing: the session's reports keep saying false.
// A back-end that cannot start drops every request (all reports false); any
// session may ask again, and each new request tries a new start.
//
// Locks: one mutex guards the State, held for each whole operation, also
// while a back-end starts (up to 5 s for X11, 10 s for Mutter). So set,
// let_go and release block: the *_later forms run them on the blocking pool,
// one after the other in the order posted. A back-end never takes the lock:
// its exit keys and lost grab come in on threads of their own
// (local_exit, backend_lost). A leaf lock guards the start of every thread;
// it may be taken under the State's lock, never the other way round.
//
// Threads and tasks: every thread this starts (the state watches, the
// back-end runs, the threads of local_exit and backend_lost) and the task
// that runs the posted requests belong to the Control. shut_down() lets the
// requests posted before it run, stops the running back-end (the screens
// come back) and joins the threads: the privacy screen feature does so at
// the app's quit, and the destructor for a Control still running.
//
// Log target quillory_app::host::privacy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/host/hosting/privacy/backend/backend.h"
#include "app/host/hosting/privacy/backend/x11.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "core/service/data_msg.h"

namespace quillory::host::privacy {

// After the exit keys, every request is refused for this long.
inline constexpr std::chrono::seconds kAfterExit{60};
// A state watch looks at the state this often; a change reaches the viewer within about this.
inline constexpr std::chrono::milliseconds kWatchPass{200};
// An unchanged state is sent again this often.
inline constexpr std::chrono::seconds kRepeat{5};

struct State {
  std::set<std::uint64_t> wanting;     // sessions whose request is in force
  std::set<std::uint64_t> turned_off;  // sessions whose request the exit keys ended, until they end
  backend::StopFlag running;           // present while a back-end runs
  std::optional<quillory_base::rt::Clock::time_point> last_exit;  // the last exit keys
};

// The back-ends as control reaches them; tests put stand-ins here. An
// empty `available` or `start` is the real one (backend::available,
// backend::start) with the control's own X11 table.
struct Backends {
  std::function<backend::Desktop()> desktop = backend::desktop;
  std::function<bool(backend::Desktop)> available = {};
  std::function<std::expected<void, std::string>(backend::Run)> start = {};
  // The program of each run's guard (backend::Run::guard_program); empty:
  // this process's own executable.
  std::filesystem::path guard_program = {};
};

class Control {
 public:
  explicit Control(Backends backends = {}, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  // shut_down().
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Session `sid` asks for (true) or drops (false) the privacy screen. The
  // caller asks only for a session that may control input. Blocks.
  void set(std::uint64_t sid, bool on);
  // The session lost the right to control input: its request goes, a
  // refusal by the exit keys stays. Blocks.
  void let_go(std::uint64_t sid);
  // The session ended: its request and its refusal go. Blocks.
  void release(std::uint64_t sid);

  // The same on the blocking pool of `executor`, after every request posted
  // before; return at once. Dropped once shut_down() has begun.
  void set_later(const boost::asio::any_io_executor& executor, std::uint64_t sid, bool on);
  void let_go_later(const boost::asio::any_io_executor& executor, std::uint64_t sid);
  void release_later(const boost::asio::any_io_executor& executor, std::uint64_t sid);

  // The exit keys: every request in force is refused from now on, and the
  // back-end stops. The body of a thread a back-end's notice starts.
  void local_exit();
  // The back-end lost its input grab: every request goes (they may be made
  // again at once) and the back-end stops.
  void backend_lost(const std::string& why);

  // Starts the session's state watch: when the back-end of this desktop is
  // available (decided once, here), the session's state goes into `queue`
  // at once, within about kWatchPass of every change and every kRepeat
  // otherwise, without waiting (a full queue drops that report); the watch
  // ends within kWatchPass of the queue's closing. Returns at once.
  void spawn_state_watch(std::uint64_t sid, quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> queue);

  // Waits for the requests posted before to have run, then stops a running
  // back-end (the screens and the input come back), drops every request,
  // refuses new threads and requests from now on and joins all of this
  // control's threads. Once; later calls do nothing. Not from a thread of
  // this control, nor from a runtime worker while requests are posted.
  void shut_down();

  // A copy of the state, and the threads of this control still running; for tests.
  State state() const;
  std::size_t threads_running() const;

 private:
  class Requests;
  void apply(State& s);
  backend::Notices notices();
  // Starts a thread of threads_; std::system_error once closing.
  void spawn(std::string_view name, std::function<void(std::stop_token)> fn);
  void watch(std::uint64_t sid, quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> queue,
             std::stop_token stop);
  void post(const boost::asio::any_io_executor& executor, std::function<void()> request);

  // The X11 functions of the real back-ends, loaded at their first use; the
  // runs that use them are joined before it goes.
  backend::x11::Table x11_;
  Backends backends_;
  quillory_base::rt::Clock& clock_;
  mutable std::mutex mu_;  // guards state_; held while a back-end starts
  State state_;
  std::unique_ptr<Requests> requests_;
  mutable std::mutex spawn_mu_;  // guards closing_ and threads_; a leaf lock
  bool closing_ = false;
  std::unique_ptr<quillory_base::rt::ThreadSet> threads_ = std::make_unique<quillory_base::rt::ThreadSet>();  // last
};

}  // namespace quillory::host::privacy
