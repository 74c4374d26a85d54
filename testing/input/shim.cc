// A preload library for black-box tests of programs that use /dev/uinput and
// /dev/input/event*: with QUILLORY_INPUT_SHIM naming a JSON description
//
//   {"socket": "/run/devices.sock", "uinput": true, "devices": [EvdevDescription…]}
//
// every open of /dev/uinput (when "uinput" is true) and of an existing
// /dev/input/<entry> named in "devices" becomes a SOCK_SEQPACKET connection
// to "socket". Its first message is "uinput" or the entry; a uinput device
// then sends its name once UI_DEV_SETUP names it and each write as one
// message; an event device sends "G" when grabbed and "U" when released, and
// reads what the test sends (input_event records). The ioctls of an event
// device are answered from its spec in the description, read anew at each
// call so the test can change held keys; the uinput set-up ioctls succeed.
// Closing the descriptor closes the connection, as the kernel drops a grab.
// Other files are left to the C library (dlsym RTLD_NEXT).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/input/evdev_description.h"

namespace {

using namespace quillory_base::short_names;
using quillory_testing::EvdevDescription;

struct Description {
  std::string socket;
  bool uinput = false;
  std::vector<EvdevDescription> devices;
};
constexpr auto json_shape(json::Tag<Description>) {
  return json::record("Description", json::req("socket", &Description::socket), json::def("uinput", &Description::uinput),
                      json::def("devices", &Description::devices));
}

constexpr char kInputPrefix[] = "/dev/input/";
constexpr char kUinput[] = "/dev/uinput";

std::optional<Description> describe() {
  const auto path = quillory_base::sys::env("QUILLORY_INPUT_SHIM");
  if (!path) return std::nullopt;
  std::ifstream in{std::string(*path)};
  std::stringstream text;
  text << in.rdbuf();
  auto d = json::read<Description>(text.str());
  if (!d) return std::nullopt;
  return std::move(*d);
}

struct Served {
  std::string entry;  // empty for uinput
};

std::mutex g_mu;  // guards g_fds
std::map<int, Served> g_fds;

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

ssize_t message(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

// The connection for `path`, or -2 when the path is not served.
int serve(const char* path) {
  if (path == nullptr) return -2;
  const std::string p = path;
  const bool is_uinput = p == kUinput;
  if (!is_uinput && !p.starts_with(kInputPrefix)) return -2;
  auto d = describe();
  if (!d) return -2;
  std::string entry;
  if (is_uinput) {
    if (!d->uinput) {
      errno = ENOENT;
      return -1;
    }
  } else {
    entry = p.substr(sizeof kInputPrefix - 1);
    bool known = false;
    for (const auto& s : d->devices) known = known || s.entry == entry;
    struct stat st{};
    if (!known || ::stat(path, &st) != 0) {
      errno = ENOENT;
      return -1;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, d->socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    next<int (*)(int)>("close")(fd);
    errno = ENODEV;
    return -1;
  }
  const std::string hello = is_uinput ? "uinput" : entry;
  message(fd, hello.data(), hello.size());
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::lock_guard lock(g_mu);
  g_fds[fd] = Served{entry};
  return fd;
}

std::optional<Served> served(int fd) {
  std::lock_guard lock(g_mu);
  auto it = g_fds.find(fd);
  if (it == g_fds.end()) return std::nullopt;
  return it->second;
}

int answer_ioctl(int fd, const Served& s, unsigned long request, void* arg) {
  if (s.entry.empty()) {  // uinput: set-up requests succeed; the name goes to the test
    if (request == UI_DEV_SETUP) {
      const auto* setup = static_cast<const uinput_setup*>(arg);
      message(fd, setup->name, ::strnlen(setup->name, UINPUT_MAX_NAME_SIZE));
    }
    return 0;
  }
  if (request == EVIOCGRAB) {
    const char mark = reinterpret_cast<unsigned long>(arg) != 0 ? 'G' : 'U';
    auto d = describe();
    if (mark == 'G' && d) {
      for (const auto& spec : d->devices)
        if (spec.entry == s.entry && spec.refuse_grab) {
          errno = EBUSY;
          return -1;
        }
    }
    message(fd, &mark, 1);
    return 0;
  }
  auto d = describe();
  if (!d) {
    errno = ENODEV;
    return -1;
  }
  for (const auto& spec : d->devices) {
    if (spec.entry != s.entry) continue;
    auto ec = quillory_testing::evdev_answer(
        spec, request, std::span(static_cast<std::byte*>(arg), static_cast<std::size_t>(_IOC_SIZE(request))));
    if (ec) {
      errno = ec.value();
      return -1;
    }
    return static_cast<int>(_IOC_SIZE(request));
  }
  errno = ENODEV;
  return -1;
}

// The mode that follows `flags` in an open-family call's arguments `ap`: only a
// call that creates a file passes one (0 otherwise).
mode_t creation_mode(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

int open_common(const char* path, int flags, mode_t mode, int (*real)(const char*, int, ...)) {
  const int fd = serve(path);
  if (fd != -2) return fd;
  return real(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = creation_mode(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, next<int (*)(const char*, int, ...)>("open"));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = creation_mode(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, next<int (*)(const char*, int, ...)>("open64"));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = creation_mode(flags, ap);
  va_end(ap);
  if (path[0] == '/') {
    const int fd = serve(path);
    if (fd != -2) return fd;
  }
  return next<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (auto s = served(fd)) return answer_ioctl(fd, *s, request, arg);
  return next<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, arg);
}

int close(int fd) {
  {
    std::lock_guard lock(g_mu);
    g_fds.erase(fd);
  }
  return next<int (*)(int)>("close")(fd);
}

}  // extern "C"
