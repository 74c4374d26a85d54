#include "app/shared/process/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>

#include "app/shared/i18n/i18n.h"
#include "base/proc/wake.h"

namespace quillory::process {

using quillory_base::proc::Fd;
using quillory_base::proc::WakeFd;

namespace {

std::optional<Fd> open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  return Fd(static_cast<int>(fd));
}

// Waits on the list's reaper thread for `pid` to end, then reaps it if it is
// still listed (a drain that took it reaps it itself).
void reap_when_ended(StreamChildren& list, pid_t pid, std::shared_ptr<Fd> pidfd, std::stop_token stop) {
  const WakeFd wake(std::move(stop));
  while (wake.wait(pidfd->get(), -1) != WakeFd::Woke::Ready)
    if (wake.stopped()) return;  // the drain reaps it
  std::lock_guard lock(list.mu);
  for (auto& c : list.children) {
    if (c.pid() != pid) continue;
    (void)c.try_wait();  // keeps the status: exited() still answers 1
    c.close_pipes();
  }
}

}  // namespace

void track(OwnedChild owned, StreamChildren& list) {
  Child c = owned.handoff([](Child&) {});
  const pid_t pid = c.pid();
  auto pidfd = open_pidfd(pid);
  {
    std::lock_guard lock(list.mu);
    list.children.push_back(std::move(c));
  }
  if (!pidfd) return;  // reaped by the next drain only
  try {
    list.reapers.start("quillory-reap", [&list, pid, fd = std::make_shared<Fd>(std::move(*pidfd))](
                                            std::stop_token stop) { reap_when_ended(list, pid, fd, std::move(stop)); });
  } catch (const std::system_error&) {
    // no thread: reaped by the next drain only
  }
}

std::expected<void, std::string> spawn_tracked(StreamChildren& list, const std::string& program,
                                               const std::vector<std::string>& args) {
  Command cmd(program);
  // Nothing reads its standard output (ffmpeg prints an RTP output's SDP there).
  cmd.args(args).stdout_to(quillory_base::proc::Stdio::Null).die_with_parent();
  auto child = OwnedChild::spawn(cmd);
  if (!child) return std::unexpected(program + " " + std::string(i18n::t("err.spawn")) + ": " + child.error());
  track(std::move(*child), list);
  return {};
}

std::expected<void, std::string> spawn_background(const Command& cmd, const std::string& thread_name) {
  auto owned = OwnedChild::spawn(cmd);
  if (!owned) return std::unexpected(owned.error());
  Child child = owned->handoff([](Child&) {});
  const pid_t pid = child.pid();
  auto reaped = quillory_base::proc::reap_in_background(std::move(child), thread_name);
  if (!reaped) {
    ::kill(pid, SIGKILL);  // the thread never took the child: kill it and reap it here
    int status;
    ::waitpid(pid, &status, 0);
    return std::unexpected(reaped.error());
  }
  return {};
}

void drain_procs(StreamChildren& list) {
  std::vector<Child> taken;
  {
    std::lock_guard lock(list.mu);
    list.counter.fetch_add(1, std::memory_order_seq_cst);
    taken.swap(list.children);
  }
  for (auto& c : taken) {
    terminate_child(c);
    c.close_pipes();
  }
}

std::variant<Generation::Published, OwnedChild> Generation::publish_encoder(OwnedChild child) {
  const pid_t pid = child.get().pid();
  std::optional<Fd> pidfd = open_pidfd(pid);
  std::unique_lock lock(list_->mu);
  if (!current()) {
    lock.unlock();
    return child;  // pidfd closes here
  }
  list_->children.push_back(child.handoff([](Child&) {}));
  return Published{pid, std::move(pidfd)};
}

std::optional<OwnedChild> Generation::take(pid_t pid) {
  std::lock_guard lock(list_->mu);
  if (!current()) return std::nullopt;
  auto& v = list_->children;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->pid() == pid) {
      OwnedChild out(std::move(*it));
      v.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

int Generation::exited(pid_t pid) {
  std::lock_guard lock(list_->mu);
  if (!current()) return 2;
  for (auto& c : list_->children) {
    if (c.pid() != pid) continue;
    auto r = c.try_wait();
    return r && *r ? 1 : 0;
  }
  return 2;
}

void ParentLifetime::wait(std::stop_token stop) {
  if (pidfd_) {
    const WakeFd wake(stop);
    while (wake.wait(pidfd_->get(), -1) != WakeFd::Woke::Ready && !wake.stopped()) continue;
    pidfd_.reset();
    return;
  }
  while (gen_.exited(pid_) == 0 && !stop.stop_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollFallbackMs));
}

}  // namespace quillory::process
