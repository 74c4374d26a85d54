#include "desktop_helper/unix/seat_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/proc/wake.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_desktop_helper::unix {

using Clock = std::chrono::steady_clock;
using quillory_base::proc::Fd;

namespace seat_internal {

struct Entry {
  Entry(int conn, std::uint32_t user) : fd(conn), uid(user) {}
  const int fd;  // the connection's; open while the entry is registered
  const std::uint32_t uid;
  std::atomic<bool> lost{false};
  std::optional<Clock::time_point> shut_at;  // guarded by Registry::mu: when its socket is shut both ways
};

// What the watch's thread and the connections' threads share. `mu` is a
// leaf lock, held for one read of the seat file and a few shutdown calls.
struct Registry {
  fs::path file;
  proc::WakeFd kick;  // the watch's thread looks again at once
  std::mutex mu;
  std::vector<std::shared_ptr<Entry>> entries;  // guarded by mu

  void wake() const { kick.wake(); }
  // Under mu.
  void lose(Entry& e, Clock::time_point now) {
    e.lost.store(true);
    ::shutdown(e.fd, SHUT_RD);  // a read it waits in returns at once
    e.shut_at = now + kSeatLossAnswer;
  }
};

}  // namespace seat_internal

namespace {

using seat_internal::Registry;

constexpr std::size_t kMaxSeatFile = 64 * 1024;
// What in the seat file's folder can change the seat, and what ends the watch of the folder itself.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The seat's user as `file` names it now (active_seat_uid's reading of another path).
std::optional<std::uint32_t> read_seat(const fs::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto text = sys::read_to_end(fd.get(), kMaxSeatFile);
  if (!text) return std::nullopt;
  return seat_uid(*text);
}

// Loses every hold whose user the seat file does not name now.
void apply(Registry& r) {
  std::lock_guard lock(r.mu);
  const auto uid = read_seat(r.file);
  const auto now = Clock::now();
  for (auto& e : r.entries)
    if (!e->lost.load() && uid != e->uid) r.lose(*e, now);
}

// Shuts both ways the sockets of the lost holds whose answer time is over.
void shut_due(Registry& r) {
  std::lock_guard lock(r.mu);
  const auto now = Clock::now();
  for (auto& e : r.entries) {
    if (!e->shut_at || *e->shut_at > now) continue;
    ::shutdown(e->fd, SHUT_RDWR);
    e->shut_at.reset();
  }
}

// How long the thread may sleep: until the next shut, and no longer than
// kSeatRearm while the folder is not watched; -1 for no limit.
int poll_timeout(Registry& r, bool watched) {
  std::optional<Clock::duration> wait;
  if (!watched) wait = kSeatRearm;
  {
    std::lock_guard lock(r.mu);
    const auto now = Clock::now();
    for (const auto& e : r.entries) {
      if (!e->shut_at) continue;
      const Clock::duration left = std::max(*e->shut_at - now, Clock::duration::zero());
      wait = wait ? std::min(*wait, left) : left;
    }
  }
  if (!wait) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
}

// Reads the pending events; returns whether one may have changed the seat.
// A watch that ended (the folder removed, moved or unmounted) leaves `watch` -1.
bool take_events(int inotify, int& watch, const std::string& name) {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(inotify, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return changed;  // EAGAIN: all read
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* ev_name = buf + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + ev.len;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        changed = true;
      } else if (ev.wd != watch) {
        // a watch ended before: its last events
      } else if ((ev.mask & IN_IGNORED) != 0) {
        watch = -1;
        changed = true;
      } else if ((ev.mask & IN_MOVE_SELF) != 0) {
        // The path no longer leads to the folder watched.
        ::inotify_rm_watch(inotify, watch);
        watch = -1;
        changed = true;
      } else if (ev.len > 0 && name == ev_name) {
        changed = true;
      }
    }
  }
}

void follow(const std::stop_token& stop, Registry& r, const Fd& inotify, int watch) {
  std::stop_callback wake(stop, [&r] { r.wake(); });
  const fs::path folder = r.file.parent_path();
  const std::string name = r.file.filename().string();
  while (!stop.stop_requested()) {
    // A kick, a failed wait or the time running out: the loop just goes round.
    const bool events = r.kick.wait(inotify.get(), poll_timeout(r, watch >= 0)) == proc::WakeFd::Woke::Ready;
    if (stop.stop_requested()) return;
    bool changed = events && take_events(inotify.get(), watch, name);
    if (watch < 0) {
      watch = ::inotify_add_watch(inotify.get(), folder.c_str(), kWatchMask);
      changed = true;  // read at every try while unwatched, and once when watched again
    }
    if (changed) apply(r);
    shut_due(r);
  }
}

}  // namespace

SeatHold::~SeatHold() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mu);
  std::erase(registry_->entries, entry_);
}

bool SeatHold::lost() const { return entry_ && entry_->lost.load(); }

std::expected<void, IoError> SeatHold::refuse(const Stream& conn) const {
  (void)send(conn, protocol::Reply{protocol::Err{std::string(protocol::kOtherUser)}});
  return std::unexpected(IoError::other_user(entry_ ? entry_->uid : 0));
}

std::expected<protocol::Request, IoError> SeatHold::next(const Stream& conn, const AdmittedPeer& client,
                                                         std::chrono::milliseconds timeout) const {
  if (lost()) return std::unexpected(refuse(conn).error());
  auto request = client.next(conn, timeout);
  if (lost()) return std::unexpected(refuse(conn).error());
  return request;
}

std::expected<std::unique_ptr<SeatWatch>, IoError> SeatWatch::start(fs::path seat_file) {
  auto inotify = std::make_shared<Fd>(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!*inotify) return std::unexpected(IoError::last_os());
  auto registry = std::make_shared<Registry>();
  registry->file = std::move(seat_file);
  // Watched before this returns: a change from here on is seen.
  const int watch = ::inotify_add_watch(inotify->get(), registry->file.parent_path().c_str(), kWatchMask);
  std::unique_ptr<SeatWatch> seats(new SeatWatch(registry));
  try {
    seats->thread_ = quillory_base::rt::Thread(
        "service-seat",
        [registry, inotify, watch](std::stop_token stop) { follow(stop, *registry, *inotify, watch); });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code()));
  }
  return seats;
}

SeatWatch::~SeatWatch() = default;

SeatHold SeatWatch::hold(const Stream& conn, std::uint32_t uid) {
  auto entry = std::make_shared<seat_internal::Entry>(conn.get(), uid);
  bool lost = false;
  {
    std::lock_guard lock(registry_->mu);
    registry_->entries.push_back(entry);
    if (read_seat(registry_->file) != uid) {
      registry_->lose(*entry, Clock::now());
      lost = true;
    }
  }
  if (lost) registry_->wake();  // so that its shut time is kept
  return SeatHold(registry_, std::move(entry));
}

}  // namespace quillory_desktop_helper::unix
