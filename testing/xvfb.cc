#include "testing/xvfb.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/sys/sys.h"

namespace quillory_testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);  // Xvfb start-up on a loaded CI machine
constexpr int kDisplayTries = 64;

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::expected<void, std::string> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + quillory_base::sys::errno_text(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// Starts argv (which names the pipe's write end) and reads its first line.
std::expected<std::pair<Child, std::string>, std::string> start_and_read(std::vector<std::string> argv, Pipe& p) {
  auto child = Child::spawn(argv, {p.write});
  if (!child) return std::unexpected(child.error());
  ::close(p.write);
  p.write = -1;
  auto line = read_line(p.read, kStartLimit);
  if (!line || line->empty()) return std::unexpected(argv[0] + " did not start");
  return std::pair<Child, std::string>(std::move(*child), std::move(*line));
}

enum class Start { kServing, kTaken, kTimedOut };

// Serving once the lock file names this child and its socket accepts; taken
// when the child exits first (another server holds the number).
Start wait_until_serving(Child& child, int n) {
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", n);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.wait_for(std::chrono::milliseconds(0))) return Start::kTaken;
    std::ifstream in(lock);
    long owner = 0;
    if (in >> owner && owner == child.pid()) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) ::close(fd);
      if (up) return Start::kServing;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Start::kTimedOut;
}

}  // namespace

std::expected<Xvfb, std::string> Xvfb::start(const std::string& geometry, const std::vector<std::string>& extra) {
  // Tests in private network namespaces each see every display free (the X
  // servers' abstract sockets are per namespace), and two servers on one
  // number would overwrite each other's compiled keymap in the shared keymap
  // folder. The server's lock file in /tmp is seen by all of them, so the
  // display is named here and a taken number simply makes the server exit.
  const int first = 100 + static_cast<int>(::getpid() % 800);
  for (int n = first; n < first + kDisplayTries; ++n) {
    const std::string display = ":" + std::to_string(n);
    std::vector<std::string> argv = {"Xvfb", display, "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = Child::spawn(argv);
    if (!child) return std::unexpected(child.error());
    switch (wait_until_serving(*child, n)) {
      case Start::kServing:
        return Xvfb(std::move(*child), display);
      case Start::kTaken:
        continue;
      case Start::kTimedOut:
        return std::unexpected("Xvfb did not start on " + display);
    }
  }
  return std::unexpected("Xvfb found no free display");
}

std::expected<DbusSession, std::string> DbusSession::start() {
  Pipe p;
  if (auto r = make_pipe(p); !r) return std::unexpected(r.error());
  auto started = start_and_read(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(p.write)}, p);
  if (!started) return std::unexpected(started.error());
  return DbusSession(std::move(started->first), std::move(started->second));
}

std::expected<void, std::string> start_desktop(Xvfb*& xvfb, DbusSession*& bus) {
  auto x = Xvfb::start();
  if (!x) return std::unexpected(x.error());
  auto b = DbusSession::start();
  if (!b) return std::unexpected(b.error());
  xvfb = new Xvfb(std::move(*x));
  bus = new DbusSession(std::move(*b));
  return {};
}

}  // namespace quillory_testing
