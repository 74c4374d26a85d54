#include "base/proc/proc.h"
#include "base/proc/group.h"
#include "base/proc/wake.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

extern char** environ;

namespace quillory_base::proc {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> Command::environment() const {
  std::map<std::string, std::string> vars;
  if (!env_clear_) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : env_) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    const char* abbrev = sigabbrev_np(*s);
    return "signal: " + std::to_string(*s) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "unknown wait status " + std::to_string(raw);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected("no child");
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(sys::errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{raw};
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected("no child");
  in_.reset();  // a child reading stdin would otherwise wait for us forever
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(sys::errno_text(errno));
  status_ = ExitStatus{raw};
  return *status_;
}

namespace {

// How often a waiter without a pidfd (kernels before 5.3) looks at its child.
constexpr auto kReapPollInterval = std::chrono::milliseconds(100);

// The wait status of an ended child as waitpid() would have given it.
int raw_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

// Whether `pid` has exited, without reaping it; an error of waitid otherwise.
std::expected<std::optional<ExitStatus>, std::string> peek_status(pid_t pid, int flags) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(sys::errno_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // WNOHANG and still running
  return std::optional<ExitStatus>(ExitStatus{raw_status(info)});
}

}  // namespace

std::expected<std::optional<ExitStatus>, std::string> Child::wait_unreaped(std::stop_token stop) const {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected("no child");
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!exited) {
    while (!stop.stop_requested()) {
      auto status = peek_status(pid_, WNOHANG);
      if (!status || *status) return status;
      std::this_thread::sleep_for(kReapPollInterval);
    }
    return std::optional<ExitStatus>();
  }
  const WakeFd woken(std::move(stop));
  while (woken.wait(exited.get(), -1) != WakeFd::Woke::Ready)
    if (woken.stopped()) return std::optional<ExitStatus>();
  return peek_status(pid_, 0);
}

std::expected<std::optional<ExitStatus>, std::string> peek_exit(const Child& child) {
  if (!child.running()) return std::unexpected("no child");
  return peek_status(child.pid(), WNOHANG);
}

std::expected<Fd, std::string> exit_notifier(const Child& child) {
  if (!child.running()) return std::unexpected("no child");
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!fd) return std::unexpected(sys::errno_text(errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

bool signal_group(pid_t group, int sig) { return group > 0 && ::kill(-group, sig) == 0; }

bool group_has_others(pid_t group) {
  if (group <= 0) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(group)) continue;
    // Read with plain calls: the stat file of a process that is being reaped fails its read
    // (ESRCH), and a file stream's buffer throws on a failed read.
    std::string stat;
    const int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      stat.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // pid (comm) state ppid pgrp …; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == group && state != "Z" && state != "X") return true;
  }
  return false;
}

std::expected<void, std::string> Child::kill() {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(sys::errno_text(errno));
  return {};
}

std::expected<void, std::string> Child::signal(int sig) {
  if (pid_ <= 0) return std::unexpected("no child");
  if (status_) return {};
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return std::unexpected(sys::errno_text(errno));
  return {};
}

void Child::kill_group(int sig) {
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

void Child::close_pipes() {
  in_.reset();
  out_.reset();
  err_.reset();
}

namespace {

// The executable for `program`: itself when it names a path, else the first
// executable regular file of that name on PATH. Resolved before fork so the
// child only calls async-signal-safe functions.
std::optional<std::string> resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Everything the child needs between its start and the exec, prepared
// before it starts, since from then on the child may only make system calls.
struct ChildSetup {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: the parent's
  pid_t parent = -1;
  bool die_with_parent = false, own_group = false, new_session = false, want_terminal = false;
  const std::vector<int>* ignored = nullptr;
  const std::vector<std::pair<int, int>>* passes = nullptr;  // (source, target)
  Stdio in_how = Stdio::Inherit, out_how = Stdio::Inherit, err_how = Stdio::Inherit;
  // terminal: the controlling terminal's copy, -1 when it could not be made
  int in_read = -1, out_write = -1, err_write = -1, null_fd = -1, terminal = -1, report_write = -1;
};

// The child from its start to the exec. It may share the parent's memory
// (see start_child), so it calls nothing but system calls and writes
// nothing but its own stack. A failure is written to the report pipe as
// an errno value.
[[noreturn]] void child_main(const ChildSetup& s) {
  if (s.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != s.parent) ::_exit(0);
  }
  if (s.new_session)
    ::setsid();
  else if (s.own_group)
    ::setpgid(0, 0);
  // The handlers are the defaults before any signal is let in: until the
  // exec, a handler of the parent would run on the parent's memory.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);  // SIGPIPE is ignored in the parent
  for (int sig : *s.ignored) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  auto wire = [&](Stdio how, int pipe_end, int target) {
    if (how == Stdio::Pipe) ::dup2(pipe_end, target);
    if (how == Stdio::Null && s.null_fd >= 0) ::dup2(s.null_fd, target);
  };
  int e = 0;
  if (s.want_terminal) {
    // The session is new and has no controlling terminal yet; the slave,
    // opened without becoming one, is made it here.
    for (int target = 0; target <= 2; ++target) ::dup2(s.terminal, target);
    if (s.terminal < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) e = s.terminal < 0 ? EBADF : errno;
  } else {
    wire(s.in_how, s.in_read, 0);
    wire(s.out_how, s.out_write, 1);
    wire(s.err_how, s.err_write, 2);
  }
  for (auto [src, as] : *s.passes) ::dup2(src, as);
  if (e == 0 && s.cwd != nullptr && ::chdir(s.cwd) != 0) e = errno;
  if (e == 0) {
    ::execve(s.exe, s.argv, s.envp);
    e = errno;
  }
  [[maybe_unused]] auto n = ::write(s.report_write, &e, sizeof e);
  ::_exit(127);
}

int child_entry(void* setup) { child_main(*static_cast<const ChildSetup*>(setup)); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;  // the sanitizers' runtimes must see a child of their own
#else
constexpr bool kShareMemory = true;
#endif

// Starts the child; its id, or -1 with errno set. The child shares this
// process's memory until it execs (this thread waits until then): a fork
// would copy the page tables of the whole app and leave every page it then
// writes to be copied once more, for a child that only execs. Every signal
// stays blocked on this thread meanwhile, so no handler of this process
// runs in the child before child_main has reset them.
pid_t start_child(const ChildSetup& setup) {
  sigset_t all, was;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  pid_t pid = -1;
  int err = 0;
  if constexpr (kShareMemory) {
    constexpr std::size_t kStack = 64 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      err = errno;
    } else {
      pid = ::clone(child_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    const_cast<ChildSetup*>(&setup));
      // The child's calls set this thread's errno too (they share it): read
      // only when there is no child.
      err = errno;
      ::munmap(stack, kStack);
    }
  } else {
    pid = ::fork();
    if (pid == 0) child_main(setup);
    err = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  errno = err;
  return pid;
}

}  // namespace

Spawner::Spawner() : thread_("quillory-spawn", [this](std::stop_token stop) { run(stop); }) {}

Spawner::~Spawner() = default;  // thread_ goes first: stop requested, then joined

void Spawner::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::expected<Child, std::string> Spawner::spawn(const Command& cmd) {
  std::promise<std::expected<Child, std::string>> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back([&] { done.set_value(fork_exec(cmd)); });
  }
  cv_.notify_one();
  return result.get();
}

std::expected<Child, std::string> Spawner::fork_exec(const Command& cmd) {
  const std::vector<std::string> env = cmd.environment();
  const auto exe = resolve(cmd.program_, env);
  if (!exe) return std::unexpected(sys::errno_text(ENOENT));

  std::vector<const char*> argv{cmd.program_.c_str()};
  for (const auto& a : cmd.args_) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  Child child;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((cmd.stdin_ == Stdio::Pipe && !make_pipe(in)) || (cmd.stdout_ == Stdio::Pipe && !make_pipe(out)) ||
      (cmd.stderr_ == Stdio::Pipe && !make_pipe(err)) || !make_pipe(report)) {
    const int e = errno;
    close_all();
    return std::unexpected(sys::errno_text(e));
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Passed descriptors are first moved above every target number, so one
  // dup2 cannot overwrite the source of another.
  std::vector<std::pair<int, int>> passes;
  for (auto [fd, as] : cmd.pass_) passes.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 1024), as);
  const int terminal = cmd.terminal_ >= 0 ? ::fcntl(cmd.terminal_, F_DUPFD_CLOEXEC, 1024) : -1;

  const ChildSetup setup{.exe = exe->c_str(),
                         .argv = const_cast<char* const*>(argv.data()),
                         .envp = const_cast<char* const*>(envp.data()),
                         .cwd = cmd.cwd_ ? cmd.cwd_->c_str() : nullptr,
                         .parent = ::getpid(),
                         .die_with_parent = cmd.die_with_parent_,
                         .own_group = cmd.own_group_,
                         .new_session = cmd.new_session_,
                         .want_terminal = cmd.terminal_ >= 0,
                         .ignored = &cmd.ignored_,
                         .passes = &passes,
                         .in_how = cmd.stdin_,
                         .out_how = cmd.stdout_,
                         .err_how = cmd.stderr_,
                         .in_read = in[0],
                         .out_write = out[1],
                         .err_write = err[1],
                         .null_fd = null_fd,
                         .terminal = terminal,
                         .report_write = report[1]};
  const pid_t pid = start_child(setup);
  const int fork_errno = errno;
  if (null_fd >= 0) ::close(null_fd);
  if (terminal >= 0) ::close(terminal);
  for (auto [src, as] : passes) ::close(src);
  if (pid < 0) {
    close_all();
    return std::unexpected(sys::errno_text(fork_errno));
  }
  ::close(report[1]);
  report[1] = -1;
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  report[0] = -1;
  for (int* fd : {&in[0], &out[1], &err[1]})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  child.pid_ = pid;
  child.in_ = Fd(in[1]);
  child.out_ = Fd(out[0]);
  child.err_ = Fd(err[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    child.wait();
    return std::unexpected(sys::errno_text(child_errno));
  }
  return child;
}

std::expected<Child, std::string> spawn(const Command& cmd) {
  // Never destroyed: its thread must outlive every child that asked for the
  // parent-death signal, which is the whole process, and spawn() may still be
  // called while static objects are being destroyed.
  static Spawner* spawner = new Spawner();
  return spawner->spawn(cmd);
}

namespace {

// Waits until `child` exits, then reaps it; returns early, leaving it
// unreaped, once `stop` is requested.
void reap_unless_stopped(Child& child, std::stop_token stop) {
  auto ended = child.wait_unreaped(stop);
  if (ended && *ended) (void)child.wait();
}

}  // namespace

std::expected<void, std::string> Reaper::reap(Child child, const std::string& thread_name) {
  // The thread's function must be copyable; the Child is not.
  auto shared = std::make_shared<Child>(std::move(child));
  try {
    threads_.start(thread_name, [shared](std::stop_token stop) {
      shared->close_pipes();
      reap_unless_stopped(*shared, stop);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<void, std::string> reap_in_background(Child child, const std::string& thread_name) {
  static Reaper reaper;  // ends its threads at exit
  return reaper.reap(std::move(child), thread_name);
}

bool LineReader::fill() {
  if (eof_ || error_ != 0) return false;
  ssize_t n;
  do n = ::read(fd_.get(), buf_, sizeof buf_);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  return true;
}

std::expected<std::optional<std::string>, std::string> LineReader::next_line() {
  auto line = read_line(true);
  if (line && *line && !text::is_valid_utf8(**line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

std::expected<std::optional<std::string>, std::string> LineReader::next_raw_line() { return read_line(false); }

std::expected<std::optional<std::string>, std::string> LineReader::read_line(bool utf8) {
  if (line_.capacity() > kMaxKeptCapacity) std::string().swap(line_);
  line_.clear();
  // line_ keeps one byte more than max_line_ for a '\r' before the '\n';
  // `dropped` counts what came after that.
  const std::size_t keep = max_line_ + 1;
  std::uint64_t dropped = 0;
  char last = 0;
  bool any = false, ended = false;
  while (!ended) {
    if (pos_ == len_ && !fill()) break;
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    ended = nl != nullptr;
    const std::size_t take = ended ? static_cast<const char*>(nl) - start : len_ - pos_;
    const std::size_t kept = std::min(take, keep - line_.size());
    line_.append(start, kept);
    dropped += take - kept;
    if (take > 0) last = start[take - 1];
    pos_ += take + (ended ? 1 : 0);
  }
  line_ended_ = ended;
  if (!ended) {
    if (error_ != 0) return std::unexpected(sys::errno_text(error_));
    if (!any || line_.empty()) return std::optional<std::string>();
  } else if (last == '\r') {
    if (dropped > 0)
      --dropped;
    else
      line_.pop_back();
  }
  if (line_.size() > max_line_) {  // then it holds max_line_ + 1 bytes of the line
    const std::size_t kept = utf8 ? text::truncate_bytes(line_, max_line_).size() : max_line_;
    cut_bytes_ += dropped + (line_.size() - kept);
    ++cut_lines_;
    line_.resize(kept);
  }
  return line_;
}

}  // namespace quillory_base::proc
