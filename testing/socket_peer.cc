// A process that only connects a socket, for tests of a server that checks
// who is at the other end: the test makes the socket and keeps a copy, this
// program (run as the user, with the environment, the test wants) connects it
// and then stays until its standard input closes, while the test speaks on
// its own copy.
//
//   quillory_testing_socket_peer <fd> <socket path> <ready fd> [--exec <program>]
//
// Writes "ok" (or "connect: <error>") to <ready fd> once connected, then
// waits. With --exec it first waits kAdmissionPause, so the server has looked
// at this program, then runs <program> in its place with the connection
// inherited (the path given as "-": already connected), which writes the
// answer and waits instead.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Long enough for a server on this machine to have checked the connecting
// program before the program changes.
constexpr std::chrono::milliseconds kAdmissionPause{500};

int number(const char* text) {
  int v = -1;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : -1;
}

std::string connect_to(int fd, const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return "connect: the path is too long";
  std::strcpy(addr.sun_path, path);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? "ok" : std::string("connect: ") + std::strerror(errno);
}

void keep_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 6 && std::string_view(argv[4]) == "--exec")) return 2;
  const int fd = number(argv[1]);
  const int ready = number(argv[3]);
  if (fd < 0 || ready < 0) return 2;
  const std::string answer = std::string_view(argv[2]) == "-" ? "ok" : connect_to(fd, argv[2]);
  if (argc == 6 && answer == "ok") {
    std::this_thread::sleep_for(kAdmissionPause);
    keep_on_exec(fd);
    keep_on_exec(ready);
    char* args[] = {argv[5], argv[1], const_cast<char*>("-"), argv[3], nullptr};
    ::execv(args[0], args);
    const std::string failed = std::string("exec: ") + std::strerror(errno);
    (void)::write(ready, failed.data(), failed.size());
    return 1;
  }
  (void)::write(ready, answer.data(), answer.size());
  ::close(ready);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
