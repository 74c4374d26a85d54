#include "testing/xvfb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillory_testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);  // Xvfb start-up on a loaded CI machine

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::expected<void, std::string> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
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

}  // namespace

std::expected<Xvfb, std::string> Xvfb::start(const std::string& geometry) {
  Pipe p;
  if (auto r = make_pipe(p); !r) return std::unexpected(r.error());
  auto started = start_and_read(
      {"Xvfb", "-displayfd", std::to_string(p.write), "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, p);
  if (!started) return std::unexpected(started.error());
  return Xvfb(std::move(started->first), ":" + started->second);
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
