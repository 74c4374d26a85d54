#include "base/proc/proc.h"
#include "base/proc/group.h"
#include "base/proc/wake.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/sys/sys.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/procfs.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillory_base::proc {
namespace {

using namespace std::chrono_literals;

// When started with QUILLORY_PROC_TEST_PARENT set, this program is the parent
// in the parent-death test: it starts a long sleep that must die with it,
// prints the sleeper's pid and waits to be killed.
const bool kHelper = [] {
  if (!quillory_base::sys::env("QUILLORY_PROC_TEST_PARENT")) return false;
  Command cmd("sleep");
  cmd.arg("30").die_with_parent();
  auto child = spawn(cmd);
  if (!child) std::_Exit(3);
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}();

using quillory_testing::eventually;
using quillory_testing::gone_within;

std::string read_all(Fd fd) {
  LineReader r(std::move(fd));
  std::string out;
  while (auto line = r.next_line()) {
    if (!*line) break;
    out += **line + "\n";
  }
  return out;
}

TEST(Spawn, RunsProgramWithArgumentsEnvironmentAndDirectory) {
  Command cmd("sh");
  cmd.args({"-c", "echo \"$1:$QUILLORY_T:${HOME-unset}\"; pwd", "sh", "arg one"})
      .env("QUILLORY_T", "set")
      .env("HOME", std::nullopt)
      .cwd("/tmp")
      .stdout_to(Stdio::Pipe);
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->take_stdout()), "arg one:set:unset\n/tmp\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Spawn, ReportsStartFailuresWithTheSystemText) {
  auto missing = spawn(Command("quillory-no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  Command bad_dir("true");
  bad_dir.cwd("/nonexistent/dir");
  auto r = spawn(bad_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Spawn, ChildSeesOnlyStandardAndPassedDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Command cmd("sh");
  cmd.args({"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}).stdout_to(Stdio::Pipe).pass_fd(p[1], 7);
  auto child = spawn(cmd);
  ::close(leaky);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error();
  // 0-2, the passed 7, and the descriptor ls opens to read the directory.
  const std::string fds = read_all(child->take_stdout());
  EXPECT_TRUE(fds == "0 1 2 3 7 \n" || fds == "0 1 2 7 \n") << fds;
  child->wait();
}

TEST(Spawn, ChildStartsWithDefaultSignalsUnlessAskedToIgnore) {
  ::signal(SIGPIPE, SIG_IGN);
  Command cmd("sh");
  cmd.args({"-c", "grep -e SigBlk -e SigIgn /proc/self/status"}).stdout_to(Stdio::Pipe).ignore_signal(SIGTERM);
  // Blocked on the asking thread: the child still starts with none blocked.
  sigset_t usr1, was;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &was);
  auto child = spawn(cmd);
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ASSERT_TRUE(child);
  const std::string lines = read_all(child->take_stdout());
  auto mask = [&](const std::string& name) {
    const auto at = lines.find(name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(lines.substr(at + name.size() + 2), nullptr, 16);
  };
  const unsigned long long ignored = mask("SigIgn");
  EXPECT_TRUE(ignored & (1ULL << (SIGTERM - 1))) << lines;
  EXPECT_FALSE(ignored & (1ULL << (SIGPIPE - 1))) << lines;  // ignored in this process, default in the child
  EXPECT_EQ(mask("SigBlk"), 0u) << lines;
  child->wait();
}

TEST(Spawn, DieWithParentKillsTheChildWhenItsParentIsKilled) {
  Command parent(std::filesystem::read_symlink("/proc/self/exe").string());
  parent.env("QUILLORY_PROC_TEST_PARENT", "1").stdout_to(Stdio::Pipe);
  auto p = spawn(parent);
  ASSERT_TRUE(p) << p.error();
  LineReader r(p->take_stdout());
  auto line = r.next_line();
  ASSERT_TRUE(line && *line);
  const pid_t sleeper = std::stoi(**line);
  ASSERT_TRUE(quillory_testing::process_alive(sleeper));
  ::kill(p->pid(), SIGKILL);
  p->wait();
  EXPECT_TRUE(gone_within(sleeper, 1000ms));
}

TEST(Spawn, ChildOutlivesTheThreadThatAskedForIt) {
  pid_t pid = -1;
  Child kept;
  std::thread([&] {
    Command cmd("sleep");
    cmd.arg("30").die_with_parent();
    auto c = spawn(cmd);
    ASSERT_TRUE(c);
    pid = c->pid();
    kept = std::move(*c);
  }).join();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(quillory_testing::process_alive(pid));
  kept.kill();
  kept.wait();
}

TEST(Spawn, OwnProcessGroupAndBackgroundReaping) {
  Command cmd("sh");
  cmd.args({"-c", "sleep 30 & wait"}).own_process_group();
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  const pid_t pid = child->pid();
  child->kill_group(SIGKILL);
  ASSERT_TRUE(reap_in_background(std::move(*child), "test-reaper"));
  EXPECT_TRUE(gone_within(pid, 2000ms));  // neither running nor a zombie
}

TEST(Signal, ReachesTheChildAloneAndNeverAReapedPid) {
  // The child leads no group of its own: a group signal would hit this test.
  Command cmd("sh");
  cmd.args({"-c", "trap 'exit 7' TERM; while :; do sleep 0.01; done"});
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  // SIGTERM may land before the trap is set: then the shell dies of it.
  EXPECT_TRUE(status->code() == 7 || status->signal() == SIGTERM) << status->to_string();
  EXPECT_TRUE(child->signal(SIGKILL));  // reaped: nothing sent, no error
  Child empty;
  EXPECT_EQ(empty.signal(SIGTERM).error(), "no child");
}

TEST(Spawner, DestroyingItEndsItsThreadAndWithItTheChildrenThatDieWithTheirParent) {
  Child kept;
  {
    Spawner own;  // its thread now waits for work
    Command cmd("sleep");
    cmd.arg("30").die_with_parent();
    auto child = own.spawn(cmd);
    ASSERT_TRUE(child);
    kept = std::move(*child);
  }
  const auto status = kept.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(Reaper, DestroyingItWhileItWaitsForARunningChildEndsItsThreadAndLeavesTheChild) {
  Command cmd("sleep");
  cmd.arg("30");
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  {
    Reaper reaper;
    ASSERT_TRUE(reaper.reap(std::move(*child), "test-reaper"));
    EXPECT_EQ(reaper.waiting(), 1u);
  }
  EXPECT_TRUE(quillory_testing::process_alive(pid));
  ::kill(pid, SIGKILL);
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);  // still ours to reap: the reaper did not take it
}

// The master and slave of a fresh pseudo-terminal, neither a controlling
// terminal of this process.
struct PtyPair {
  Fd master, slave;
  std::string slave_path;
};

PtyPair open_pty() {
  PtyPair p;
  p.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(p.master);
  EXPECT_EQ(::grantpt(p.master.get()), 0);
  EXPECT_EQ(::unlockpt(p.master.get()), 0);
  char name[128] = {};
  EXPECT_EQ(::ptsname_r(p.master.get(), name, sizeof name), 0);
  p.slave_path = name;
  p.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(p.slave);
  return p;
}

// Field `n` (1-based, as proc(5) counts) of /proc/<pid>/stat.
long long stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) rest >> field;
  return std::stoll(field);
}

TEST(Spawn, ControllingTerminalIsTheSlaveOnStandardDescriptorsInANewSession) {
  PtyPair pty = open_pty();
  Command cmd("sh");
  cmd.args({"-c", "tty; exec sleep 30"}).controlling_terminal(pty.slave.get());
  auto child = spawn(cmd);
  pty.slave.reset();
  ASSERT_TRUE(child) << child.error();
  auto line = quillory_testing::read_line(pty.master.get(), 5000ms);
  ASSERT_TRUE(line);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  EXPECT_EQ(*line, pty.slave_path);  // tty(1) names the terminal on its standard input
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  struct stat st {};
  ASSERT_EQ(::stat(pty.slave_path.c_str(), &st), 0);
  EXPECT_EQ(stat_field(child->pid(), 7), static_cast<long long>(st.st_rdev));  // tty_nr: the controlling terminal
  child->kill();
  child->wait();
}

TEST(Wait, UnreapedWaitReportsTheEndAndLeavesAZombieUntilTheChildIsReaped) {
  struct Case {
    const char* script;
    std::optional<int> code, signal;
  };
  for (const Case& c : {Case{"exit 3", 3, std::nullopt}, Case{"kill -TERM $$", std::nullopt, SIGTERM}}) {
    SCOPED_TRACE(c.script);
    Command cmd("sh");
    cmd.args({"-c", c.script});
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    auto ended = child->wait_unreaped();
    ASSERT_TRUE(ended && *ended) << (ended ? "still running" : ended.error());
    EXPECT_EQ((*ended)->code(), c.code);
    EXPECT_EQ((*ended)->signal(), c.signal);
    const auto entry = std::filesystem::path("/proc") / std::to_string(child->pid());
    EXPECT_TRUE(std::filesystem::exists(entry));  // a zombie: the pid is still taken
    EXPECT_FALSE(quillory_testing::process_alive(child->pid()));
    EXPECT_TRUE(child->signal(SIGTERM));  // not reaped yet, so still a signal to our own child
    auto reaped = child->wait();
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->raw, (*ended)->raw);
    EXPECT_FALSE(std::filesystem::exists(entry));
  }
}

TEST(Wait, UnreapedWaitGivesUpWhenStoppedAndTheChildRunsOn) {
  Command cmd("sleep");
  cmd.arg("30");
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto ended = child->wait_unreaped(stop.get_token());
  stopper.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_TRUE(quillory_testing::process_alive(child->pid()));
  child->kill();
  child->wait();
}

// A group leader that exited stays unreaped while a member of its group runs;
// the group signal reaches the member, and a zombie member does not count.
TEST(Wait, PeekAndGroupMembersOfAnUnreapedLeader) {
  Command cmd("sh");
  cmd.args({"-c", "sleep 300 >/dev/null 2>&1 & echo $!"}).stdout_to(Stdio::Pipe).own_process_group();
  auto leader = spawn(cmd);
  ASSERT_TRUE(leader) << leader.error();
  auto notifier = exit_notifier(*leader);
  ASSERT_TRUE(notifier) << notifier.error();
  auto line = LineReader(leader->take_stdout()).next_line();
  ASSERT_TRUE(line && *line);
  const pid_t member = std::stoi(**line);
  auto ended = leader->wait_unreaped();
  ASSERT_TRUE(ended && *ended);
  auto peeked = peek_exit(*leader);
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ((*peeked)->code(), 0);
  EXPECT_TRUE(group_has_others(leader->pid()));
  EXPECT_TRUE(signal_group(leader->pid(), SIGKILL));
  EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(member); }));
  EXPECT_TRUE(eventually([&] { return !group_has_others(leader->pid()); }));
  ASSERT_TRUE(leader->wait());
  EXPECT_FALSE(exit_notifier(*leader));
  EXPECT_FALSE(peek_exit(*leader));

  Command quick("sleep");
  quick.arg("300");
  auto running = spawn(quick);
  ASSERT_TRUE(running);
  auto still = peek_exit(*running);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  running->kill();
  running->wait();
}

TEST(ExitStatusText, NamesCodesAndSignals) {
  auto exits = spawn(Command("false"));
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->wait()->to_string(), "exit status: 1");
  Command sleeper("sleep");
  sleeper.arg("30");
  auto killed = spawn(sleeper);
  ASSERT_TRUE(killed);
  killed->kill();
  EXPECT_EQ(killed->wait()->to_string(), "signal: 9 (SIGKILL)");
}

Fd pipe_with(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread([w = p[1], bytes] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(w, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(w);
  }).detach();
  return Fd(p[0]);
}

TEST(LineReader, SplitsLinesAndKeepsMemoryBounded) {
  // A limit above the long line: it is kept whole, and its buffer given back.
  LineReader r(pipe_with("a\r\nb\n\n" + std::string(1 << 20, 'x') + "\nlast"), std::size_t{2} << 20);
  EXPECT_EQ(**r.next_line(), "a");
  EXPECT_EQ(**r.next_line(), "b");
  EXPECT_EQ(**r.next_line(), "");
  EXPECT_EQ((**r.next_line()).size(), 1u << 20);
  EXPECT_EQ(**r.next_line(), "last");
  EXPECT_LE(r.buffer_capacity(), LineReader::kMaxKeptCapacity);
  auto end = r.next_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(LineReader, EndlessLineFromAChildIsCutAndCountedAndTheNextArrivesWhole) {
  constexpr std::size_t kLong = 8 << 20;  // no newline for 8 MiB
  Command cmd("sh");
  cmd.args({"-c", "head -c " + std::to_string(kLong) + " /dev/zero | tr '\\0' x; echo; echo next"})
      .stdout_to(Stdio::Pipe);
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  LineReader r(child->take_stdout());
  EXPECT_EQ(r.max_line(), LineReader::kDefaultMaxLine);
  const auto cut = r.next_line();
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(**cut, std::string(LineReader::kDefaultMaxLine, 'x'));
  EXPECT_LE(r.buffer_capacity(), 2 * LineReader::kDefaultMaxLine);  // not the 8 MiB the child wrote
  EXPECT_EQ(r.cut_lines(), 1u);
  EXPECT_EQ(r.cut_bytes(), kLong - LineReader::kDefaultMaxLine);
  EXPECT_EQ(**r.next_line(), "next");
  EXPECT_FALSE(*r.next_line());
  EXPECT_EQ(r.cut_lines(), 1u);
  EXPECT_TRUE(child->wait()->success());
}

TEST(LineReader, CutsAtTheLimitWithoutCountingLineEnds) {
  struct Case {
    std::string bytes;  // one line, as written
    std::string line;   // as next_line gives it with a limit of 4
    std::uint64_t cut;
  } cases[] = {
      {"abcd\n", "abcd", 0},
      {"abcd\r\n", "abcd", 0},     // the "\r\n" is not part of the line
      {"abcde\n", "abcd", 1},
      {"abcde\r\n", "abcd", 1},
      {"ab\xC3\xA9\xC3\xA9\n", "ab\xC3\xA9", 2},
      {"a\xC3\xA9\xC3\xA9\n", "a\xC3\xA9", 2},  // the split "é" goes whole
      {"\xF0\x9F\x98\x80!\n", "\xF0\x9F\x98\x80", 1},
  };
  for (const auto& c : cases) {
    LineReader r(pipe_with(c.bytes + "next\n"), 4);
    EXPECT_EQ(**r.next_line(), c.line) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.cut_bytes(), c.cut) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.cut_lines(), c.cut == 0 ? 0u : 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(**r.next_line(), "next");
  }
  LineReader last(pipe_with("abcdefgh"), 4);  // the last line, without a line feed
  EXPECT_EQ(**last.next_line(), "abcd");
  EXPECT_EQ(last.cut_bytes(), 4u);
  EXPECT_FALSE(*last.next_line());
  LineReader raw(pipe_with("a\xC3\xA9\xC3\xA9\n"), 4);
  EXPECT_EQ(**raw.next_raw_line(), "a\xC3\xA9\xC3");  // bytes as they are, cut at the limit
  EXPECT_EQ(raw.cut_bytes(), 1u);
}

TEST(LineReader, TellsWhetherTheLineEndedWithItsLineFeed) {
  LineReader r(pipe_with("whole\n\ncut short"));
  EXPECT_FALSE(r.line_ended());  // nothing read yet
  EXPECT_EQ(**r.next_raw_line(), "whole");
  EXPECT_TRUE(r.line_ended());
  EXPECT_EQ(**r.next_raw_line(), "");
  EXPECT_TRUE(r.line_ended());
  EXPECT_EQ(**r.next_raw_line(), "cut short");
  EXPECT_FALSE(r.line_ended());
  EXPECT_FALSE(*r.next_raw_line());
}

TEST(LineReader, RefusesInvalidUtf8) {
  LineReader r(pipe_with("ok\n\xFF\xFE\n"));
  EXPECT_EQ(**r.next_line(), "ok");
  EXPECT_FALSE(r.next_line());
}

// A waiter on a pipe: each of these ends its wait, no wake is lost, and a
// stop ends every later one too.
TEST(WakeFd, AWaitEndsOnItsDescriptorOnAWakeAndOnAStopForGood) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd rd(p[0]), wr(p[1]);
  std::stop_source source;
  WakeFd wake(source.get_token());

  EXPECT_EQ(wake.wait(rd.get(), 0), WakeFd::Woke::TimedOut) << "nothing to read yet";
  ASSERT_EQ(::write(wr.get(), "x", 1), 1);
  EXPECT_EQ(wake.wait(rd.get(), -1), WakeFd::Woke::Ready);
  char c;
  ASSERT_EQ(::read(rd.get(), &c, 1), 1);

  // A wake that comes along with the descriptor ends the next wait, once.
  ASSERT_EQ(::write(wr.get(), "x", 1), 1);
  wake.wake();
  EXPECT_EQ(wake.wait(rd.get(), -1), WakeFd::Woke::Ready);
  ASSERT_EQ(::read(rd.get(), &c, 1), 1);
  EXPECT_EQ(wake.wait(rd.get(), -1), WakeFd::Woke::Woken) << "the wake that came along is not lost";
  EXPECT_EQ(wake.wait(rd.get(), 0), WakeFd::Woke::TimedOut);

  // Woken from another thread while it waits without a limit; the wake is
  // used up, so the next wait runs to its time limit.
  std::jthread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.wake();
  });
  EXPECT_EQ(wake.wait(rd.get(), -1), WakeFd::Woke::Woken);
  waker.join();
  EXPECT_EQ(wake.wait(rd.get(), 10), WakeFd::Woke::TimedOut);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
  });
  EXPECT_EQ(wake.wait(rd.get(), -1), WakeFd::Woke::Woken);
  stopper.join();
  EXPECT_EQ(wake.wait(rd.get(), -1), WakeFd::Woke::Woken) << "a stop stays seen";
  EXPECT_TRUE(wake.stopped());

  // A token stopped before the wait's owner was made.
  WakeFd late(source.get_token());
  EXPECT_EQ(late.wait(rd.get(), -1), WakeFd::Woke::Woken);
}

}  // namespace
}  // namespace quillory_base::proc
