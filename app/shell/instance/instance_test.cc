#include "app/shell/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "app/shell/deep_link/deep_link.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace {

using namespace quillory_base::short_names;
namespace instance = quillory::instance;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// How long a test waits for the watcher's messages: far beyond a healthy run
// (a few seconds at most), so a loaded machine only makes it slower.
constexpr auto kMessageLimit = 60s;

// What the watcher's hooks saw, for waiting on from the test thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int reveals = 0;
  std::vector<std::string> messages;
  // For each reveal, in order: how many messages had been handed on before
  // it. A connection is revealed when it is accepted.
  std::vector<std::size_t> messages_before_reveal;

  instance::ShowHooks hooks() {
    return {.reveal =
                [this] {
                  std::lock_guard lock(mu);
                  ++reveals;
                  messages_before_reveal.push_back(messages.size());
                  cv.notify_all();
                },
            .message =
                [this](const std::string& m) {
                  std::lock_guard lock(mu);
                  messages.push_back(m);
                  cv.notify_all();
                }};
  }
  bool wait_messages(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kMessageLimit, [&] { return messages.size() >= n; });
  }
};

int connect_to(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_and_close(const fs::path& path, const std::string& message) {
  int fd = connect_to(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(fd);
}

// Runs `body` in a child process that has become the user nobody; returns
// its exit status.
template <class F>
int as_nobody(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(InstancePaths, FollowTheEnvironment) {
  const std::string uid = std::to_string(getuid());
  setenv("TMPDIR", "/some/tmp", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/x", 1);
  EXPECT_EQ(instance::lock_path(), fs::path("/some/tmp/quillory-" + uid + ".lock"));
  EXPECT_EQ(instance::show_socket_path(), fs::path("/run/user/x/quillory-show.sock"));
  setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(instance::show_socket_path(), fs::path("/some/tmp/quillory-" + uid + ".sock"));
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("TMPDIR");
  EXPECT_EQ(instance::show_socket_path(), fs::path("/tmp/quillory-" + uid + ".sock"));
  EXPECT_EQ(instance::lock_path(), fs::path("/tmp/quillory-" + uid + ".lock"));
}

TEST(InstanceLease, FirstHoldsSecondIsBusyAndAClosedHolderFreesIt) {
  quillory_testing::TempDir dir;
  fs::path lock = dir.path() / "x.lock";
  auto first = instance::take_lease(lock);
  ASSERT_EQ(first.state, instance::LeaseState::Held);
  struct stat st{};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(instance::take_lease(lock).state, instance::LeaseState::Busy);
  close(first.fd);
  auto again = instance::take_lease(lock);
  EXPECT_EQ(again.state, instance::LeaseState::Held);
  close(again.fd);
}

TEST(InstanceLease, LockFileThatIsNotOurOwnIsNotUsed) {
  quillory_testing::TempDir dir;
  fs::path foreign = dir.path() / "foreign.lock";
  close(open(foreign.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(instance::take_lease(foreign).state, instance::LeaseState::OpenFailed);

  fs::path open_to_all = dir.path() / "open.lock";
  close(open(open_to_all.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(chmod(open_to_all.c_str(), 0666), 0);
  EXPECT_EQ(instance::take_lease(open_to_all).state, instance::LeaseState::OpenFailed);

  fs::path link = dir.path() / "link.lock";
  fs::create_symlink(dir.path() / "elsewhere", link);
  EXPECT_EQ(instance::take_lease(link).state, instance::LeaseState::OpenFailed);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  EXPECT_EQ(instance::take_lease(dir.path() / "missing" / "x.lock").state, instance::LeaseState::OpenFailed);
}

// The show watcher's tests: a socket path in a fresh folder, and what the
// hooks of the watcher start() puts there see.
class ShowWatcher : public ::testing::Test {
 protected:
  void start() {
    auto w = instance::ShowWatcher::start(sock, seen.hooks());
    ASSERT_TRUE(w) << w.error();
    watcher = std::move(*w);
  }

  quillory_testing::TempDir dir;
  fs::path sock = dir.path() / "show.sock";
  Seen seen;
  std::unique_ptr<instance::ShowWatcher> watcher;
};

TEST_F(ShowWatcher, ShowRevealsAndAStaleSocketFileIsReplaced) {
  {
    // A killed instance leaves its socket file behind.
    auto old = instance::ShowWatcher::start(sock, {});
    ASSERT_TRUE(old) << old.error();
  }
  ASSERT_TRUE(fs::is_socket(sock));
  EXPECT_LT(connect_to(sock), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  struct stat st{};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  instance::signal_existing_instance_at(sock, std::nullopt);
  ASSERT_TRUE(seen.wait_messages(1));
  EXPECT_EQ(seen.messages[0], "show");
  EXPECT_EQ(seen.reveals, 1);
}

TEST_F(ShowWatcher, MessageIsCutAt320Bytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string message = "open " + std::string(395, 'a');
  send_and_close(sock, message);
  ASSERT_TRUE(seen.wait_messages(1));
  EXPECT_EQ(seen.messages[0], message.substr(0, instance::kMaxMessage));
}

TEST_F(ShowWatcher, SilentClientEndsEmptyAfterItsSilenceWithoutHoldingALaterOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  int silent = connect_to(sock);
  ASSERT_GE(silent, 0);
  send_and_close(sock, "show");
  ASSERT_TRUE(seen.wait_messages(2));
  // The later client is not kept waiting behind the silent one.
  EXPECT_EQ(seen.messages[0], "show");
  EXPECT_EQ(seen.messages[1], "");
  close(silent);
}

TEST_F(ShowWatcher, SlowClientIsDroppedAtItsDeadlineWhileASecondLaunchIsServedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto connected = std::chrono::steady_clock::now();
  int slow = connect_to(sock);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(send(slow, "o", 1, MSG_NOSIGNAL), 1);

  instance::signal_existing_instance_at(sock, std::nullopt);
  ASSERT_TRUE(seen.wait_messages(1));
  EXPECT_EQ(seen.messages[0], "show");
  char byte;
  EXPECT_EQ(recv(slow, &byte, 1, MSG_DONTWAIT), -1) << "the slow client is still connected";
  EXPECT_EQ(errno, EAGAIN);

  // A byte every 100 ms never leaves the read silent for a second: only the
  // deadline of the whole message ends it.
  std::size_t sent = 1;
  bool dropped = false;
  while (!dropped && sent < instance::kMaxMessage) {
    pollfd fd{slow, POLLIN, 0};
    if (poll(&fd, 1, 100) == 0) {
      ASSERT_EQ(send(slow, "p", 1, MSG_NOSIGNAL), 1);
      ++sent;
      continue;
    }
    const ssize_t n = recv(slow, &byte, 1, 0);
    dropped = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(dropped);
  EXPECT_LT(sent, instance::kMaxMessage);
  EXPECT_GE(std::chrono::steady_clock::now() - connected, instance::kMessageDeadline);
  close(slow);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.messages, std::vector<std::string>{"show"}) << "the slow client's bytes are not handed on";
    EXPECT_EQ(seen.reveals, 2);
  }
  send_and_close(sock, "show");
  ASSERT_TRUE(seen.wait_messages(2));
  EXPECT_EQ(seen.messages[1], "show");
}

TEST_F(ShowWatcher, ClientsBeyondTheLimitWaitForARoomAndAreServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<int> silent;
  for (std::size_t i = 0; i < instance::kMaxClients; ++i) {
    silent.push_back(connect_to(sock));
    ASSERT_GE(silent.back(), 0);
  }
  send_and_close(sock, "show");
  ASSERT_TRUE(seen.wait_messages(instance::kMaxClients + 1));
  std::lock_guard lock(seen.mu);
  // Connections are accepted in the order they were made, so the last reveal
  // is the launch's. The silent clients' seconds end one by one, and the
  // launch takes the first room while the rest still run theirs: it is served
  // after at least one of them, not necessarily after all.
  ASSERT_EQ(seen.messages_before_reveal.size(), instance::kMaxClients + 1);
  EXPECT_GE(seen.messages_before_reveal.back(), 1u) << "accepted only once a silent client's second was over";
  EXPECT_EQ(std::count(seen.messages.begin(), seen.messages.end(), "show"), 1);
  EXPECT_EQ(std::count(seen.messages.begin(), seen.messages.end(), ""), instance::kMaxClients);
  for (int fd : silent) close(fd);
}

TEST_F(ShowWatcher, ClientOfAnotherUserIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Let the other user reach the socket at all: the peer check must stop it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  const std::string m = "open quillory://connect/123456789\n";  // made before the fork
  int rc = as_nobody([&] {
    int fd = connect_to(sock);
    if (fd < 0) return 2;
    // The watcher may already have hung up on us: that is the refusal, not a failure.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(fd, m.data(), m.size());
    close(fd);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  send_and_close(sock, "show");  // served after the foreign one
  ASSERT_TRUE(seen.wait_messages(1));
  EXPECT_EQ(seen.messages, std::vector<std::string>{"show"});
  EXPECT_EQ(seen.reveals, 1);
}

TEST(SignalExistingInstance, LinkIsNotHandedToASocketOfAnotherUser) {
  quillory_testing::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  fs::path sock = dir.path() / "show.sock";
  int ready[2], got[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(got), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0) _exit(91);
    chmod(sock.c_str(), 0666);
    (void)!write(ready[1], "r", 1);
    int c = accept(l, nullptr, nullptr);
    char buf[400];
    ssize_t n = 0, total = 0;
    while ((n = read(c, buf + total, sizeof buf - total)) > 0) total += n;
    (void)!write(got[1], buf, total);
    _exit(0);
  }
  close(ready[1]);
  close(got[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  instance::signal_existing_instance_at(sock, "quillory://connect/123456789");
  std::string received;
  char buf[400];
  for (ssize_t n; (n = read(got[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(got[0]);
  EXPECT_EQ(received, "show");
}

TEST(SignalExistingInstance, NobodyListeningIsOnlyAWarning) {
  auto logs = quillory_testing::capture_logs("quillory::instance");
  logs->take();
  quillory_testing::TempDir dir;
  instance::signal_existing_instance_at(dir.path() / "none.sock", "quillory://connect/123456789");
  instance::signal_existing_instance_at(dir.path() / std::string(200, 'x'), std::nullopt);
  EXPECT_EQ(logs->take(), (std::vector<std::string>{
                              "show socket: the running instance does not answer error=No such file or directory",
                              "show socket: the running instance does not answer error=path too long for a unix socket",
                          }));
  EXPECT_FALSE(fs::exists(dir.path() / "none.sock"));  // nothing made in its place
}

TEST(AppHooks, SecondLaunchLinkIsDeliveredOnceAndEmptyOpenDeliversNothing) {
  quillory_testing::TempDir dir;
  fs::path sock = dir.path() / "show.sock";
  std::mutex mu;
  std::condition_variable cv;
  int reveals = 0, events = 0;
  quillory::deep_link::Pending pending;
  quillory::deep_link::Effects effects{.reveal_main =
                                           [&] {
                                             std::lock_guard lock(mu);
                                             ++reveals;
                                             cv.notify_all();
                                           },
                                       .emit_deep_link =
                                           [&] {
                                             std::lock_guard lock(mu);
                                             ++events;
                                             cv.notify_all();
                                           },
                                       .pending = &pending};
  auto watcher = instance::ShowWatcher::start(sock, instance::app_hooks(effects));
  ASSERT_TRUE(watcher) << watcher.error();
  send_and_close(sock, "open \n");
  instance::signal_existing_instance_at(sock, "quillory://connect/123456789");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return events == 1; }));
    // One reveal per connection, and one more for the accepted link.
    EXPECT_EQ(reveals, 3);
  }
  quillory_base::json::Value expected = {{"kind", "connect"}, {"id", "123456789"}};
  EXPECT_EQ(pending.take(), expected);
  EXPECT_TRUE(pending.take().is_null());
}

}  // namespace
