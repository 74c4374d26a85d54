#pragma once

// The test's end of the devices the input shim (testing/input/shim.cc)
// serves to a program under test: a SEQPACKET listener at `socket` that
// takes the shim's connections, one per opened /dev/uinput or event device,
// records what each says (the device it opened, a uinput device's name and
// events, an event device's grab "G" and release "U" marks) and sends key
// events to the event devices. And the description file the shim reads,
// with the device nodes it names.
//
//   quillory_testing::DeviceServer server("/run/test-devices.sock");
//   quillory_testing::describe_devices("/run/test-devices.json", "/run/test-devices.sock", "/dev/input",
//                                      {quillory_testing::keyboard("event0")});
//   server.press("event0", {{KEY_P, 1}});
//   EXPECT_TRUE(server.grabbed("event0"));
//
// Thread-safety: every member from any thread; a thread of its own serves
// the connections until the server is dropped.

#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "testing/input/evdev_description.h"

namespace quillory_testing {

// The other end of every device the shim serves to the daemon.
class DeviceServer {
 public:
  struct Conn {
    std::string hello;   // "uinput" or the entry
    std::string name;    // a uinput device's name
    std::string marks;   // an event device's "G" and "U"
    std::vector<input_event> events;  // written to a uinput device
    bool open = true;
    int fd = -1;
  };

  explicit DeviceServer(const std::string& socket) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~DeviceServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Sends key events (each followed by a report) to the open connections of `entry`.
  void press(const std::string& entry, std::vector<std::pair<std::uint16_t, std::int32_t>> keys) {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->hello != entry || !c->open) continue;
      for (auto [code, value] : keys) {
        input_event e[2];
        std::memset(e, 0, sizeof e);
        e[0].type = EV_KEY;
        e[0].code = code;
        e[0].value = value;
        e[1].type = EV_SYN;
        (void)::send(c->fd, e, sizeof e, MSG_NOSIGNAL);
      }
    }
  }
  // Whether an open connection of `entry` holds the grab.
  bool grabbed(const std::string& entry) {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_)
      if (c->hello == entry && c->open && c->marks.ends_with('G')) return true;
    return false;
  }
  int opens(const std::string& entry) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : conns_) n += c->hello == entry;
    return n;
  }
  // No event device is open; `released` says whether each grab was released before its close.
  bool all_closed(bool* released = nullptr) {
    std::lock_guard lock(mu_);
    bool all_released = true;
    for (const auto& c : conns_) {
      if (c->open) return false;
      if (c->marks.ends_with('G')) all_released = false;
    }
    if (released != nullptr) *released = all_released;
    return true;
  }
  // The events written to the open or last uinput device named `name`.
  std::vector<std::array<std::int32_t, 3>> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::array<std::int32_t, 3>> out;
    for (const auto& c : conns_)
      if (c->hello == "uinput" && c->name == name) {
        out.clear();
        for (const auto& e : c->events)
          if (e.type != EV_SYN) out.push_back({e.type, e.code, e.value});
      }
    return out;
  }
  int open_uinput() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : conns_) n += c->hello == "uinput" && c->open;
    return n;
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, {listener_, POLLIN, 0});
      std::vector<Conn*> order;
      {
        std::lock_guard lock(mu_);
        for (auto& c : conns_)
          if (c->open) {
            fds.push_back({c->fd, POLLIN, 0});
            order.push_back(c.get());
          }
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        auto c = std::make_unique<Conn>();
        c->fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        if (c->fd >= 0) conns_.push_back(std::move(c));
      }
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents != 0) receive(*order[i - 1]);
    }
    std::lock_guard lock(mu_);
    for (auto& c : conns_) ::close(c->fd);
  }
  void receive(Conn& c) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.open = false;
      return;
    }
    const std::string msg(buf, static_cast<std::size_t>(n));
    if (c.hello.empty()) {
      c.hello = msg;
    } else if (c.hello != "uinput") {
      c.marks += msg;
    } else if (c.name.empty()) {
      c.name = msg;
    } else {
      for (std::size_t at = 0; at + sizeof(input_event) <= msg.size(); at += sizeof(input_event)) {
        input_event e;
        std::memcpy(&e, msg.data() + at, sizeof e);
        c.events.push_back(e);
      }
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards conns_ and what they hold
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread thread_;
};

// Writes the shim's description at `description` (whole, by a rename: the
// shim reads it at every call) naming `socket`, and an empty node under
// `input_dir` for each device.
inline void describe_devices(const std::string& description, const std::string& socket,
                             const std::filesystem::path& input_dir, const std::vector<EvdevDescription>& devices,
                             bool uinput = true) {
  std::string list;
  for (const auto& d : devices) {
    if (!list.empty()) list += ",";
    list += quillory_base::json::write(d);
    std::ofstream(input_dir / d.entry).flush();
  }
  const std::string text = fmt::format(R"({{"socket":"{}","uinput":{},"devices":[{}]}})", socket, uinput, list);
  const std::string tmp = description + ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, description);
}

}  // namespace quillory_testing
