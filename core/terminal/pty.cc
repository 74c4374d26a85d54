#include "core/terminal/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/proc/proc.h"
#include "base/rt/thread.h"
#include "base/rt/thread_queue.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/terminal/internal/grace.h"

namespace quillory_core::terminal::pty {

namespace {

constexpr const char* kFallbackShell = "/bin/sh";
constexpr const char* kDefaultLang = "en_US.UTF-8";

bool executable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool set_non_empty(const char* name) {
  const auto v = sys::env(name);
  return v && !v->empty();
}

std::optional<std::string> account_shell() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr)
    return std::nullopt;
  return std::string(found->pw_shell);
}

std::string last_error_text() { return sys::errno_text(errno); }

// What the threads share with the owner.
struct Shared {
  explicit Shared(std::shared_ptr<rt::Notify> w) : wake(std::move(w)) {}
  std::shared_ptr<rt::Notify> wake;
  std::atomic<std::uint64_t> written{0};
  mutable std::mutex exit_mu;  // guards exit_text
  std::optional<std::string> exit_text;
  rt::ThreadQueue<Bytes> output{kOutputChunks};
  rt::ThreadQueue<Bytes> input;
};

// Thread "term-read": the terminal's output into the queue, until end of
// file, an error, any event on `stop_end` (its peer closed) or a stop.
void read_terminal(const proc::Fd& terminal, const proc::Fd& stop_end, Shared& shared, std::stop_token stop) {
  std::stop_callback unblock(stop, [fd = stop_end.get()] { ::shutdown(fd, SHUT_RDWR); });
  bool discarding = false;  // the owner closed the queue: read on, keep nothing
  Bytes buf(kReadChunk);
  for (;;) {
    pollfd fds[2] = {{.fd = terminal.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_end.get(), .events = POLLIN, .revents = 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(terminal.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of file, or EIO once no process holds the terminal
    if (discarding) continue;
    if (shared.output.send_wait(Bytes(buf.begin(), buf.begin() + n), stop)) {
      shared.wake->notify_one();
    } else if (stop.stop_requested()) {
      break;
    } else {
      discarding = true;
    }
  }
  shared.output.close_sending();
  shared.wake->notify_one();
}

// Writes all of `bytes` to the non-blocking `terminal`, waiting for room
// while `woken` is quiet; false on an error or once woken.
bool write_all(int terminal, const Bytes& bytes, int woken) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(terminal, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{.fd = terminal, .events = POLLOUT, .revents = 0},
                     {.fd = woken, .events = POLLIN, .revents = 0}};
    int r;
    do r = ::poll(fds, 2, -1);
    while (r < 0 && errno == EINTR);
    if (r < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

// Thread "term-write": queued input to the terminal until the queue's
// sending side goes, a write fails or a stop.
void write_terminal(int terminal, Shared& shared, std::stop_token stop) {
  proc::Fd woken(::eventfd(0, EFD_CLOEXEC));
  std::stop_callback unblock(stop, [fd = woken.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  while (auto bytes = shared.input.recv_wait(stop)) {
    if (!woken || !write_all(terminal, *bytes, woken.get())) break;
    shared.written.fetch_add(bytes->size());
    shared.wake->notify_one();
  }
  shared.input.close_receiving();  // later writes fail at once
}

// Thread "term-wait": notes how the shell ended, leaving it unreaped.
void wait_for_exit(const proc::Child& child, Shared& shared, std::stop_token stop) {
  const auto ended = child.wait_unreaped(stop);
  if (ended && !*ended) return;  // stopped while it runs: the sweep takes over
  int code = 1;                  // waiting failed
  if (ended) {
    const proc::ExitStatus& how = **ended;
    if (auto c = how.code()) code = *c;
    if (auto s = how.signal()) code = kSignalExitBase + *s;
  }
  {
    std::lock_guard lock(shared.exit_mu);
    shared.exit_text = "exit:" + std::to_string(code);
  }
  shared.wake->notify_one();
}

// What "term-kill" needs: the shell, its waiter and the reader's stop end.
struct Sweep {
  pid_t sid = -1;     // the shell's pid; its session's id; -1 when not signalled
  std::optional<internal::Grace> grace;  // set up by stop(), which alone reads the clock
  proc::Fd stop_fd;
  std::shared_ptr<proc::Child> child;
  std::shared_ptr<Shared> shared;  // what the waiter writes to
  rt::Thread waiter;               // "term-wait"; last, so it ends before what it uses
};

// Thread "term-kill": after the grace (or at once when stopped), SIGKILL to
// every group left in the session, the reader's end, and the reaping.
void sweep_after_grace(Sweep& sweep, std::stop_token stop) {
  const bool graced = sweep.grace && sweep.grace->wait(stop);
  if (sweep.sid > 0)
    for (pid_t group : session::groups(sweep.sid)) ::killpg(group, SIGKILL);
  sweep.stop_fd.reset();
  // The shell had its SIGKILL at the stop: the waiter sees it end, and
  // reaping it only now keeps its pid from a stranger until here.
  if (!graced) sweep.waiter.request_stop();
  sweep.waiter.join();
  (void)sweep.child->wait();
}

// The owner of every "term-kill" thread: the process. Its threads end at
// once, sweeping, when the process exits.
rt::ThreadSet& sweepers() {
  static rt::ThreadSet threads;
  return threads;
}

struct Pair {
  proc::Fd master, slave;
};

std::expected<Pair, std::string> open_pair(std::uint16_t cols, std::uint16_t rows) {
  Pair p;
  p.master = proc::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return std::unexpected(last_error_text());
  char name[128] = {};
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0) return std::unexpected(last_error_text());
  p.slave = proc::Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return std::unexpected(last_error_text());
  winsize size{};
  size.ws_row = std::max<std::uint16_t>(rows, 1);
  size.ws_col = std::max<std::uint16_t>(cols, 1);
  if (::ioctl(p.master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(last_error_text());
  return p;
}

}  // namespace

// ---------------------------------------------------------------- ShellSpec

ShellSpec ShellSpec::user_shell() {
  ShellSpec out;
  if (auto home = sys::env("HOME"); home && !home->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::string(*home), ec)) out.cwd = std::string(*home);
  }
  out.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  if (!set_non_empty("LC_ALL") && !set_non_empty("LC_CTYPE") && !set_non_empty("LANG"))
    out.env.emplace_back("LANG", kDefaultLang);
  out.program = kFallbackShell;
  if (auto shell = sys::env("SHELL");
      shell && quillory_base::text::is_valid_utf8(*shell) && executable_file(std::string(*shell))) {
    out.program = std::string(*shell);
  } else if (auto account = account_shell(); account && executable_file(*account)) {
    out.program = *account;
  }
  out.args = {"-l"};
  return out;
}

// ---------------------------------------------------------------- PtyProc

struct PtyProc::Impl {
  std::shared_ptr<Shared> shared;
  rt::Clock* clock = nullptr;
  proc::Fd master;
  proc::Fd reader_terminal;  // the reader's copy of the master
  proc::Fd reader_end;       // the socket end the reader watches
  proc::Fd stop_fd;          // its peer: closing it ends the reader
  std::shared_ptr<proc::Child> child;
  std::uint16_t cols = 0, rows = 0;
  bool stopped = false;
  rt::Thread waiter;  // "term-wait", handed to the sweep at stop()
  // Last, so they end before what they use goes: "term-write", "term-read".
  rt::Thread writer;
  rt::Thread reader;

  ~Impl() {
    if (child && !stopped) stop();
    shared->input.close_sending();
  }

  void stop();
};

void PtyProc::Impl::stop() {
  if (stopped) return;
  stopped = true;
  shared->output.close_receiving();
  // Hang up the session: every group in it, the terminal's foreground group
  // and, while it runs, the shell's own.
  const pid_t sid = child->pid();
  std::vector<pid_t> targets = session::groups(sid);
  if (const pid_t fg = ::tcgetpgrp(master.get()); fg > 0) targets.push_back(fg);
  {
    std::lock_guard lock(shared->exit_mu);
    if (!shared->exit_text) targets.push_back(sid);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  for (pid_t group : targets) ::killpg(group, SIGHUP);
  for (pid_t group : targets) ::killpg(group, SIGCONT);
  (void)child->kill();
  // The sweep after the grace. The shell stays unreaped until it has run.
  auto sweep = std::make_shared<Sweep>();
  sweep->sid = sid;
  sweep->grace = internal::Grace::start(*clock, clock->now() + kKillGrace);
  sweep->stop_fd = std::move(stop_fd);
  sweep->child = child;
  sweep->shared = shared;
  sweep->waiter = std::move(waiter);
  try {
    sweepers().start("term-kill", [sweep](std::stop_token stop) { sweep_after_grace(*sweep, stop); });
  } catch (const std::system_error&) {
    // No thread: sweep now, without the grace.
    std::stop_source now;
    now.request_stop();
    sweep_after_grace(*sweep, now.get_token());
  }
}

PtyProc::PtyProc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PtyProc::PtyProc(PtyProc&&) noexcept = default;
PtyProc& PtyProc::operator=(PtyProc&&) noexcept = default;
PtyProc::~PtyProc() = default;

std::expected<PtyProc, std::string> PtyProc::spawn(const ShellSpec& shell, std::uint16_t cols, std::uint16_t rows,
                                                   std::shared_ptr<rt::Notify> wake_signal, rt::Clock& clock) {
  // Open the pair with the size the viewer asked for (0 becomes 1).
  auto pair = open_pair(cols, rows);
  if (!pair) return std::unexpected(pair.error());
  // Start the shell on the slave as the leader of a new session.
  proc::Command cmd(shell.program);
  cmd.args(shell.args);
  for (const auto& [name, value] : shell.env) cmd.env(name, value);
  if (shell.cwd) cmd.cwd(*shell.cwd);
  cmd.controlling_terminal(pair->slave.get());
  auto child = proc::spawn(cmd);
  pair->slave.reset();
  if (!child) return std::unexpected(child.error());

  auto impl = std::make_unique<Impl>();
  impl->shared = std::make_shared<Shared>(std::move(wake_signal));
  impl->clock = &clock;
  impl->master = std::move(pair->master);
  impl->child = std::make_shared<proc::Child>(std::move(*child));
  impl->cols = std::max<std::uint16_t>(cols, 1);
  impl->rows = std::max<std::uint16_t>(rows, 1);
  // From here on a failure stops the shell (the Impl's destructor) before returning.
  int ends[2] = {-1, -1};
  const int flags = ::fcntl(impl->master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(impl->master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error_text());
  impl->reader_terminal = proc::Fd(::fcntl(impl->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!impl->reader_terminal) return std::unexpected(last_error_text());
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(last_error_text());
  impl->reader_end = proc::Fd(ends[0]);
  impl->stop_fd = proc::Fd(ends[1]);
  try {
    Shared& shared = *impl->shared;
    const proc::Child& child_ref = *impl->child;
    impl->waiter =
        rt::Thread("term-wait", [&child_ref, &shared](std::stop_token stop) { wait_for_exit(child_ref, shared, stop); });
    impl->writer = rt::Thread("term-write", [fd = impl->master.get(), &shared](std::stop_token stop) {
      write_terminal(fd, shared, stop);
    });
    impl->reader = rt::Thread("term-read", [impl = impl.get(), &shared](std::stop_token stop) {
      read_terminal(impl->reader_terminal, impl->reader_end, shared, stop);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return PtyProc(std::move(impl));
}

std::optional<std::string> PtyProc::exited() const {
  std::lock_guard lock(impl_->shared->exit_mu);
  return impl_->shared->exit_text;
}

void PtyProc::stop() { impl_->stop(); }
bool PtyProc::stopped() const { return impl_->stopped; }

bool PtyProc::write(Bytes bytes) { return impl_->shared->input.try_send(std::move(bytes)); }

std::uint64_t PtyProc::written() const { return impl_->shared->written.load(); }

std::expected<Bytes, rt::TryRecvError> PtyProc::try_read() { return impl_->shared->output.try_recv(); }

std::expected<void, std::string> PtyProc::resize(std::uint16_t cols, std::uint16_t rows) {
  impl_->cols = cols;
  impl_->rows = rows;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(impl_->master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(last_error_text());
  return {};
}

std::uint16_t PtyProc::cols() const { return impl_->cols; }
std::uint16_t PtyProc::rows() const { return impl_->rows; }

std::optional<std::uint32_t> PtyProc::pid() const { return static_cast<std::uint32_t>(impl_->child->pid()); }

// ---------------------------------------------------------------- session

namespace session {

std::vector<pid_t> pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::int32_t pid = 0;
    const auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && last == name.data() + name.size()) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> groups(pid_t sid) {
  std::vector<pid_t> out;
  for (pid_t pid : pids()) {
    if (pid <= 0 || ::getsid(pid) != sid) continue;
    if (const pid_t group = ::getpgid(pid); group > 0) out.push_back(group);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace session

}  // namespace quillory_core::terminal::pty
